/*
 * Checks the folder modes that create_dirs leaves on a real file system. The first test is a
 * table: each row points LOCALAPPDATA at a temporary root or unsets it, creates one path, then
 * reads the mode of that path or of a folder above it. The second starts from a per-user folder
 * that already exists with wider permissions, then puts a file in the way of a path. A false
 * result from create_dirs means success.
 */
#include "service_manager/user_folder.h"

#include "test_support.h"

#include <scoped_umask.h>

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace central::test {
namespace {

using platform::test_support::mode_of;

// Under a permissive umask, which folders create_dirs makes private: only the per-user folder
// named by LOCALAPPDATA, and only when something is made inside it (or it itself).
TEST(UserFolderTest, OnlyThePerUserFolderIsMadeOwnerOnly) {
  // With nothing masked, a folder created with default permissions shows 0777, so a 0700 in the
  // table can only come from create_dirs itself.
  platform::test_support::ScopedUmask umask(0000);
  struct Case {
    const char* name;
    bool local_app_data_set;
    fs::path dir;      // below the temporary root
    fs::path checked;  // below the temporary root
    mode_t mode;
  } cases[] = {
      {"a folder inside it", true, "local/Velmora-ULV/services/notes", "local/Velmora-ULV", 0700},
      {"below it, as the umask says", true, "local/Velmora-ULV/services/notes",
       "local/Velmora-ULV/services", 0777},
      {"the folder itself", true, "local/Velmora-ULV", "local/Velmora-ULV", 0700},
      {"LOCALAPPDATA's own folder", true, "local/Velmora-ULV/webview2", "local", 0777},
      {"a folder of that name elsewhere", true, "other/Velmora-ULV/services", "other/Velmora-ULV",
       0777},
      {"LOCALAPPDATA unset", false, "local/Velmora-ULV/services", "local/Velmora-ULV", 0777},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    ScopedEnv env("LOCALAPPDATA", c.local_app_data_set
                                      ? std::optional<std::string>((root.path() / "local").string())
                                      : std::nullopt);
    EXPECT_FALSE(service_manager::user_folder::create_dirs(root.path() / c.dir));
    EXPECT_TRUE(fs::is_directory(root.path() / c.dir));
    EXPECT_EQ(mode_of((root.path() / c.checked).c_str()), c.mode);
  }
}

TEST(UserFolderTest, AnOpenPerUserFolderIsTightenedAndFailuresAreReported) {
  LocalAppData local;
  const fs::path folder = local.root() / "Velmora-ULV";
  fs::create_directories(folder);
  // chmod ignores the umask, so the folder starts at exactly 0755 whatever umask the test runs
  // under.
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  EXPECT_FALSE(service_manager::user_folder::create_dirs(folder / "webview2"));
  EXPECT_EQ(mode_of(folder.c_str()), 0700u);

  // A regular file cannot be a parent directory, so creating sub beneath it must fail.
  write_file(folder / "file", "in the way");
  EXPECT_EQ(service_manager::user_folder::create_dirs(folder / "file" / "sub"),
            std::errc::not_a_directory);
}

}  // namespace
}  // namespace central::test
