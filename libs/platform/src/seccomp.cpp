#include <platform/seccomp.h>
#include <platform/unique_fd.h>

#include <linux/seccomp.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>

namespace platform::seccomp {

namespace {

Error make_error(ErrorKind kind, int code, const std::string& what) {
  return Error{kind, code, what + ": " + std::system_category().message(code)};
}

struct ContextRelease {
  void operator()(void* ctx) const { seccomp_release(ctx); }
};
using Context = std::unique_ptr<void, ContextRelease>;

// libseccomp answers a negative errno.
int add(const Context& ctx, int action, int call, const Rule& rule) {
  switch (rule.match) {
    case Match::Always:
      return seccomp_rule_add(ctx.get(), action, call, 0);
    case Match::ArgEquals:
      return seccomp_rule_add(ctx.get(), action, call, 1,
                              SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(rule.value)));
    case Match::ArgAnyBitOf:
      // One rule per bit: rules of one call are alternatives.
      for (int bit = 0; bit < 64; ++bit) {
        const scmp_datum_t mask = 1ull << bit;
        if ((rule.value & mask) == 0) continue;
        if (int rc = seccomp_rule_add(ctx.get(), action, call, 1,
                                      SCMP_A0(SCMP_CMP_MASKED_EQ, mask, mask));
            rc != 0) {
          return rc;
        }
      }
      return 0;
  }
  return -EINVAL;
}

Result<std::vector<sock_filter>, Error> export_program(const Context& ctx) {
  UniqueFd memory(::memfd_create("seccomp", MFD_CLOEXEC));
  if (!memory.valid()) return err(make_error(ErrorKind::Export, errno, "memfd"));
  if (int rc = seccomp_export_bpf(ctx.get(), memory.get()); rc != 0) {
    return err(make_error(ErrorKind::Export, -rc, "export"));
  }
  struct stat st;
  if (::fstat(memory.get(), &st) != 0) return err(make_error(ErrorKind::Export, errno, "export"));
  std::vector<sock_filter> program(static_cast<std::size_t>(st.st_size) / sizeof(sock_filter));
  const std::size_t bytes = program.size() * sizeof(sock_filter);
  if (program.empty() ||
      ::pread(memory.get(), program.data(), bytes, 0) != static_cast<ssize_t>(bytes)) {
    return err(make_error(ErrorKind::Export, EIO, "export"));
  }
  return program;
}

}  // namespace

std::string Error::display() const { return "seccomp: " + message; }

Result<Filter, Error> Filter::build(std::span<const Rule> rules, int foreign_arch_error) {
  Context ctx(seccomp_init(SCMP_ACT_ALLOW));
  if (!ctx) return err(make_error(ErrorKind::Build, ENOMEM, "init"));
  // The child sets no-new-privs itself, in its documented place.
  if (int rc = seccomp_attr_set(ctx.get(), SCMP_FLTATR_CTL_NNP, 0); rc != 0) {
    return err(make_error(ErrorKind::Build, -rc, "init"));
  }
  if (int rc = seccomp_attr_set(ctx.get(), SCMP_FLTATR_ACT_BADARCH,
                                SCMP_ACT_ERRNO(static_cast<std::uint32_t>(foreign_arch_error)));
      rc != 0) {
    return err(make_error(ErrorKind::Build, -rc, "foreign architectures"));
  }
  for (const Rule& rule : rules) {
    const int call = seccomp_syscall_resolve_name(rule.call);
    if (call == __NR_SCMP_ERROR) return err(make_error(ErrorKind::Build, ENOSYS, rule.call));
    const int action = SCMP_ACT_ERRNO(static_cast<std::uint32_t>(rule.error));
    if (int rc = add(ctx, action, call, rule); rc != 0) {
      return err(make_error(ErrorKind::Build, -rc, rule.call));
    }
  }
  auto program = export_program(ctx);
  if (!program) return err(program.error());
  return Filter(std::move(*program));
}

int Filter::install() const noexcept {
  sock_fprog prog{static_cast<unsigned short>(program_.size()),
                  const_cast<sock_filter*>(program_.data())};
  if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog) != 0) return errno;
  return 0;
}

}  // namespace platform::seccomp
