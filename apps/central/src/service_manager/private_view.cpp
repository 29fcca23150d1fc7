#include "service_manager/private_view.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <system_error>

namespace central::service_manager::private_view {

namespace fs = std::filesystem;
namespace access = platform::landlock::access;

namespace {

// The view's root is a tmpfs first mounted over /tmp, in the service's own namespace only: any
// folder would do, and the pivot takes the tmpfs off it again, so the machine's /tmp is in sight
// for the binds. One pivot and one detach: each costs the kernel a walk of every task or a wait
// for readers of the mount table.
constexpr const char* kBase = "/tmp";
constexpr const char* kBaseProc = "/tmp/proc";
constexpr const char* kBaseOldRoot = "/tmp/oldroot";
// After the pivot.
constexpr const char* kOldRoot = "/oldroot";

constexpr const char* kSys = "/sys";
constexpr const char* kSharedMemory = "/dev/shm";
constexpr const char* kTmp = "/tmp";

// An absolute path with no ".", ".." or trailing separator.
fs::path normal(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::absolute(path, ec).lexically_normal();
  if (!out.has_filename() && out != out.root_path()) out = out.parent_path();
  return out;
}

bool within(const fs::path& path, const fs::path& folder) {
  auto [f, p] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
  return f == folder.end();
}

class Builder {
 public:
  explicit Builder(Plan& plan) : plan_(plan) {}

  // `at` and the folders leading to it, as folders (or `at` as a file).
  void make(const fs::path& at, bool folder) {
    fs::path so_far = "/";
    const fs::path parent = at.parent_path();
    for (const fs::path& part : parent.relative_path()) {
      so_far /= part;
      make_one(so_far, Op::MakeDir);
    }
    make_one(at, folder ? Op::MakeDir : Op::MakeFile);
  }

  // `source` (its links resolved now: in the child, absolute ones would resolve against the
  // view) bound at `at`. False when `source` does not exist.
  bool bind(const fs::path& source, const fs::path& at, Op op) {
    std::error_code ec;
    const fs::path real = fs::canonical(source, ec);
    if (ec) return false;
    make(at, fs::is_directory(real, ec));
    plan_.steps.push_back({op, kOldRoot + real.string(), at.string()});
    return true;
  }

  // One of the service's folders, from its path without links, with what must be found there.
  void bind_own(const OwnFolder& folder, const fs::path& at, Op op) {
    make(at, /*folder=*/true);
    plan_.steps.push_back({op, kOldRoot + folder.real.string(), at.string(), folder.identity});
  }

  void shared_memory(const fs::path& at) {
    make(at, /*folder=*/true);
    plan_.steps.push_back({Op::SharedMemory, "", at.string()});
  }

  void link(const fs::path& text, const fs::path& at) {
    if (at.parent_path() != at.root_path()) make(at.parent_path(), /*folder=*/true);
    plan_.steps.push_back({Op::Link, text.string(), at.string()});
    made_.insert(at);
  }

 private:
  void make_one(const fs::path& at, Op op) {
    if (made_.insert(at).second) plan_.steps.push_back({op, "", at.string()});
  }

  Plan& plan_;
  std::set<fs::path> made_;
};

// The system folders: real folders bound read only; one that is a link into another of them
// (/bin -> usr/bin) stays that link, any other is bound where it points.
void add_system_folders(Builder& builder, const std::vector<fs::path>& folders,
                        std::vector<fs::path>& bound) {
  std::vector<fs::path> links;
  for (const fs::path& folder : folders) {
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(folder, ec);
    if (fs::is_symlink(status)) {
      links.push_back(folder);
    } else if (fs::is_directory(status) && builder.bind(folder, normal(folder), Op::BindReadOnly)) {
      bound.push_back(fs::canonical(folder, ec));
    }
  }
  for (const fs::path& link : links) {
    std::error_code ec;
    const fs::path target = fs::canonical(link, ec);
    if (ec || !fs::is_directory(target, ec)) continue;
    const bool inside = std::any_of(bound.begin(), bound.end(),
                                    [&](const fs::path& b) { return within(target, b); });
    if (inside) {
      builder.link(fs::read_symlink(link, ec), normal(link));
    } else {
      builder.bind(target, normal(link), Op::BindReadOnly);
    }
  }
}

// Mount flags the kernel locks on a mount that came from a more privileged namespace: a remount
// must repeat them or it is refused.
unsigned long kept_flags(const char* path, int& code) noexcept {
  struct statfs st;
  if (::statfs(path, &st) != 0) {
    code = errno;
    return 0;
  }
  code = 0;
  unsigned long flags = 0;
  if (st.f_flags & ST_RDONLY) flags |= MS_RDONLY;
  if (st.f_flags & ST_NOSUID) flags |= MS_NOSUID;
  if (st.f_flags & ST_NODEV) flags |= MS_NODEV;
  if (st.f_flags & ST_NOEXEC) flags |= MS_NOEXEC;
  if (st.f_flags & ST_NODIRATIME) flags |= MS_NODIRATIME;
  if (st.f_flags & ST_NOATIME) {
    flags |= MS_NOATIME;
  } else if (st.f_flags & ST_RELATIME) {
    flags |= MS_RELATIME;
  } else {
    flags |= MS_STRICTATIME;
  }
  return flags;
}

int make_dir(const char* path) noexcept {
  return ::mkdir(path, 0755) == 0 || errno == EEXIST ? 0 : errno;
}

// The bind source opened in this namespace (the hub's descriptors lie in the machine's one,
// which the kernel refuses to bind from), with no link followed on the way: gives the descriptor
// or minus an errno value.
int open_source(const Step& step) noexcept {
  open_how how{};
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const int fd =
      static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, step.source.c_str(), &how, sizeof how));
  if (fd < 0) return -errno;
  if (step.expected != service_folders::Identity{}) {
    struct stat st;
    if (::fstat(fd, &st) != 0 || static_cast<std::uint64_t>(st.st_dev) != step.expected.device ||
        static_cast<std::uint64_t>(st.st_ino) != step.expected.inode) {
      ::close(fd);
      return -ESTALE;
    }
  }
  return fd;
}

// The tree at `source` (its mounts below included: the kernel refuses to bind alone a mount that
// has locked ones below it) bound at `target`.
int bind_tree(int source, const char* target) noexcept {
  const int tree = static_cast<int>(
      ::syscall(SYS_open_tree, source, "",
                OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_EMPTY_PATH | AT_RECURSIVE));
  if (tree < 0) return errno;
  const int code =
      ::syscall(SYS_move_mount, tree, "", AT_FDCWD, target, MOVE_MOUNT_F_EMPTY_PATH) == 0 ? 0
                                                                                          : errno;
  ::close(tree);
  return code;
}

int run(const Step& step) noexcept {
  const char* source = step.source.c_str();
  const char* target = step.target.c_str();
  switch (step.op) {
    case Op::MakeDir:
      return make_dir(target);
    case Op::MakeFile: {
      const int fd = ::open(target, O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
      if (fd < 0) return errno;
      ::close(fd);
      return 0;
    }
    case Op::Link:
      return ::symlink(source, target) == 0 || errno == EEXIST ? 0 : errno;
    case Op::SharedMemory:
      return ::mount("tmpfs", target, "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC,
                     kSharedMemoryOptions) == 0
                 ? 0
                 : errno;
    case Op::Bind:
    case Op::BindReadOnly: {
      const int from = open_source(step);
      if (from < 0) return -from;
      const int bound = bind_tree(from, target);
      ::close(from);
      if (bound != 0) return bound;
      if (step.op == Op::Bind) return 0;
      int code = 0;
      const unsigned long kept = kept_flags(target, code);
      if (code != 0) return code;
      if (::mount(nullptr, target, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY | kept, nullptr) !=
          0) {
        return errno;
      }
      return 0;
    }
  }
  return EINVAL;
}

int refuse(const Plan& plan, Refusal where, int code, bool base_mounted) noexcept {
  // Back to the machine's files as they were, for the launch to go on without the view.
  if (base_mounted) ::umount2(kBase, MNT_DETACH);
  plan.refused = where;
  plan.refused_code = code != 0 ? code : EIO;
  return 0;
}

}  // namespace

Plan prepare(const Request& request) {
  Plan plan;
  Builder builder(plan);
  std::vector<fs::path> bound;
  add_system_folders(builder, request.system_folders, bound);
  builder.bind(kSys, kSys, Op::BindReadOnly);
  for (const fs::path& device : request.devices) builder.bind(device, normal(device), Op::Bind);

  // Shared memory and POSIX semaphores of its own, in no folder of the machine's.
  builder.shared_memory(kSharedMemory);
  plan.rules.push_back({kSharedMemory, access::kReadWrite});

  const fs::path install = normal(request.install.path);
  builder.bind_own(request.install, install, Op::BindReadOnly);
  if (request.data) {
    const fs::path data = normal(request.data->path);
    builder.bind_own(*request.data, data, Op::Bind);
    // At /tmp too, unless its own folders lie there: that /tmp would hide them.
    if (request.temp && !within(install, kTmp) && !within(data, kTmp)) {
      builder.bind_own(*request.temp, kTmp, Op::Bind);
      plan.rules.push_back({kTmp, access::kReadWrite});
    }
  }
  std::error_code ec;

  const fs::path resolv = fs::canonical(request.resolv_conf, ec);
  const bool elsewhere = !ec && std::none_of(bound.begin(), bound.end(),
                                             [&](const fs::path& b) { return within(resolv, b); });
  if (elsewhere && builder.bind(resolv, resolv, Op::BindReadOnly)) {
    plan.rules.push_back({resolv.string(), access::kReadFile});
  }
  plan.rules.push_back({"/proc", access::kReadOnly});
  plan.working_dir = normal(request.working_dir).string();
  return plan;
}

void add_hub_folder(Plan& plan, const OwnFolder& folder, const fs::path& at) {
  Builder builder(plan);
  // Folders on the way that exist already are found there (EEXIST): a second make is harmless.
  builder.bind_own(folder, normal(at), Op::BindReadOnly);
}

int enter(const Plan& plan) noexcept {
  plan.entered = false;
  plan.refused = Refusal::None;
  if (::unshare(CLONE_NEWNS) != 0) return refuse(plan, Refusal::Namespace, errno, false);
  // Nothing mounted from here on reaches the machine's namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return refuse(plan, Refusal::Mounts, errno, false);
  }
  if (::mount("tmpfs", kBase, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
    return refuse(plan, Refusal::Mounts, errno, false);
  }
  if (int code = make_dir(kBaseProc); code != 0) return refuse(plan, Refusal::Mounts, code, true);
  // While the machine's /proc is in sight: the kernel grants a fresh one only where a whole one is
  // visible (not in containers that mask parts of theirs), with the flags it locks on that one.
  int code = 0;
  const unsigned long proc_flags = kept_flags("/proc", code) | MS_NOSUID | MS_NODEV | MS_NOEXEC;
  if (code != 0) return refuse(plan, Refusal::Proc, code, true);
  if (::mount("proc", kBaseProc, "proc", proc_flags, nullptr) != 0) {
    return refuse(plan, Refusal::Proc, errno, true);
  }
  if (int failed = make_dir(kBaseOldRoot); failed != 0) {
    return refuse(plan, Refusal::Mounts, failed, true);
  }

  // From here on the child's root is the view's: a failure leaves nothing to go on with.
  if (::syscall(SYS_pivot_root, kBase, kBaseOldRoot) != 0) return errno;
  if (::chdir("/") != 0) return errno;
  for (const Step& step : plan.steps) {
    if (int failed = run(step); failed != 0) return failed;
  }
  if (::umount2(kOldRoot, MNT_DETACH) != 0 || ::rmdir(kOldRoot) != 0) return errno;
  // Only its own folders and devices take writes.
  if (::mount(nullptr, "/", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY | MS_NOSUID | MS_NODEV,
              nullptr) != 0) {
    return errno;
  }
  // Its working directory as the spawn set it lies in the machine's tree, detached now.
  if (::chdir(plan.working_dir.c_str()) != 0) return errno;
  plan.entered = true;
  return 0;
}

int allow(const Plan& plan, const platform::landlock::Ruleset& ruleset) noexcept {
  for (const Rule& rule : plan.rules) {
    if (int code = ruleset.allow_from_child(rule.path.c_str(), rule.rights); code != 0) {
      return code;
    }
  }
  return 0;
}

std::string refusal_reason(const Plan& plan) {
  const std::string why = std::system_category().message(plan.refused_code);
  switch (plan.refused) {
    case Refusal::Namespace:
      return "espace de noms de montage refusé : " + why;
    case Refusal::Mounts:
      return "montages refusés : " + why;
    case Refusal::Proc:
      return "nouveau /proc refusé : " + why;
    default:
      return why;
  }
}

}  // namespace central::service_manager::private_view
