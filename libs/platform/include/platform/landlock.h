// The kernel's Landlock through its raw system calls: the ABI version it offers, a ruleset built
// in the parent (each rule's path opened with O_PATH) and the step that applies it, which is
// async-signal-safe so a child can run it between fork and exec. A ruleset handles every file
// system right and scope of its ABI, so a right this code does not name is denied by default;
// of the network rights, TCP connect and bind may be handled (from ABI 4: only the ports allowed
// are reached or bound). Build a Ruleset on one thread; its restrict_self may run in any child of
// that process.
#pragma once

#include <platform/result.h>
#include <platform/unique_fd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace platform::landlock {

enum class ErrorKind { Unavailable, Create, AddRule };

struct Error {
  ErrorKind kind;
  int code = 0;         // errno
  std::string message;  // what failed, with the system's text for `code`
  // "landlock: " followed by the message.
  std::string display() const;
};

// File system rights, as the kernel numbers them; rights newer than an ABI are masked off.
namespace access {
inline constexpr std::uint64_t kExecute = 1ull << 0;
inline constexpr std::uint64_t kWriteFile = 1ull << 1;
inline constexpr std::uint64_t kReadFile = 1ull << 2;
inline constexpr std::uint64_t kReadDir = 1ull << 3;
inline constexpr std::uint64_t kRemoveDir = 1ull << 4;
inline constexpr std::uint64_t kRemoveFile = 1ull << 5;
inline constexpr std::uint64_t kMakeChar = 1ull << 6;
inline constexpr std::uint64_t kMakeDir = 1ull << 7;
inline constexpr std::uint64_t kMakeReg = 1ull << 8;
inline constexpr std::uint64_t kMakeSock = 1ull << 9;
inline constexpr std::uint64_t kMakeFifo = 1ull << 10;
inline constexpr std::uint64_t kMakeBlock = 1ull << 11;
inline constexpr std::uint64_t kMakeSym = 1ull << 12;
inline constexpr std::uint64_t kRefer = 1ull << 13;     // ABI 2
inline constexpr std::uint64_t kTruncate = 1ull << 14;  // ABI 3
inline constexpr std::uint64_t kIoctlDev = 1ull << 15;  // ABI 5

inline constexpr std::uint64_t kReadExecute = kExecute | kReadFile | kReadDir;
inline constexpr std::uint64_t kReadOnly = kReadFile | kReadDir;
// What a device file such as /dev/null needs to be opened, written and truncated.
inline constexpr std::uint64_t kDevice = kReadFile | kWriteFile | kTruncate | kIoctlDev;
// Read, write, create, remove and rename below a folder (no devices).
inline constexpr std::uint64_t kReadWrite = kReadFile | kReadDir | kWriteFile | kTruncate |
                                            kRemoveDir | kRemoveFile | kMakeDir | kMakeReg |
                                            kMakeSock | kMakeFifo | kMakeSym | kRefer;
}  // namespace access

// The file system rights the kernel knows at ABI `abi`.
std::uint64_t fs_rights(int abi);

// The first ABI that can restrict TCP by port.
inline constexpr int kNetAbi = 4;

// The best ABI version the kernel offers (1 or more). Unavailable with ENOSYS when the kernel
// has no Landlock, EOPNOTSUPP when it is built in but not enabled.
Result<int, Error> abi_version();

class Ruleset {
 public:
  // A ruleset handling every file system right of `abi`, and at ABI 6 or later the scopes of
  // abstract UNIX sockets and signals (nothing outside the domain can be reached through them).
  // With `tcp` at ABI 4 or later, TCP connect and bind are handled too: only the ports of
  // allow_connect may be reached, only those of allow_bind bound.
  static Result<Ruleset, Error> create(int abi, bool tcp = false);

  // Allows `rights` (masked to what the ruleset handles, and to file rights when `path` is not a
  // folder) below `path`. A path that does not exist is skipped: not every system has /lib64.
  Result<void, Error> allow(const std::filesystem::path& path, std::uint64_t rights);

  // As allow, for a folder or file the caller opened itself (O_PATH is enough), so that the rule
  // lands on what it found without a path being resolved again; `name` is for the error.
  Result<void, Error> allow_opened(int fd, std::uint64_t rights, std::string_view name);

  // Allows TCP connections to `port` (any address). Nothing to do when TCP is not handled.
  Result<void, Error> allow_connect(std::uint16_t port);
  // Allows binding TCP sockets to `port` (any address). Port 0 is the kernel's choice of an
  // ephemeral port (bind to port 0, or listen without bind); no other port follows from it.
  // Nothing to do when TCP is not handled.
  Result<void, Error> allow_bind(std::uint16_t port);
  bool handles_tcp() const { return handled_net_ != 0; }

  // For the child, between fork and exec: no new privileges, then the ruleset on the calling
  // process. Async-signal-safe; gives 0 or an errno value.
  int restrict_self() const noexcept;

  // As allow, for a child between fork and exec that made the path itself (a mount of its own,
  // which the parent cannot open). The rule is added to the ruleset the parent shares.
  // Async-signal-safe, no allocation; gives 0 or an errno value (ENOENT for a missing path).
  int allow_from_child(const char* path, std::uint64_t rights) const noexcept;

  int abi() const { return abi_; }
  std::uint64_t handled() const { return handled_; }

 private:
  Ruleset(UniqueFd fd, int abi, std::uint64_t handled, std::uint64_t handled_net)
      : fd_(std::move(fd)), abi_(abi), handled_(handled), handled_net_(handled_net) {}
  // The rule for what `target` is open on. Async-signal-safe; 0 or an errno value.
  int add_rule(int target, std::uint64_t rights) const noexcept;
  UniqueFd fd_;
  int abi_ = 0;
  std::uint64_t handled_ = 0;
  std::uint64_t handled_net_ = 0;
};

}  // namespace platform::landlock
