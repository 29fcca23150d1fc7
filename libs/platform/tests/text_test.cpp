// Time texts, Unicode helpers, digests and UUIDs.
#include <platform/digest.h>
#include <platform/time.h>
#include <platform/unicode.h>
#include <platform/uuid.h>

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace platform {
namespace {

// The fraction is absent or has three, six or nine digits, the shortest of these that loses
// nothing: 120ms gives .120, not .12. An offset of -1ns borrows from the seconds, turning 04 into
// 03.999999999.
TEST(Time, Rfc3339FractionOnlyWhenNeeded) {
  using namespace std::chrono;
  const sys_seconds base = sys_days{2026y / 12 / 17} + 4h + 6min + 4s;
  struct Case {
    nanoseconds offset;
    const char* text;
  };
  const Case cases[] = {
      {0ns, "2026-12-17T04:06:04+00:00"},           {123ms, "2026-12-17T04:06:04.123+00:00"},
      {120ms, "2026-12-17T04:06:04.120+00:00"},     {123456us, "2026-12-17T04:06:04.123456+00:00"},
      {1ns, "2026-12-17T04:06:04.000000001+00:00"}, {-1ns, "2026-12-17T04:06:03.999999999+00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The clock's own duration may be coarser than a nanosecond, so the conversion needs a cast;
    // the 1ns rows hold only where its tick is a nanosecond.
    EXPECT_EQ(rfc3339_utc(system_clock::time_point(
                  duration_cast<system_clock::duration>(base.time_since_epoch() + c.offset))),
              c.text);
  }
  EXPECT_EQ(rfc3339_utc(system_clock::time_point{}), "1970-01-01T00:00:00+00:00");
}

TEST(Unicode, TrimAndCaseMapping) {
  EXPECT_EQ(unicode::trim(" \t\u00a0\u2003 Tuvi \u3000\n"), "Tuvi");
  EXPECT_EQ(unicode::trim("\u200b x"), "\u200b x");  // zero-width space is not White_Space
  EXPECT_EQ(unicode::trim("   "), "");
  // Case mapping can change the length: ß becomes two letters here, and İ below becomes an i with
  // a combining dot.
  EXPECT_EQ(unicode::to_upper("straße éa"), "STRASSE ÉA");
  EXPECT_EQ(unicode::to_lower("ÉCOLE İ"), "école i̇");
  // Characters are code points, not bytes: this text has six in ten bytes.
  EXPECT_EQ(unicode::char_count("héllo😀"), 6u);
  EXPECT_EQ(unicode::first_chars("héllo😀", 2), "hé");
  EXPECT_EQ(unicode::first_chars("é😀x", 2), "é😀");
  EXPECT_EQ(unicode::first_chars("ab", 5), "ab");
  EXPECT_EQ(unicode::first_chars("ab", 0), "");
}

TEST(Unicode, Utf8ValidationAndLossyDecoding) {
  EXPECT_TRUE(unicode::is_valid_utf8("plain é 😀"));
  // In order: a lead byte without its continuation, a surrogate, a value past U+10FFFF, an
  // overlong slash and a sequence cut short.
  for (std::string_view bad :
       {"\xC3\x28", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xC0\xAF", "\xE2\x82"}) {
    SCOPED_TRACE(testing::PrintToString(std::string(bad)));
    EXPECT_FALSE(unicode::is_valid_utf8(bad));
  }
  EXPECT_EQ(unicode::invalid_utf8_offset("é 😀"), std::nullopt);
  EXPECT_EQ(unicode::invalid_utf8_offset("ab\xC3\x28"), std::optional<std::size_t>(2));
  // The offset counts bytes: é fills bytes 0 and 1, so the cut sequence starts at 2.
  EXPECT_EQ(unicode::invalid_utf8_offset("é\xE2\x82"), std::optional<std::size_t>(2));
  // The byte after the broken lead is a valid character by itself and must survive.
  EXPECT_EQ(unicode::from_utf8_lossy("a\xC3\x28z"), "a\uFFFD(z");
  EXPECT_EQ(unicode::from_utf8_lossy("\xE2\x82"), "\uFFFD");  // one maximal subpart, one U+FFFD
  EXPECT_EQ(unicode::from_utf8_lossy("ok"), "ok");
}

TEST(Digest, Sha256KnownAnswers) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Uuid, VersionFourTextForm) {
  // The fixed 4 is the version, and 8, 9, a or b carries the variant bits.
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string id = uuid_v4();
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace platform
