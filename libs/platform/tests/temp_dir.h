// Test support shared by every test target: a fresh folder under the system temporary folder,
// removed with everything in it when the test ends, folders that the test made read-only
// included. Header-only; each TempDir belongs to one test thread.
#pragma once

#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

namespace platform::test_support {

class TempDir {
 public:
  // Throws std::system_error when no folder can be made (the test then fails at once).
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "velmora-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
    }
    path_ = pattern;
  }
  ~TempDir() {
    namespace fs = std::filesystem;
    // remove_all cannot empty a folder without write permission: give it back first, never
    // through a link.
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    ec.clear();
    for (auto it = fs::recursive_directory_iterator(path_, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      std::error_code item_ec;
      if (it->is_directory(item_ec) && !it->is_symlink(item_ec)) {
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, item_ec);
      }
    }
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace platform::test_support
