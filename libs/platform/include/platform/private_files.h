// Folders and files readable by their owner only: folders 0700, files 0600, whatever the
// process's umask. The umask can only take bits away when something is created, so the mode is
// set again afterwards; an existing folder or file is tightened the same way, unless another
// account owns it or it is a sticky folder (shared on purpose, as /tmp is): those are left alone.
// Stateless; blocking file-system calls; safe from any thread.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <system_error>

namespace platform::private_files {

inline constexpr mode_t kDirMode = 0700;
inline constexpr mode_t kFileMode = 0600;

enum class Parents { AsUmask, Private };

// Creates `dir` with its missing parents and leaves `dir` itself at kDirMode, an existing one
// too; the parents it makes are made as the umask says, or at kDirMode with Private (existing
// ones are left alone). A link in place of `dir` is followed (its owner may keep the folder
// elsewhere). The system's error code of the first failing step.
[[nodiscard]] std::error_code make_dir(const std::filesystem::path& dir,
                                       Parents parents = Parents::AsUmask);

enum class IfMissing { Create, Leave };

// Leaves the file at `path` at kFileMode: created empty when it is missing (with Create; with
// Leave a missing file is no error), tightened when it exists. Never blocks on a FIFO. The
// system's error code on failure.
[[nodiscard]] std::error_code make_file(const std::filesystem::path& path,
                                        IfMissing if_missing = IfMissing::Create);

}  // namespace platform::private_files
