// System-call filters: a name libseccomp does not know fails the build; an installed filter
// answers its errno for the calls and first-argument bits of its rules and lets the rest run,
// in a real child.
#include <platform/process.h>
#include <platform/seccomp.h>

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace {

using platform::seccomp::Filter;
using platform::seccomp::Match;
using platform::seccomp::Rule;

TEST(SeccompTest, AnUnknownCallFailsTheBuild) {
  const Rule rules[] = {{"getpid", EPERM}, {"no_such_call", EPERM}};
  auto filter = Filter::build(rules, ENOSYS);
  ASSERT_FALSE(filter.ok());
  EXPECT_EQ(filter.error().kind, platform::seccomp::ErrorKind::Build);
  EXPECT_EQ(filter.error().display(), "seccomp: no_such_call: Function not implemented");
}

// unshare(1) in a child under the filter; its exit code and error text.
platform::process::Output unshare_under(const Filter& filter, const char* flag) {
  platform::process::SpawnOptions o{"/usr/bin/unshare", {flag, "true"}};
  o.before_exec = [&filter] {
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
    return filter.install();
  };
  auto out = platform::process::run_capture(o);
  EXPECT_TRUE(out.ok()) << out.error().display();
  return out ? *out : platform::process::Output{};
}

TEST(SeccompTest, ARuleOnArgumentBitsRefusesEachOfThemAndNothingElse) {
  const Rule rules[] = {
      {"unshare", EPERM, Match::ArgAnyBitOf, CLONE_NEWUSER | CLONE_NEWNET},
      {"setns", EACCES},
  };
  auto filter = Filter::build(rules, ENOSYS);
  ASSERT_TRUE(filter.ok()) << filter.error().display();
  for (const char* flag : {"--user", "--net"}) {
    auto out = unshare_under(*filter, flag);
    EXPECT_NE(out.exit_code, 0) << flag;
    EXPECT_NE(out.err.find("Operation not permitted"), std::string::npos) << flag << out.err;
  }
  // Only root may make a UTS namespace at all; the filter leaves that bit alone.
  if (::geteuid() == 0) {
    EXPECT_EQ(unshare_under(*filter, "--uts").exit_code, 0);
  }
}

}  // namespace
