// Small file helpers shared by the registry and the installer: whole-file UTF-8 reads and
// one-step file replacement (temporary file + rename). Errors are the operating system's texts.
// Stateless; safe from any thread.
#pragma once

#include <platform/result.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace central::service_manager::detail {

// The operating system's text for an errno value ("No such file or directory").
std::string os_text(int code);

// The whole file as text; fails with the system's text (a folder gives "Is a directory"), or
// "stream did not contain valid UTF-8" when the content is not UTF-8.
platform::Result<std::string, std::string> read_text_file(const std::filesystem::path& path);

// Writes `content` to a new temporary file in the target's folder and renames it over `path`
// (which is replaced, never followed when it is a symbolic link). The temporary file has `mode`
// from its creation on, whatever the umask. With `durable`, the data is flushed to disk before
// the rename. On failure the temporary file is removed.
platform::Result<void, std::string> replace_file(const std::filesystem::path& path,
                                                 std::string_view content, unsigned mode,
                                                 bool durable);

}  // namespace central::service_manager::detail
