// Version precedence as the market uses it: the grammar's edges and SemVer 2.0's own examples.
#include "velmora/semver.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::semver {
namespace {

TEST(Semver, WhatParses) {
  const char* good[] = {"0.0.0",
                        "1.9.0",
                        "1.10.0",
                        "10.20.30",
                        "1.0.0-rc1",
                        "1.0.0-0.3.7",
                        "1.0.0-x.7.z.92",
                        "1.0.0-x-y",
                        "1.0.0+b",
                        "1.0.0-alpha+001",
                        "1.0.0+20130313144700",
                        "1.0.0-beta+exp.sha.5114f85",
                        "99999999999999999999.0.0"};
  for (const char* text : good) EXPECT_TRUE(parse(text)) << text;
  const char* junk[] = {"",       "1",         "1.2",     "1.2.3.4",   "v1.2.3",   "01.2.3",
                        "1.02.3", "1.2.03",    "1.2.3-",  "1.2.3+",    "1.2.3-01", "1.2.3-a..b",
                        " 1.2.3", "1.2.3 ",    "1.2.3-é", "1.2.3+a_b", "-1.2.3",   "1.2.x",
                        "latest", "1.2.3-rc+", "1..3"};
  for (const char* text : junk) EXPECT_FALSE(parse(text)) << text;
  // Build metadata may have leading zeros; a pre-release number may not.
  EXPECT_TRUE(parse("1.0.0+001"));
  EXPECT_EQ(parse("1.0.0-alpha.1+exp")->pre_release, (std::vector<std::string>{"alpha", "1"}));
}

TEST(Semver, Precedence) {
  struct Case {
    const char* lower;
    const char* higher;
  } cases[] = {
      {"1.9.0", "1.10.0"},  // numbers, not texts
      {"1.0.0-rc1", "1.0.0"},
      {"0.1.0", "0.2.0"},
      {"1.0.0", "2.0.0"},
      {"2.0.0", "2.1.0"},
      {"2.1.0", "2.1.1"},
      {"9.0.0", "10.0.0"},
      {"99999999999999999999.0.0", "100000000000000000000.0.0"},
      {"1.0.0-alpha.9", "1.0.0-alpha.10"},
      {"1.0.0-9", "1.0.0-a"},  // numeric identifiers below alphanumeric ones
      {"1.0.0-Z", "1.0.0-a"},  // ASCII order
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.lower) + " < " + c.higher);
    EXPECT_TRUE(compare(*parse(c.lower), *parse(c.higher)) < 0);
    EXPECT_TRUE(compare(*parse(c.higher), *parse(c.lower)) > 0);
    EXPECT_TRUE(is_greater(c.higher, c.lower));
    EXPECT_FALSE(is_greater(c.lower, c.higher));
  }
  // SemVer 2.0's own chain, each step greater than the one before.
  const char* chain[] = {"1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                         "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0"};
  for (std::size_t i = 1; i < std::size(chain); ++i) {
    SCOPED_TRACE(chain[i]);
    EXPECT_TRUE(is_greater(chain[i], chain[i - 1]));
    EXPECT_FALSE(is_greater(chain[i - 1], chain[i]));
  }
}

TEST(Semver, BuildMetadataAndJunkAreNeverGreater) {
  EXPECT_TRUE(compare(*parse("1.0.0+b"), *parse("1.0.0")) == 0);
  EXPECT_TRUE(compare(*parse("1.0.0-rc.1+x"), *parse("1.0.0-rc.1+y")) == 0);
  EXPECT_FALSE(is_greater("1.0.0+b", "1.0.0"));
  EXPECT_FALSE(is_greater("1.0.0", "1.0.0+b"));
  EXPECT_FALSE(is_greater("1.0.0", "1.0.0"));
  // A version that does not parse is greater than nothing, and nothing is greater than it.
  EXPECT_FALSE(is_greater("2.0", "1.0.0"));
  EXPECT_FALSE(is_greater("zzz", "1.0.0"));
  EXPECT_FALSE(is_greater("9.9.9", "junk"));
}

}  // namespace
}  // namespace velmora::semver
