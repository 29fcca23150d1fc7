#include "service_manager/folder_removal.h"

#include "service_manager/file_io.h"
#include "service_manager/user_folder.h"

#include <platform/log.h>
#include <platform/unique_fd.h>
#include <platform/uuid.h>

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <vector>

namespace central::service_manager::folder_removal {

namespace fs = std::filesystem;
using platform::UniqueFd;

namespace {

// Between a folder's name and the unique suffix of its place in pending_dir.
constexpr std::string_view kSuffixMark = ".vsp-";

struct Entry {
  std::string name;
  bool is_dir = false;
};

// The entries of the folder open at `dir_fd` (not "." and ".."), read through a descriptor of
// its own that is closed before this returns.
platform::Result<std::vector<Entry>, int> entries_of(int dir_fd) {
  UniqueFd copy(::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!copy.valid()) return platform::err(errno);
  DIR* dir = ::fdopendir(copy.get());
  if (dir == nullptr) return platform::err(errno);
  copy.release();
  std::vector<Entry> out;
  errno = 0;
  while (dirent* e = ::readdir(dir)) {
    const std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      is_dir = ::fstatat(dir_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    out.push_back({std::string(name), is_dir});
    errno = 0;
  }
  const int code = errno;
  ::closedir(dir);
  if (code != 0) return platform::err(code);
  return out;
}

// Opens the folder `name` below `parent_fd` without following a link, owner-writable so that
// its entries can go (a service may leave a folder read-only).
platform::Result<UniqueFd, int> open_folder(int parent_fd, const char* name) {
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  UniqueFd fd(::openat(parent_fd, name, kFlags));
  if (!fd.valid() && errno == EACCES) {
    ::fchmodat(parent_fd, name, 0700, 0);
    fd = UniqueFd(::openat(parent_fd, name, kFlags));
  }
  if (!fd.valid()) return platform::err(errno);
  struct stat st;
  if (::fstat(fd.get(), &st) == 0 && (st.st_mode & S_IRWXU) != S_IRWXU) ::fchmod(fd.get(), 0700);
  return fd;
}

// A folder on the way down from the root: what it is (checked when the walk comes back up to it
// through ".."), its name in the folder above, and its folders still to remove.
struct Level {
  dev_t device = 0;
  ino_t inode = 0;
  std::string name;
  std::vector<std::string> folders;
  bool listed = false;
};

// Removes every entry of the folder at `root_fd`, depth first as rm -r does, but from one open
// folder at a time: the walk goes down by name and back up through "..", checked to be the folder
// it came from, so neither descriptors nor the stack grow with the depth (the names and
// identities on the way down are kept in memory).
int empty_folder(UniqueFd root) {
  struct stat st;
  if (::fstat(root.get(), &st) != 0) return errno;
  std::vector<Level> levels;
  levels.push_back({st.st_dev, st.st_ino, {}, {}, false});
  UniqueFd current = std::move(root);
  for (;;) {
    Level& level = levels.back();
    if (!level.listed) {
      auto entries = entries_of(current.get());
      if (!entries) return entries.error();
      for (Entry& entry : *entries) {
        if (entry.is_dir) {
          level.folders.push_back(std::move(entry.name));
        } else if (::unlinkat(current.get(), entry.name.c_str(), 0) != 0 && errno != ENOENT) {
          return errno;
        }
      }
      level.listed = true;
    }
    if (!level.folders.empty()) {
      std::string name = std::move(level.folders.back());
      level.folders.pop_back();
      auto below = open_folder(current.get(), name.c_str());
      if (!below) {
        if (below.error() == ENOENT) continue;
        return below.error();
      }
      if (::fstat(below->get(), &st) != 0) return errno;
      levels.push_back({st.st_dev, st.st_ino, std::move(name), {}, false});
      current = std::move(*below);
      continue;
    }
    if (levels.size() == 1) return 0;
    // Back up to the folder it came from, or nowhere: a folder moved meanwhile ends the walk.
    UniqueFd above(::openat(current.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!above.valid()) return errno;
    const Level& parent = levels[levels.size() - 2];
    if (::fstat(above.get(), &st) != 0) return errno;
    if (st.st_dev != parent.device || st.st_ino != parent.inode) return ESTALE;
    std::string name = std::move(level.name);
    levels.pop_back();
    current = std::move(above);
    if (::unlinkat(current.get(), name.c_str(), AT_REMOVEDIR) != 0) {
      // Something was made there meanwhile: it is walked again.
      if (errno == ENOTEMPTY) {
        levels.back().folders.push_back(std::move(name));
      } else if (errno != ENOENT) {
        return errno;
      }
    }
  }
}

}  // namespace

fs::path pending_dir(const fs::path& services_dir) {
  return services_dir.parent_path() / "removing";
}

platform::Result<fs::path, std::string> set_aside(const fs::path& services_dir,
                                                  const fs::path& folder) {
  const fs::path pending = pending_dir(services_dir);
  if (std::error_code ec = user_folder::create_dirs(pending)) {
    return platform::err(detail::os_text(ec.value()));
  }
  const fs::path target =
      pending / (folder.filename().string() + std::string(kSuffixMark) + platform::uuid_v4());
  if (::renameat2(AT_FDCWD, folder.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
    return platform::err(detail::os_text(errno));
  }
  return target;
}

platform::Result<void, std::string> remove_tree(const fs::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return platform::err(detail::os_text(errno));
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return platform::err(detail::os_text(errno));
    }
    return {};
  }
  const fs::path parent = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  UniqueFd parent_fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent_fd.valid()) return platform::err(detail::os_text(errno));
  const std::string name = path.filename().string();
  auto root = open_folder(parent_fd.get(), name.c_str());
  if (!root) return platform::err(detail::os_text(root.error()));
  if (int code = empty_folder(std::move(*root)); code != 0) {
    return platform::err(detail::os_text(code));
  }
  if (::unlinkat(parent_fd.get(), name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return platform::err(detail::os_text(errno));
  }
  return {};
}

std::vector<std::string> finish_pending(const fs::path& services_dir) {
  const fs::path pending = pending_dir(services_dir);
  std::vector<std::string> names;
  UniqueFd dir(::open(pending.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) return names;
  auto entries = entries_of(dir.get());
  if (!entries) return names;
  for (const Entry& entry : *entries) {
    const std::size_t mark = entry.name.rfind(kSuffixMark);
    names.push_back(entry.name.substr(0, mark));
    const fs::path path = pending / entry.name;
    if (auto removed = remove_tree(path); !removed) {
      platform::log::warn(kLogTarget, "Suppression de {} échouée : {}. Supprimez manuellement.",
                          path.string(), removed.error());
    } else {
      platform::log::info(kLogTarget, "Suppression de {} terminée", path.string());
    }
  }
  return names;
}

}  // namespace central::service_manager::folder_removal
