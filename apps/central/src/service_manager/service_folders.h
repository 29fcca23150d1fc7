// A service's own folders as the hub reaches them for a launch: its install folder from the
// services folder, its data folder and the data folder's tmp, one name at a time from a
// descriptor of the folder above, never through a link. Everything below the data folder is the
// service's to write, so a link or file it planted there is set aside, never followed. The
// folders are held open so that the sandbox is built from them, not from their paths resolved
// again. Blocking; any thread; a Folders value belongs to one thread at a time.
#pragma once

#include <platform/result.h>
#include <platform/unique_fd.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace central::service_manager::service_folders {

// Which folder a descriptor or a path leads to, whatever its name.
struct Identity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const Identity&) const = default;
};

struct Folder {
  std::filesystem::path path;  // as the hub names it
  // Its services folder's links resolved, then its own names: what the kernel reaches from the
  // root without a link, as long as the folder is still this one.
  std::filesystem::path real;
  platform::UniqueFd fd;  // O_PATH
  Identity identity;
};

struct Folders {
  Folder install;
  // None when it could not be made or reached; `data_unavailable` says why.
  std::optional<Folder> data;
  std::optional<Folder> temp;
  std::string data_unavailable;
  // The name a `tmp` that was no folder of its own (a link, a file) was set aside as, in the
  // data folder; empty when there was nothing to set aside.
  std::string temp_set_aside;
};

// The name of the data folder in the install folder and of tmp in the data folder.
inline constexpr const char* kDataName = "data";
inline constexpr const char* kTempName = "tmp";

// Opens `install_dir` (a folder directly in the services folder) without following a link at its
// own name, then makes and opens data/ and data/tmp below it likewise. A tmp that is not a
// folder is renamed to "tmp.replaced-<n>" (n the first free number from 1) and a fresh one made.
// Error: "<install_dir>: <system text>" when the install folder itself cannot be reached; a data
// folder or tmp that cannot be made is no error, it is left out with its reason.
platform::Result<Folders, std::string> open(const std::filesystem::path& install_dir);

// The identity of an open descriptor; a zero one when fstat fails.
Identity identity_of(int fd);

}  // namespace central::service_manager::service_folders
