// The checks a verified package passes before anything is stopped or written: the French size
// texts, the room asked for, the manifest's id and version against the ones asked for, and the
// free space of a services folder that does not exist yet.
#include <gtest/gtest.h>

#include <sys/statvfs.h>

#include <string>

#include "market_fixture.h"
#include "service_manager/package_preflight.h"

namespace central::test {
namespace {

namespace preflight = service_manager::package_preflight;

TEST(PackagePreflight, SizeTexts) {
  struct Case {
    std::uint64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0,0 Ko"},
      {49, "0,0 Ko"},
      {50, "0,1 Ko"},
      {12'345, "12,3 Ko"},
      {999'949, "999,9 Ko"},
      {999'950, "1,0 Mo"},  // the unit follows the rounded figure
      {12'400'000, "12,4 Mo"},
      {48'000'000, "48,0 Mo"},
      {96ull << 20, "100,7 Mo"},
      {999'949'999, "999,9 Mo"},
      {999'950'000, "1,0 Go"},
      {1'234'000'000'000, "1\u00a0234,0 Go"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(preflight::size_text(c.bytes), c.text);
  }
}

TEST(PackagePreflight, RoomAskedForIsTheSizeATenthMoreAnd16MiB) {
  EXPECT_EQ(preflight::required_space(0), 16ull << 20);
  EXPECT_EQ(preflight::required_space(1000), 1100 + (16ull << 20));
  EXPECT_EQ(preflight::required_space(1001), 1001 + 101 + (16ull << 20));
  // Sizes a forged archive declares never wrap round to a small figure.
  EXPECT_EQ(preflight::required_space(~0ull - 5), ~0ull);
}

TEST(PackagePreflight, TheManifestMustNameWhatWasAskedFor) {
  TempDir services;
  const std::string package = market_package({.id = "plenvo", .version = "0.2.0"});
  struct Case {
    std::string id, version, error;  // empty error: passes
  } cases[] = {
      {"plenvo", "0.2.0", ""},
      {"lumaro", "0.2.0", "Paquet non vérifié : identifiant plenvo au lieu de lumaro"},
      {"plenvo", "0.1.0", "Paquet non vérifié : version 0.2.0 au lieu de 0.1.0"},
      // The id is checked first.
      {"Plenvo", "0.2.0 ", "Paquet non vérifié : identifiant plenvo au lieu de Plenvo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id + " " + c.version);
    auto checked = preflight::check(package, c.id, c.version, services.path());
    if (c.error.empty()) {
      EXPECT_TRUE(checked) << checked.error();
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error(), c.error);
    }
  }
  // What cannot be read is left to the installer, which refuses it with its own text.
  EXPECT_TRUE(preflight::check("not a zip archive", "plenvo", "0.2.0", services.path()));
  EXPECT_TRUE(fs::is_empty(services.path()));
}

TEST(PackagePreflight, FreeSpaceOfAFolderNotMadeYetIsItsParents) {
  TempDir base;
  struct statvfs st;
  ASSERT_EQ(::statvfs(base.path().c_str(), &st), 0);
  auto free = preflight::free_space(base.path() / "Velmora-ULV" / "services");
  ASSERT_TRUE(free);
  // The same file system, read a moment apart: within a few MiB of each other.
  const double expected = static_cast<double>(st.f_bavail) * static_cast<double>(st.f_frsize);
  EXPECT_NEAR(static_cast<double>(*free), expected, 64.0 * (1 << 20));
  EXPECT_FALSE(fs::exists(base.path() / "Velmora-ULV"));
}

}  // namespace
}  // namespace central::test
