// A system-call filter (seccomp-BPF) built in the parent through libseccomp and installed by a
// child between fork and exec. Every call is allowed but the rules' ones, which answer their
// errno without running; a call made through another architecture's entry (i386's int 0x80 on
// x86_64, say) answers the filter's foreign-architecture errno. The program is exported to memory
// in the parent so the child's step is one system call: no allocation, async-signal-safe.
#pragma once

#include <platform/result.h>

#include <linux/filter.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace platform::seccomp {

enum class ErrorKind { Build, Export };

struct Error {
  ErrorKind kind;
  int code = 0;         // errno
  std::string message;  // what failed, with the system's text for `code`
  // "seccomp: " followed by the message.
  std::string display() const;
};

// Which calls of a name a rule takes, by their arguments.
enum class Match {
  Always,
  // The first argument, read as the int the kernel reads (its low 32 bits), equals `value`.
  ArgEquals,
  ArgAnyBitOf,  // the first argument has any bit of `value`
  // As ArgEquals, and the third argument, all 64 bits of it, is none of `third_allowed`: only
  // those exact values pass, so no high bits can make another value of the int the kernel reads.
  ArgEqualsThirdNotIn,
};

struct Rule {
  const char* call;  // the system call's name, as libseccomp knows it
  int error;         // the errno it answers
  Match match = Match::Always;
  std::uint64_t value = 0;
  std::span<const std::uint64_t> third_allowed = {};
};

class Filter {
 public:
  // The rules for this build's architecture; other architectures answer `foreign_arch_error`.
  // A name libseccomp does not know is an error.
  static Result<Filter, Error> build(std::span<const Rule> rules, int foreign_arch_error);

  // For the child, after no-new-privs: the filter on the calling thread, for good. Gives 0 or
  // an errno value.
  int install() const noexcept;

 private:
  explicit Filter(std::vector<sock_filter> program) : program_(std::move(program)) {}
  std::vector<sock_filter> program_;
};

}  // namespace platform::seccomp
