/*
 * Derives the per-user folder from the environment and creates directories, securing that folder
 * before anything is made below it.
 */
#include "service_manager/user_folder.h"

#include <platform/private_files.h>
#include <platform/unicode.h>

#include <algorithm>
#include <cstdlib>

namespace central::service_manager::user_folder {

namespace fs = std::filesystem;

std::optional<fs::path> path() {
  const char* base = std::getenv("LOCALAPPDATA");
  if (base == nullptr || !platform::unicode::is_valid_utf8(base)) return std::nullopt;
  return fs::path(base) / kName;
}

std::error_code create_dirs(const fs::path& dir) {
  // Compared by components, as the callers build `dir` from path().
  if (auto folder = path();
      folder && std::mismatch(folder->begin(), folder->end(), dir.begin(), dir.end()).first ==
                    folder->end()) {
    // Has to come first: create_directories would give a missing folder the umask's mode. A
    // sibling such as Velmora-ULV2 differs in its last component and skips this.
    if (auto ec = platform::private_files::make_dir(*folder)) return ec;
  }
  std::error_code ec;
  fs::create_directories(dir, ec);
  return ec;
}

}  // namespace central::service_manager::user_folder
