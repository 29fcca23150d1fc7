#include <platform/private_files.h>
#include <platform/unique_fd.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace platform::private_files {
namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

// Sets `mode` on the open `fd` unless its permission bits already are exactly that. What another
// account owns is its owner's to set, and a sticky folder (/tmp and the like) is shared on
// purpose: both are left as they are.
std::error_code set_mode(int fd, mode_t mode) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return last_error();
  if ((st.st_mode & 07777) == mode || st.st_uid != ::geteuid() || (st.st_mode & S_ISVTX) != 0) {
    return {};
  }
  if (::fchmod(fd, mode) != 0) return last_error();
  return {};
}

// Makes `dir` at kDirMode when it is missing, and leaves it so; an existing one is left alone
// unless `tighten`.
std::error_code make_private_dir(const std::filesystem::path& dir, bool tighten) {
  // Made private from the start; only a umask that takes owner bits away leaves work for below.
  bool made = ::mkdir(dir.c_str(), kDirMode) == 0;
  if (!made && errno != EEXIST) return last_error();
  if (!made && !tighten) return {};
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return last_error();
  return set_mode(fd.get(), kDirMode);
}

}  // namespace

std::error_code make_dir(const std::filesystem::path& dir, Parents parents) {
  std::error_code ec;
  if (dir.has_parent_path()) {
    if (parents == Parents::AsUmask) {
      std::filesystem::create_directories(dir.parent_path(), ec);
    } else {
      std::filesystem::path partial;
      for (const auto& part : dir.parent_path()) {
        partial /= part;
        if (part == partial.root_path() || part.empty()) continue;
        if ((ec = make_private_dir(partial, false))) break;
      }
    }
  }
  if (ec) return ec;
  return make_private_dir(dir, true);
}

std::error_code make_file(const std::filesystem::path& path, IfMissing if_missing) {
  int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  if (if_missing == IfMissing::Create) flags |= O_CREAT;
  UniqueFd fd(::open(path.c_str(), flags, kFileMode));
  if (!fd.valid()) {
    if (errno == ENOENT && if_missing == IfMissing::Leave) return {};
    return last_error();
  }
  return set_mode(fd.get(), kFileMode);
}

}  // namespace platform::private_files
