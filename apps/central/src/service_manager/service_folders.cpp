#include "service_manager/service_folders.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace central::service_manager::service_folders {

namespace fs = std::filesystem;
using platform::UniqueFd;

namespace {

// The greatest number tried for a set-aside name: past it something keeps filling the folder.
constexpr int kMaxSetAside = 1000;

std::string os_text(int code) { return std::system_category().message(code); }

// `name` in the folder of `parent` when it is a folder there itself, never a link's target.
platform::Result<UniqueFd, int> open_folder(int parent, const char* name) {
  UniqueFd fd(::openat(parent, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return platform::err(errno);
  return fd;
}

platform::Result<UniqueFd, int> make_folder(int parent, const char* name) {
  if (::mkdirat(parent, name, 0755) != 0 && errno != EEXIST) return platform::err(errno);
  return open_folder(parent, name);
}

Folder folder(const Folder& parent, const char* name, UniqueFd fd) {
  Folder out{parent.path / name, parent.real / name, std::move(fd), {}};
  out.identity = identity_of(out.fd.get());
  return out;
}

// Renames what stands at `name` in `parent` (the entry itself, whatever it is) to the first free
// "<name>.replaced-<n>"; gives that name, or the errno.
platform::Result<std::string, int> set_aside(int parent, const char* name) {
  for (int n = 1; n <= kMaxSetAside; ++n) {
    std::string aside = std::string(name) + ".replaced-" + std::to_string(n);
    if (::renameat2(parent, name, parent, aside.c_str(), RENAME_NOREPLACE) == 0) return aside;
    if (errno != EEXIST) return platform::err(errno);
  }
  return platform::err(EEXIST);
}

}  // namespace

Identity identity_of(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return {};
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

platform::Result<Folders, std::string> open(const fs::path& install_dir) {
  const fs::path path = install_dir.lexically_normal();
  const fs::path own = path.has_filename() ? path : path.parent_path();
  auto fail = [&](int code) { return platform::err(install_dir.string() + ": " + os_text(code)); };
  // The services folder is the hub's: its own links are resolved, once.
  std::error_code ec;
  const fs::path services = fs::canonical(own.parent_path(), ec);
  if (ec) return fail(ec.value());
  UniqueFd services_fd(::open(services.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!services_fd.valid()) return fail(errno);
  auto install_fd = open_folder(services_fd.get(), own.filename().c_str());
  if (!install_fd) return fail(install_fd.error());

  Folders folders;
  folders.install = {install_dir, services / own.filename(), std::move(*install_fd), {}};
  folders.install.identity = identity_of(folders.install.fd.get());

  auto data_fd = make_folder(folders.install.fd.get(), kDataName);
  if (!data_fd) {
    folders.data_unavailable =
        (folders.install.path / kDataName).string() + ": " + os_text(data_fd.error());
    return folders;
  }
  folders.data = folder(folders.install, kDataName, std::move(*data_fd));
  const int data = folders.data->fd.get();

  auto temp_fd = make_folder(data, kTempName);
  if (!temp_fd && (temp_fd.error() == ELOOP || temp_fd.error() == ENOTDIR)) {
    // A link, a file, a socket… of the service's: renamed as the entry it is, then a fresh one.
    auto aside = set_aside(data, kTempName);
    if (aside) {
      folders.temp_set_aside = *aside;
      temp_fd = make_folder(data, kTempName);
    } else {
      temp_fd = platform::err(aside.error());
    }
  }
  if (temp_fd) folders.temp = folder(*folders.data, kTempName, std::move(*temp_fd));
  return folders;
}

}  // namespace central::service_manager::service_folders
