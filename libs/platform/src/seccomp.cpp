#include <platform/seccomp.h>
#include <platform/unique_fd.h>

#include <linux/seccomp.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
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

// The kernel reads an int argument from the low half of its register: a comparison of all 64
// bits would let a caller set high bits to slip a value past it.
scmp_arg_cmp first_as_int(std::uint64_t value) {
  return SCMP_A0(SCMP_CMP_MASKED_EQ, 0xffffffffu, static_cast<scmp_datum_t>(value & 0xffffffffu));
}

// `first` and a third argument outside `allowed`. libseccomp takes one comparison per argument
// and rule, and its rules of one call are alternatives: one rule for everything above the
// largest allowed value, and one per aligned block of the gaps below it (a masked comparison).
int add_third_not_in(const Context& ctx, int action, int call, scmp_arg_cmp first,
                     std::span<const std::uint64_t> allowed) {
  std::vector<std::uint64_t> values(allowed.begin(), allowed.end());
  std::sort(values.begin(), values.end());
  if (values.empty()) return seccomp_rule_add(ctx.get(), action, call, 1, first);
  if (int rc = seccomp_rule_add(ctx.get(), action, call, 2, first,
                                SCMP_A2(SCMP_CMP_GT, static_cast<scmp_datum_t>(values.back())));
      rc != 0) {
    return rc;
  }
  std::uint64_t low = 0;
  for (std::uint64_t next : values) {
    // [low, next) is refused, in blocks of 2^k values starting at a multiple of 2^k.
    while (low < next) {
      std::uint64_t size = 1;
      while ((low & (size * 2 - 1)) == 0 && low + size * 2 <= next) size *= 2;
      if (int rc =
              seccomp_rule_add(ctx.get(), action, call, 2, first,
                               SCMP_A2(SCMP_CMP_MASKED_EQ, static_cast<scmp_datum_t>(~(size - 1)),
                                       static_cast<scmp_datum_t>(low)));
          rc != 0) {
        return rc;
      }
      low += size;
    }
    low = next + 1;
  }
  return 0;
}

// libseccomp answers a negative errno.
int add(const Context& ctx, int action, int call, const Rule& rule) {
  switch (rule.match) {
    case Match::Always:
      return seccomp_rule_add(ctx.get(), action, call, 0);
    case Match::ArgEquals:
      return seccomp_rule_add(ctx.get(), action, call, 1, first_as_int(rule.value));
    case Match::ArgEqualsThirdNotIn:
      return add_third_not_in(ctx, action, call, first_as_int(rule.value), rule.third_allowed);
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
