// Landlock rulesets: the rights handled at each ABI (every one the kernel knows, so newer ones
// are denied by default), and rules that fit their target: a file gets only file rights, a
// missing path is skipped, anything else that cannot be opened is an error. Applying a ruleset
// is checked through the service launcher's tests, in a real child.
#include <platform/landlock.h>
#include <temp_dir.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

namespace {

namespace access = platform::landlock::access;
using platform::test_support::TempDir;

TEST(LandlockTest, EachAbiHandlesEveryFileSystemRightItKnows) {
  const std::uint64_t abi1 = access::kExecute | access::kWriteFile | access::kReadFile |
                             access::kReadDir | access::kRemoveDir | access::kRemoveFile |
                             access::kMakeChar | access::kMakeDir | access::kMakeReg |
                             access::kMakeSock | access::kMakeFifo | access::kMakeBlock |
                             access::kMakeSym;
  struct Case {
    int abi;
    std::uint64_t rights;
  } cases[] = {
      {0, 0},
      {1, abi1},
      {2, abi1 | access::kRefer},
      {3, abi1 | access::kRefer | access::kTruncate},
      {4, abi1 | access::kRefer | access::kTruncate},  // network rights only
      {5, abi1 | access::kRefer | access::kTruncate | access::kIoctlDev},
      {7, abi1 | access::kRefer | access::kTruncate | access::kIoctlDev},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.abi);
    EXPECT_EQ(platform::landlock::fs_rights(c.abi), c.rights);
  }
}

TEST(LandlockTest, RulesFitTheirTarget) {
  auto abi = platform::landlock::abi_version();
  if (!abi) GTEST_SKIP() << "this kernel offers no Landlock: " << abi.error().display();
  auto ruleset = platform::landlock::Ruleset::create(*abi);
  ASSERT_TRUE(ruleset.ok()) << ruleset.error().display();
  EXPECT_EQ(ruleset->handled(), platform::landlock::fs_rights(*abi));

  TempDir dir;
  const std::filesystem::path file = dir.path() / "file.txt";
  std::ofstream(file) << "x";
  // Folder rights on a file would be refused by the kernel: they are dropped instead.
  EXPECT_TRUE(ruleset->allow(file, access::kReadWrite).ok());
  EXPECT_TRUE(ruleset->allow(dir.path(), access::kReadWrite).ok());
  EXPECT_TRUE(ruleset->allow(dir.path() / "missing", access::kReadOnly).ok());
  auto through_file = ruleset->allow(file / "below", access::kReadOnly);
  ASSERT_FALSE(through_file.ok());
  EXPECT_EQ(through_file.error().kind, platform::landlock::ErrorKind::AddRule);
  EXPECT_EQ(through_file.error().code, ENOTDIR);
  EXPECT_EQ(through_file.error().display(),
            "landlock: " + (file / "below").string() + ": Not a directory");
}

}  // namespace
