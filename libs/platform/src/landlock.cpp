/*
 * Restricts a process with Linux Landlock through raw system calls. A Ruleset is created for the
 * kernel's ABI version, gets rules for paths and TCP ports, and takes effect with restrict_self.
 * What it handles is denied unless a rule allows it, so rules must be added before that last step.
 * The setup methods return Error values; the noexcept ones return a plain errno code, with 0 for
 * success.
 */
#include <platform/landlock.h>

#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <system_error>

namespace platform::landlock {

namespace {

// Debian's headers predate some of the ABI: the kernel's own layout and numbers.
struct RulesetAttr {
  std::uint64_t handled_access_fs;
  std::uint64_t handled_access_net;  // ABI 4
  std::uint64_t scoped;              // ABI 6
};
struct NetPortAttr {
  std::uint64_t allowed_access;
  std::uint64_t port;
} __attribute__((packed));
constexpr int kRuleNetPort = 2;
constexpr std::uint64_t kBindTcp = 1ull << 0;
constexpr std::uint64_t kConnectTcp = 1ull << 1;
constexpr std::uint64_t kScopeAbstractUnixSocket = 1ull << 0;
constexpr std::uint64_t kScopeSignal = 1ull << 1;
constexpr std::uint64_t kFileRights = access::kExecute | access::kWriteFile | access::kReadFile |
                                      access::kTruncate | access::kIoctlDev;

Error make_error(ErrorKind kind, int code, const std::string& what) {
  return Error{kind, code, what + ": " + std::system_category().message(code)};
}

}  // namespace

std::string Error::display() const { return "landlock: " + message; }

// The kernel refuses a ruleset naming rights it does not know, so each ABI adds only its own: ABI
// 3 gets bits 0 to 12, kRefer and kTruncate, but not kIoctlDev.
std::uint64_t fs_rights(int abi) {
  if (abi < 1) return 0;
  std::uint64_t rights = (access::kMakeSym << 1) - 1;  // ABI 1: bits 0 to 12
  if (abi >= 2) rights |= access::kRefer;
  if (abi >= 3) rights |= access::kTruncate;
  if (abi >= 5) rights |= access::kIoctlDev;
  return rights;
}

Result<int, Error> abi_version() {
  // With the version flag, a null structure and size 0, the call returns the ABI number instead of
  // a descriptor.
  long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  if (abi < 1) return err(make_error(ErrorKind::Unavailable, errno, "ABI version"));
  return static_cast<int>(abi);
}

// The size passed tells the kernel which fields are present: 8 bytes for files alone, 16 with TCP,
// 24 from ABI 6 on, where the TCP field stays zero if not wanted.
Result<Ruleset, Error> Ruleset::create(int abi, bool tcp) {
  RulesetAttr attr{fs_rights(abi), 0, 0};
  // Older kernels take the shorter structure only.
  std::size_t size = sizeof attr.handled_access_fs;
  if (tcp && abi >= kNetAbi) {
    attr.handled_access_net = kBindTcp | kConnectTcp;
    size = offsetof(RulesetAttr, scoped);
  }
  if (abi >= 6) {
    attr.scoped = kScopeAbstractUnixSocket | kScopeSignal;
    size = sizeof attr;
  }
  long fd = ::syscall(SYS_landlock_create_ruleset, &attr, size, 0);
  if (fd < 0) return err(make_error(ErrorKind::Create, errno, "ruleset"));
  return Ruleset(UniqueFd(static_cast<int>(fd)), abi, attr.handled_access_fs,
                 attr.handled_access_net);
}

Result<void, Error> Ruleset::allow(const std::filesystem::path& path, std::uint64_t rights) {
  // A path that does not exist has nothing to allow.
  const int code = allow_from_child(path.c_str(), rights);
  if (code != 0 && code != ENOENT) return err(make_error(ErrorKind::AddRule, code, path.string()));
  return {};
}

// The descriptor stays open and belongs to the caller; the name is used only in the error message.
Result<void, Error> Ruleset::allow_opened(int fd, std::uint64_t rights, std::string_view name) {
  if (const int code = add_rule(fd, rights); code != 0) {
    return err(make_error(ErrorKind::AddRule, code, std::string(name)));
  }
  return {};
}

namespace {

Result<void, Error> allow_port(int ruleset, std::uint64_t access, std::uint16_t port) {
  NetPortAttr rule{access, port};
  if (::syscall(SYS_landlock_add_rule, ruleset, kRuleNetPort, &rule, 0) != 0) {
    return err(make_error(ErrorKind::AddRule, errno, "TCP port " + std::to_string(port)));
  }
  return {};
}

}  // namespace

Result<void, Error> Ruleset::allow_connect(std::uint16_t port) {
  // With no TCP rights handled, ports are not restricted by this ruleset and the kernel would
  // refuse a port rule, so there is nothing to add.
  if (handled_net_ == 0) return {};
  return allow_port(fd_.get(), kConnectTcp, port);
}

Result<void, Error> Ruleset::allow_bind(std::uint16_t port) {
  if (handled_net_ == 0) return {};
  return allow_port(fd_.get(), kBindTcp, port);
}

int Ruleset::restrict_self() const noexcept {
  // The kernel demands this flag from a process without CAP_SYS_ADMIN, so it must be set before
  // the restriction, which cannot be lifted afterwards.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
  if (::syscall(SYS_landlock_restrict_self, fd_.get(), 0) != 0) return errno;
  return 0;
}

int Ruleset::add_rule(int target, std::uint64_t rights) const noexcept {
  struct stat st;
  if (::fstat(target, &st) != 0) return errno;
  // A rule may only carry rights that the ruleset handles, and one on a non-directory only rights
  // that apply to files; the kernel rejects others. Both masks let callers pass one broad set for
  // any target and ABI.
  rights &= handled_;
  if (!S_ISDIR(st.st_mode)) rights &= kFileRights;
  landlock_path_beneath_attr rule{};
  rule.allowed_access = rights;
  rule.parent_fd = target;
  // The kernel rejects a rule without rights, so an empty set counts as success and adds nothing.
  if (rights != 0 &&
      ::syscall(SYS_landlock_add_rule, fd_.get(), LANDLOCK_RULE_PATH_BENEATH, &rule, 0) != 0) {
    return errno;
  }
  return 0;
}

int Ruleset::allow_from_child(const char* path, std::uint64_t rights) const noexcept {
  // O_PATH yields a handle to name the file in the rule without needing permission to read it. The
  // rule stays in the ruleset after the descriptor is closed.
  const int target = ::open(path, O_PATH | O_CLOEXEC);
  if (target < 0) return errno;
  const int code = add_rule(target, rights);
  ::close(target);
  return code;
}

}  // namespace platform::landlock
