// Removing a service's folder so that a removal either finishes or leaves nothing that launches:
// the folder first leaves the services folder in one rename, into a folder of the hub's own beside
// it (same file system, never listed as a service); the removal there holds a bounded number of
// descriptors however deep the tree (a service may write a chain of folders thousands deep), and
// what a removal left half done is finished at the next start. Links are never followed.
// Stateless; blocking file-system calls on the calling thread; calls must not overlap on one
// folder.
#pragma once

#include <platform/result.h>

#include <filesystem>
#include <string>
#include <vector>

namespace central::service_manager::folder_removal {

inline constexpr const char* kLogTarget = "velmora_central::service_manager::folder_removal";

// The folder of the hub's own where folders wait for their removal: "removing" beside the
// services folder (in the per-user folder, 0700).
std::filesystem::path pending_dir(const std::filesystem::path& services_dir);

// Moves `folder` (a direct child of `services_dir`, not followed when it is a link) into
// pending_dir in one rename, under its name and a unique suffix; gives its new path. Error: the
// system's text (nothing moved).
platform::Result<std::filesystem::path, std::string> set_aside(
    const std::filesystem::path& services_dir, const std::filesystem::path& folder);

// Removes the tree at `path` (a link there is removed, not followed), depth first from one open
// folder at a time, going back up through ".." checked against the folder it came from, so
// neither descriptors nor the stack grow with its depth. Error: the system's text of the first
// step that failed ("Stale file handle" when a folder was moved during the walk); what could be
// removed is gone.
platform::Result<void, std::string> remove_tree(const std::filesystem::path& path);

// The original folder names (each entry's name without its unique suffix) of what waits in
// pending_dir, then removes every entry there; one WARN line for each that cannot be removed.
std::vector<std::string> finish_pending(const std::filesystem::path& services_dir);

}  // namespace central::service_manager::folder_removal
