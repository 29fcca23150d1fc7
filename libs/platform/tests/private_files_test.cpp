#include <platform/private_files.h>

#include <scoped_umask.h>
#include <temp_dir.h>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

namespace platform::private_files {
namespace {

namespace fs = std::filesystem;
using platform::test_support::ScopedUmask;
using platform::test_support::TempDir;

mode_t mode_of(const fs::path& p) { return platform::test_support::mode_of(p.c_str()); }

// Permissive, usual, and one that takes owner bits away: the result is the same under each.
constexpr mode_t kUmasks[] = {0000, 0022, 0277};

TEST(PrivateFiles, FoldersEndOwnerOnlyWhateverTheUmask) {
  for (mode_t mask : kUmasks) {
    SCOPED_TRACE(testing::Message() << "umask " << std::oct << mask);
    TempDir dir;
    ScopedUmask umask(mask);
    const fs::path fresh = dir.path() / "data";
    ASSERT_FALSE(make_dir(fresh));
    EXPECT_EQ(mode_of(fresh), 0700u);

    const fs::path open_folder = dir.path() / "shared";
    ASSERT_EQ(::mkdir(open_folder.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(open_folder.c_str(), 0755), 0);
    ASSERT_FALSE(make_dir(open_folder));
    EXPECT_EQ(mode_of(open_folder), 0700u);
    ASSERT_FALSE(make_dir(open_folder));  // again: nothing to do, no error
    EXPECT_EQ(mode_of(open_folder), 0700u);

    // A folder shared on purpose, such as /tmp, keeps its mode.
    const fs::path sticky = dir.path() / "tmp";
    ASSERT_EQ(::mkdir(sticky.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(sticky.c_str(), 01777), 0);
    ASSERT_FALSE(make_dir(sticky));
    EXPECT_EQ(mode_of(sticky), 01777u);
  }
}

TEST(PrivateFiles, MissingParentsFollowTheUmask) {
  TempDir dir;
  ScopedUmask umask(0022);
  const fs::path nested = dir.path() / "a" / "b" / "data";
  ASSERT_FALSE(make_dir(nested));
  EXPECT_EQ(mode_of(nested), 0700u);
  // Parents are not ours to make private; they are made as any folder would be.
  EXPECT_EQ(mode_of(dir.path() / "a"), 0755u);
  EXPECT_EQ(mode_of(dir.path() / "a" / "b"), 0755u);
}

TEST(PrivateFiles, FilesEndOwnerOnlyWhateverTheUmask) {
  for (mode_t mask : kUmasks) {
    SCOPED_TRACE(testing::Message() << "umask " << std::oct << mask);
    TempDir dir;
    ScopedUmask umask(mask);
    const fs::path fresh = dir.path() / "new.db";
    ASSERT_FALSE(make_file(fresh));
    EXPECT_EQ(mode_of(fresh), 0600u);
    EXPECT_EQ(fs::file_size(fresh), 0u);

    // An existing file keeps its content and loses the bits of group and others.
    const fs::path old = dir.path() / "old.db";
    std::ofstream(old) << "kept";
    ASSERT_EQ(::chmod(old.c_str(), 0664), 0);
    ASSERT_FALSE(make_file(old, IfMissing::Leave));
    EXPECT_EQ(mode_of(old), 0600u);
    EXPECT_EQ(fs::file_size(old), 4u);

    // Leave: a missing file is no error and is not made.
    const fs::path absent = dir.path() / "new.db-wal";
    EXPECT_FALSE(make_file(absent, IfMissing::Leave));
    EXPECT_FALSE(fs::exists(absent));
  }
}

// What another account owns is its owner's to set: left as it is, and no error. Only root can
// give a file away to show it.
TEST(PrivateFiles, WhatAnotherAccountOwnsIsLeftAsItIs) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another account";
  TempDir dir;
  const fs::path file = dir.path() / "theirs.db";
  const fs::path folder = dir.path() / "theirs";
  std::ofstream(file) << "x";
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  for (const fs::path& p : {file, folder}) {
    ASSERT_EQ(::chmod(p.c_str(), 0755), 0);
    ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
  }
  EXPECT_FALSE(make_file(file));
  EXPECT_FALSE(make_dir(folder));
  EXPECT_EQ(mode_of(file), 0755u);
  EXPECT_EQ(mode_of(folder), 0755u);
}

TEST(PrivateFiles, FailuresGiveTheSystemsError) {
  TempDir dir;
  const fs::path file = dir.path() / "plain";
  std::ofstream(file) << "x";
  // A folder cannot be made below a file, nor a file where a folder is missing.
  EXPECT_EQ(make_dir(file / "data"), std::errc::not_a_directory);
  EXPECT_EQ(make_file(dir.path() / "missing" / "x.db"), std::errc::no_such_file_or_directory);
  // A FIFO in a file's place does not hold the caller up.
  const fs::path fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  EXPECT_FALSE(make_file(fifo));
  EXPECT_EQ(mode_of(fifo), 0600u);
}

}  // namespace
}  // namespace platform::private_files
