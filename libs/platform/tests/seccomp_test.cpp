// System-call filters: a name libseccomp does not know fails the build; an installed filter
// answers its errno for the calls and first-argument bits of its rules and lets the rest run,
// in a real child; a rule on the first argument's value holds whatever its high bits, and one on
// the third argument's allowed values lets those exact values alone through.
#include <platform/process.h>
#include <platform/seccomp.h>

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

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

// socket() as a raw call, whole 64-bit arguments, in a forked child under the filter: 0 when a
// socket was made, else its errno.
int socket_under(const Filter& filter, std::uint64_t family, int type, std::uint64_t protocol) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || filter.install() != 0) ::_exit(255);
    const long fd = ::syscall(SYS_socket, family, type, protocol);
    ::_exit(fd >= 0 ? 0 : errno);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
}

TEST(SeccompTest, ArgumentRulesHoldWhateverTheHighBitsAndLetOnlyTheAllowedValuesThrough) {
  constexpr std::uint64_t kAllowed[] = {17, 0, 6};  // in no order
  const Rule rules[] = {
      {"socket", EACCES, Match::ArgEquals, AF_UNIX},
      {"socket", EACCES, Match::ArgEqualsThirdNotIn, AF_INET, kAllowed},
  };
  auto filter = Filter::build(rules, ENOSYS);
  ASSERT_TRUE(filter.ok()) << filter.error().display();
  constexpr std::uint64_t kHigh = 1ull << 32;  // the kernel reads an int: it sees none of it
  struct Case {
    std::uint64_t family;
    int type;
    std::uint64_t protocol;
    int error;
  } cases[] = {
      {AF_UNIX, SOCK_STREAM, 0, EACCES},
      {kHigh | AF_UNIX, SOCK_STREAM, 0, EACCES},
      {AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP, 0},
      {AF_INET, SOCK_DGRAM, IPPROTO_UDP, 0},
      {AF_INET, SOCK_DGRAM, 0, 0},
      {AF_INET, SOCK_STREAM, IPPROTO_MPTCP, EACCES},
      {kHigh | AF_INET, SOCK_STREAM, IPPROTO_MPTCP, EACCES},
      {AF_INET, SOCK_STREAM, kHigh | IPPROTO_TCP, EACCES},
      {AF_INET, SOCK_STREAM, ~std::uint64_t{0}, EACCES},
      // Other families are the kernel's to answer.
      {AF_INET6, SOCK_STREAM, IPPROTO_ICMP, EPROTONOSUPPORT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "family " << c.family << " protocol " << c.protocol);
    EXPECT_EQ(socket_under(*filter, c.family, c.type, c.protocol), c.error);
  }
  // Every value around the allowed ones: the gaps between them are refused in blocks, which must
  // neither leave a value out nor take an allowed one. A stream socket's kernel refuses all but
  // TCP, so an allowed value answers 0 or EPROTONOSUPPORT, never EACCES.
  for (std::uint64_t protocol = 0; protocol <= 40; ++protocol) {
    SCOPED_TRACE(protocol);
    const bool allowed = protocol == 0 || protocol == 6 || protocol == 17;
    const int error = socket_under(*filter, AF_INET, SOCK_STREAM, protocol);
    if (allowed) {
      EXPECT_NE(error, EACCES);
    } else {
      EXPECT_EQ(error, EACCES);
    }
  }
}

}  // namespace
