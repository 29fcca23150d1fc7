// The hub's per-user folder, Velmora-ULV inside LOCALAPPDATA: it holds the services, the web
// view's data and an installed hub's database data. The hub makes every folder below it through
// create_dirs, so whichever part comes first finds the folder owner-only (0700), whatever the
// umask. Reads the environment at every call; blocking file-system calls; safe from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <system_error>

namespace central::service_manager::user_folder {

inline constexpr const char* kName = "Velmora-ULV";

// LOCALAPPDATA/Velmora-ULV when LOCALAPPDATA is set to valid UTF-8 (an empty value gives the
// relative "Velmora-ULV"); nullopt otherwise. Touches no file.
std::optional<std::filesystem::path> path();

// Creates `dir` with its missing parents, as create_directories does; when `dir` is the per-user
// folder or lies inside it, that folder is made 0700 first (an existing one is tightened). The
// system's error code of the first failing step.
[[nodiscard]] std::error_code create_dirs(const std::filesystem::path& dir);

}  // namespace central::service_manager::user_folder
