// What an install folder held when the installer finished with it, and whether it still does:
// the signature was checked at the installation, so a folder that has changed since (a file
// added, removed, replaced or patched) is no longer the signed service. A fingerprint lists
// every entry below the folder but its data folder and the installer's own ".vsp-" names, with
// what the kernel tells of each (kind, inode, size, mode, change and modification times: a write,
// a rename or a chmod moves the change time, which no program can set back). It is kept in the
// folder under the installer's reserved prefix, mode 0600, where the confined service cannot
// write. Walks go through folder descriptors, never through a link. Stateless; blocking
// file-system calls on the calling thread; calls on one folder must not overlap a change of it.
#pragma once

#include <platform/result.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace central::service_manager::install_fingerprint {

inline constexpr const char* kLogTarget = "velmora_central::service_manager::install_fingerprint";

// Under the installer's reserved ".vsp-" prefix: no package can write or replace it.
inline constexpr std::string_view kFileName = ".vsp-install";

// The fingerprint of the folder open at `dir_fd`, as the text kept in kFileName: one line per
// entry, folders depth first, names in byte order. Error: the errno value of a walk that failed.
platform::Result<std::string, int> take(int dir_fd);

enum class State {
  Unchanged,  // the folder is what its fingerprint lists
  Changed,    // it is not, or the fingerprint is not a file the hub wrote, or the walk failed
  Missing,    // there is no fingerprint (a folder installed before fingerprints were kept)
};

// Compares the folder at `install_dir` (opened without following a link) with its fingerprint.
State check(const std::filesystem::path& install_dir);

// Takes the fingerprint of the folder at `install_dir` and replaces its file in one step, mode
// 0600 from its creation on. Error: the system's text.
platform::Result<void, std::string> record(const std::filesystem::path& install_dir);

}  // namespace central::service_manager::install_fingerprint
