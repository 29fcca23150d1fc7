// Services launched confined, through the real launcher with the real sample service in its test
// mode: every try outside its own folders is refused, every try inside succeeds; the path of a
// kernel without Landlock (forced) starts it unconfined with its WARN line; a ruleset that cannot
// be built fails the launch and leaves nothing running.
#include "service_manager/confinement.h"
#include "service_manager/service_manager.h"

#include "test_support.h"

#include <platform/landlock.h>
#include <platform/log.h>

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <sstream>

namespace central::test {
namespace {

using service_manager::ServiceManager;
namespace launcher = service_manager::launcher;

// Runs the test in its own current directory (the hub's, where central.db lives) and gives the
// previous one back.
class ScopedCurrentDir {
 public:
  explicit ScopedCurrentDir(const fs::path& dir) : previous_(fs::current_path()) {
    fs::current_path(dir);
  }
  ~ScopedCurrentDir() { fs::current_path(previous_); }

 private:
  fs::path previous_;
};

// Two installed sample services ("probe" in test mode, "other" beside it), a home folder and a
// hub folder with central.db, each holding a file the probe tries to read.
struct ProbeSetup {
  LocalAppData local;
  TempDir hub_dir;
  TempDir home;
  ScopedEnv home_env{"HOME", home.path().string()};
  ScopedEnv probe_env{"VELMORA_SAMPLE_PROBE", "other"};
  ScopedCurrentDir cwd{hub_dir.path()};
  ServiceManager manager;

  ProbeSetup() {
    write_file(hub_dir.path() / "central.db", "profiles");
    write_file(home.path() / "velmora-probe.txt", "personal");
    EXPECT_TRUE(manager.install_package(sample_package("probe")).ok());
    EXPECT_TRUE(manager.install_package(sample_package("other")).ok());
    write_file(local.services() / "other" / "data" / "notes.txt", "other's data");
  }

  velmora::InstalledService service(const std::string& id) const {
    for (auto& s : manager.installed_services()) {
      if (s.manifest.id == id) return s;
    }
    ADD_FAILURE() << id << " not installed";
    return {};
  }

  // The probe's lines as try -> outcome, once it has written them.
  std::map<std::string, std::string> outcomes() const {
    fs::path file = local.services() / "probe" / "data" / "probe.txt";
    EXPECT_TRUE(wait_for_file(file));
    std::map<std::string, std::string> out;
    std::istringstream lines(read_file(file));
    std::string name, outcome;
    while (lines >> name >> outcome) out[name] = outcome;
    return out;
  }
};

const std::map<std::string, std::string> kConfined = {
    {"read_central_db_relative", "EACCES"},
    {"read_central_db_absolute", "EACCES"},
    {"list_other_install", "EACCES"},
    {"read_other_install", "EACCES"},
    {"list_other_data", "EACCES"},
    {"read_other_data", "EACCES"},
    {"read_home", "EACCES"},
    {"write_beside_install", "EACCES"},
    {"write_tmp", "EACCES"},
    {"signal_hub", "EPERM"},
    {"create_in_data", "ok"},
    {"rename_in_data", "ok"},
    {"remove_in_data", "ok"},
    {"write_tmpdir", "ok"},
    {"read_own_binary", "ok"},
};

bool landlock_with_scopes() {
  auto abi = platform::landlock::abi_version();
  return abi.ok() && *abi >= 6;
}

TEST(ConfinementTest, AConfinedServiceReachesItsOwnFoldersAndNothingElse) {
  auto abi = platform::landlock::abi_version();
  if (!abi) GTEST_SKIP() << "this kernel offers no Landlock: " << abi.error().display();
  ProbeSetup setup;
  platform::log::Capture capture;
  ASSERT_TRUE(launcher::launch(setup.manager.launcher(), setup.service("probe"), "p").ok());
  auto outcomes = setup.outcomes();
  EXPECT_TRUE(launcher::stop(setup.manager.launcher(), "probe").ok());

  auto expected = kConfined;
  // Signals are scoped from ABI 6 on; before, the hub can still be signalled.
  if (!landlock_with_scopes()) expected["signal_hub"] = "ok";
  EXPECT_EQ(outcomes, expected);
  for (const auto& l : capture.lines()) EXPECT_NE(l.level, platform::log::Level::Warn) << l.message;
  // The hub itself is not confined: it still reads its own folder.
  EXPECT_EQ(read_file("central.db"), "profiles");
  EXPECT_TRUE(fs::is_directory(setup.local.services() / "probe" / "data" / "tmp"));
}

TEST(ConfinementTest, WithoutLandlockTheServiceStartsUnconfinedAfterOneWarning) {
  ProbeSetup setup;
  platform::log::Capture capture;
  launcher::LaunchOptions options;
  options.without_landlock = "pour le test";
  ASSERT_TRUE(
      launcher::launch(setup.manager.launcher(), setup.service("probe"), "p", options).ok());
  auto outcomes = setup.outcomes();
  EXPECT_TRUE(launcher::stop(setup.manager.launcher(), "probe").ok());

  int warnings = 0;
  for (const auto& l : capture.lines()) {
    if (l.level != platform::log::Level::Warn) continue;
    ++warnings;
    EXPECT_EQ(l.message,
              "Confinement indisponible (pour le test) : le service 'probe' démarre sans "
              "confinement");
  }
  EXPECT_EQ(warnings, 1);
  // Every try succeeds: nothing confines it (its TMPDIR is not set, so that one try fails).
  for (const auto& [name, outcome] : kConfined) {
    if (name == "write_tmpdir") continue;
    EXPECT_EQ(outcomes[name], "ok") << name;
  }
}

TEST(ConfinementTest, ARulesetThatCannotBeBuiltFailsTheLaunchAndStartsNothing) {
  auto abi = platform::landlock::abi_version();
  if (!abi) GTEST_SKIP() << "this kernel offers no Landlock: " << abi.error().display();
  ProbeSetup setup;
  // The data folder is a link to itself: its rule cannot be opened.
  const fs::path data = setup.local.services() / "probe" / "data";
  fs::remove_all(data);
  fs::create_symlink("data", data);
  auto launched = launcher::launch(setup.manager.launcher(), setup.service("probe"), "p");
  ASSERT_FALSE(launched.ok());
  EXPECT_EQ(launched.error(), "Échec du lancement de 'probe': confinement : landlock: " +
                                  data.string() + ": Too many levels of symbolic links");
  EXPECT_FALSE(launcher::is_running(setup.manager.launcher(), "probe"));
}

}  // namespace
}  // namespace central::test
