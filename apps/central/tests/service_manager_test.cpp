/*
 * Drives the service manager against real folders and real child processes: install, scan, launch,
 * stop, uninstall and the search for updates, then the launcher's small text helpers. Every
 * manager test makes a LocalAppData first, so the registry and service folders it reads and breaks
 * are its own. Results are checked on several sides at once: the returned error text, the files
 * left on disk, the captured log lines and the state of the process. The pid of a launched service
 * is known only from the log, so a capture must be open before the launch.
 */
#include "service_manager/service_manager.h"

#include "service_manager/install_fingerprint.h"

#include "test_support.h"

#include <platform/log.h>

#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <regex>

// POSIX leaves the declaration of this null-ended array of "NAME=value" strings to the program.
extern char** environ;

namespace central::test {
namespace {

using service_manager::CatalogueVersion;
using service_manager::ServiceManager;
using service_manager::ServiceUpdate;
namespace launcher = service_manager::launcher;
namespace install_fingerprint = service_manager::install_fingerprint;

// Removes every VELMORA_* and AMBERLODE_* variable of the test process for the test's length,
// so a child's view of them comes from the hub's four alone.
class CleanServiceEnvironment {
 public:
  // The names are gathered first and hidden afterwards: changing the environment during the walk
  // could move the array under the pointer.
  CleanServiceEnvironment() {
    std::vector<std::string> names;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view entry(*e);
      if (entry.starts_with("VELMORA_") || entry.starts_with("AMBERLODE_")) {
        // Copied into a string because the view points into the environment itself.
        // "VELMORA_SERVICE_ID=x" gives "VELMORA_SERVICE_ID".
        names.emplace_back(entry.substr(0, entry.find('=')));
      }
    }
    for (const auto& n : names) scoped_.push_back(std::make_unique<ScopedEnv>(n, std::nullopt));
  }

 private:
  // Held for the life of this object, so it must be declared in the test before anything is
  // launched. The pointers keep each ScopedEnv at one address while the vector grows.
  std::vector<std::unique_ptr<ScopedEnv>> scoped_;
};

// The pid from the launcher's "Service '…' lancé (PID: n)" line.
pid_t launched_pid(const platform::log::Capture& capture, const std::string& id) {
  // The id enters the pattern as it is, so it must hold no character special to a regex.
  std::regex line("Service '" + id + "' lancé \\(PID: (\\d+)\\)");
  pid_t pid = -1;
  // The loop goes on after a match, so the last launch of this id wins; with no match the result
  // stays -1.
  for (const auto& l : capture.lines()) {
    std::smatch m;
    if (std::regex_match(l.message, m, line)) pid = std::stoi(m[1]);
  }
  return pid;
}

// Signal 0 sends nothing and only asks whether the pid exists. A zombie still exists, so true
// means the process has ended and was reaped too; another error, such as EPERM, does not count as
// gone.
bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// One service goes through its whole life in order, and each step rests on the state the step
// before left: registry, folder, running map and captured log.
TEST(ServiceManagerTest, InstallScanLaunchStopUninstallWithTheSampleService) {
  CleanServiceEnvironment clean;
  LocalAppData local;
  fs::path registry_file = local.services() / "registry.json";
  fs::path dir = local.services() / "sample";
  fs::path seen = dir / "data" / "environment.txt";

  ServiceManager manager;
  EXPECT_TRUE(manager.installed_services().empty());
  auto id = manager.install_package(sample_package("sample"));
  ASSERT_TRUE(id.ok()) << id.error();
  EXPECT_EQ(*id, "sample");
  EXPECT_TRUE(manager.is_installed("sample"));
  EXPECT_NE(read_file(registry_file).find("\"sample\""), std::string::npos);

  // A new manager reads the file; without the file, the scan finds the folder and saves it.
  EXPECT_EQ(ServiceManager().installed_services().size(), 1u);
  fs::remove(registry_file);
  {
    platform::log::Capture capture;
    ServiceManager scanned;
    EXPECT_TRUE(scanned.is_installed("sample"));
    EXPECT_TRUE(capture.contains("Scan: 1 nouveau(x) service(s) détecté(s) (1 total)"));
    EXPECT_TRUE(fs::exists(registry_file));
    // A service known from its folder alone has no recorded install time.
    EXPECT_EQ(scanned.installed_services().front().installed_at, "");
  }

  // Launch: "sample" has no database operator, so the service sees three variables and no
  // database address.
  platform::log::Capture capture;
  ASSERT_TRUE(manager.launch_service("sample", "profile-42").ok());
  EXPECT_TRUE(launcher::is_running(manager.launcher(), "sample"));
  pid_t pid = launched_pid(capture, "sample");
  // Checked before any use, since -1 given to kill does not mean one process.
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(capture.contains("Lancement du service 'sample' depuis " +
                               (dir / "bin" / "sample-service").string()));
  ASSERT_TRUE(wait_for_file(seen));
  // The whole text is compared, so one variable too many fails as surely as one missing.
  EXPECT_EQ(read_file(seen), "VELMORA_DATA_DIR=" + (dir / "data").string() +
                                 "\n"
                                 "VELMORA_PROFILE_ID=profile-42\n"
                                 "VELMORA_SERVICE_ID=sample\n");

  auto again = manager.launch_service("sample", "profile-42");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "Service 'sample' déjà en cours d'exécution");

  ASSERT_TRUE(launcher::stop(manager.launcher(), "sample").ok());
  EXPECT_FALSE(launcher::is_running(manager.launcher(), "sample"));
  // Holds right after stop returns, without waiting, so stop itself must see the process end and
  // reap it.
  EXPECT_TRUE(process_gone(pid));
  bool stop_line = false;
  for (const auto& l : capture.lines()) {
    // The duration changes from run to run, so only its form is matched, as in "(durée: 1.5ms)".
    // Level and target are then read from that same line.
    if (std::regex_match(
            l.message, std::regex("Arrêt du service 'sample' \\(durée: [0-9.]+(s|ms|µs|ns)\\)"))) {
      stop_line = l.level == platform::log::Level::Info &&
                  l.target == "velmora_central::service_manager::launcher";
    }
  }
  EXPECT_TRUE(stop_line);
  auto stop_again = launcher::stop(manager.launcher(), "sample");
  ASSERT_FALSE(stop_again.ok());
  EXPECT_EQ(stop_again.error(), "Service 'sample' non en cours d'exécution");

  // No profile; a copy of the manager shares the running map.
  {
    // Without this the wait below would end at once on the file of the first launch.
    fs::remove(seen);
    // The copy is gone at the end of this block while its service runs on; the uninstall further
    // down goes through the first manager and must still find it.
    ServiceManager copy = manager;
    ASSERT_TRUE(copy.launch_service("sample", "").ok());
    EXPECT_TRUE(launcher::is_running(manager.launcher(), "sample"));
    ASSERT_TRUE(wait_for_file(seen));
    // An empty profile is passed as a variable with an empty value, not left out.
    EXPECT_EQ(read_file(seen), "VELMORA_DATA_DIR=" + (dir / "data").string() +
                                   "\n"
                                   "VELMORA_PROFILE_ID=\n"
                                   "VELMORA_SERVICE_ID=sample\n");
  }
  // The capture still holds the first launch's line; the last match is the second launch's.
  pid = launched_pid(capture, "sample");

  // Uninstalling a running service stops it first.
  ASSERT_TRUE(manager.uninstall_service("sample").ok());
  EXPECT_TRUE(process_gone(pid));
  EXPECT_FALSE(launcher::is_running(manager.launcher(), "sample"));
  EXPECT_FALSE(manager.is_installed("sample"));
  EXPECT_FALSE(fs::exists(dir));
  // The last uninstall leaves a registry with an empty list, not a missing file.
  EXPECT_EQ(read_file(registry_file), "{\n  \"services\": {}\n}");
}

TEST(ServiceManagerTest, CheckUpdatesOffersOnlyGreaterVersionsBySemverPrecedence) {
  LocalAppData local;
  ServiceManager manager;
  // Only the first element spells out std::pair: the list's type is deduced from it and the bare
  // braces convert to it.
  for (auto [id, version] : {std::pair{"a", "1.9.0"},
                             {"b", "1.0.0"},
                             {"c", "1.0.0"},
                             {"d", "2.0.0"},
                             {"e", "1.0.0-rc1"},
                             {"f", "1.0"}}) {
    // A manifest alone is enough here, as versions are compared and nothing is launched.
    ZipWriter zip;
    zip.add("service.manifest.json", manifest_json(id, version));
    ASSERT_TRUE(manager.install_package(zip.finish()).ok());
  }
  platform::log::Capture capture;
  std::vector<CatalogueVersion> catalogue = {
      {"a", "1.10.0"},     // numbers, not texts: an update
      {"a", "1.9.0+b"},    // build metadata only: equal
      {"b", "1.0.0-rc1"},  // a pre-release of the installed release: older, never offered
      {"c", "1.0.0"},      // equal
      {"d", "1.9.9"},      // older
      {"e", "1.0.0"},      // the release of the installed pre-release: an update
      {"b", "latest"},     // does not parse: never offered
      {"f", "2.0.0"},      // the installed version does not parse: nothing to compare with
      {"zz", "9.9.9"},     // not installed
      {"a", "1.9.2"},      // the same id again gives a second record
  };
  // Results follow the catalogue's order, not the ids'. Both records for "a" start from the
  // installed 1.9.0: the 1.10.0 offered first does not hide 1.9.2.
  std::vector<ServiceUpdate> expected = {
      {"a", "1.9.0", "1.10.0"}, {"e", "1.0.0-rc1", "1.0.0"}, {"a", "1.9.0", "1.9.2"}};
  EXPECT_EQ(manager.check_updates(catalogue), expected);
  std::vector<std::string> info;
  for (const auto& line : capture.lines()) {
    if (line.level == platform::log::Level::Info) info.push_back(line.message);
  }
  // An unreadable version is reported from either side: "latest" is the catalogue's for b, "1.0"
  // the installed one for f. Equal, older and not installed entries leave no Info line.
  EXPECT_EQ(info, (std::vector<std::string>{
                      "Version illisible, aucune mise à jour proposée pour b: latest",
                      "Version illisible, aucune mise à jour proposée pour f: 1.0"}));
  EXPECT_TRUE(manager.check_updates({}).empty());
}

TEST(ServiceManagerTest, ErrorsOfTheManagerOperations) {
  LocalAppData local;
  ServiceManager manager;
  auto launch = manager.launch_service("ghost", "p");
  ASSERT_FALSE(launch.ok());
  EXPECT_EQ(launch.error(), "Service 'ghost' non installé");
  auto uninstall = manager.uninstall_service("ghost");
  ASSERT_FALSE(uninstall.ok());
  EXPECT_EQ(uninstall.error(), "Service 'ghost' non trouvé dans le registre");
  auto bad = manager.install_package("not a zip");
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().starts_with("Package .vsp invalide (pas une archive ZIP) : "));

  // The registry cannot be saved: the error, and the installation is undone.
  fs::create_directories(local.services() / "registry.json");
  ZipWriter zip;
  zip.add("service.manifest.json", manifest_json("notes"));
  auto installed = manager.install_package(zip.finish());
  ASSERT_FALSE(installed.ok());
  // The folder standing at the registry's path gives the system's EISDIR text at the end of the
  // message.
  EXPECT_EQ(installed.error(), "Écriture du registre échouée: Is a directory");
  // The undo must reach both the manager's memory and the disk.
  EXPECT_FALSE(manager.is_installed("notes"));
  EXPECT_FALSE(fs::exists(local.services() / "notes"));
}

// Both cases run on the same manager and folder, so anything the first failed update leaves behind
// also shows in the second.
TEST(ServiceManagerTest, AFailedUpdateLeavesTheInstalledVersionAndTheRegistry) {
  LocalAppData local;
  ServiceManager manager;
  ZipWriter v1;
  v1.add("service.manifest.json", manifest_json("notes", "1.0.0"));
  v1.add("bin/notes.exe", "binary 1");
  ASSERT_TRUE(manager.install_package(v1.finish()).ok());
  write_file(local.services() / "notes/data/user.db", "user data");
  const fs::path registry_file = local.services() / "registry.json";
  // Taken after the first install, to compare byte for byte after each failed update.
  const std::string registry_before = read_file(registry_file);
  const std::string manifest_before = read_file(local.services() / "notes/service.manifest.json");

  // Gives the entry a stated checksum that does not fit its contents.
  EntryOptions bad_crc;
  bad_crc.crc = 0x12345678;
  struct Case {
    const char* name;
    bool block_registry;  // the registry file cannot be replaced
    bool damaged_entry;
  } cases[] = {{"damaged entry", false, true}, {"registry save fails", true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ZipWriter v2;
    v2.add("service.manifest.json", manifest_json("notes", "2.0.0"));
    v2.add("bin/notes.exe", "binary 2");
    v2.add("bin/helper", "new file");
    v2.add("data/user.db", "packaged data");
    // Added last, after good entries, so the failure can come once other files are already
    // unpacked.
    if (c.damaged_entry) v2.add("zz.txt", "damaged", bad_crc);
    // A folder in place of the file makes the save fail, whatever the user's rights.
    if (c.block_registry) {
      // Moved aside, not deleted, so the same bytes come back for the comparison below.
      fs::rename(registry_file, local.services() / "registry.keep");
      fs::create_directories(registry_file);
    }
    auto updated = manager.install_package(v2.finish());
    // Put back before the assertions, because a failed ASSERT leaves the test at once. fs::remove
    // takes away only an empty folder, so nothing may have been written in it.
    if (c.block_registry) {
      fs::remove(registry_file);
      fs::rename(local.services() / "registry.keep", registry_file);
    }
    ASSERT_FALSE(updated.ok());
    EXPECT_EQ(read_file(local.services() / "notes/bin/notes.exe"), "binary 1");
    // The first version had no such file: undoing means removing what was added as well as
    // restoring what was replaced.
    EXPECT_FALSE(fs::exists(local.services() / "notes/bin/helper"));
    EXPECT_EQ(read_file(local.services() / "notes/data/user.db"), "user data");
    EXPECT_EQ(read_file(local.services() / "notes/service.manifest.json"), manifest_before);
    EXPECT_EQ(read_file(registry_file), registry_before);
    auto services = manager.installed_services();
    ASSERT_EQ(services.size(), 1u);
    EXPECT_EQ(services[0].manifest.version, "1.0.0");
    // Nothing of the installer's own is left behind but the first version's fingerprint, which
    // lists the folder put back as it was.
    for (const auto& item : fs::recursive_directory_iterator(local.services() / "notes")) {
      if (item.path() == local.services() / "notes" / install_fingerprint::kFileName) continue;
      EXPECT_FALSE(item.path().filename().string().starts_with(".vsp-")) << item.path();
    }
    // The user.db written after the install does not count as a change to the installed folder.
    EXPECT_EQ(install_fingerprint::check(local.services() / "notes"),
              install_fingerprint::State::Unchanged);
  }
}

// A folder without a manifest is no service: the scan passes it over without a log line or a save.
TEST(ServiceManagerTest, CreationWithNothingNewWritesNoFile) {
  LocalAppData local;
  fs::create_directories(local.services() / "empty-folder");
  platform::log::Capture capture;
  ServiceManager manager;
  EXPECT_TRUE(manager.installed_services().empty());
  EXPECT_FALSE(fs::exists(local.services() / "registry.json"));
  EXPECT_TRUE(capture.lines().empty());
}

TEST(ServiceManagerTest, LaunchEdgeCases) {
  CleanServiceEnvironment clean;
  LocalAppData local;
  ServiceManager manager;
  ZipWriter zip;
  zip.add("service.manifest.json", manifest_json("quick", "1", ", \"binary_name\": \"run\""));
  zip.add("bin/run", "#!/bin/sh\nexit 0\n");
  ASSERT_TRUE(manager.install_package(zip.finish()).ok());
  ZipWriter missing;
  missing.add("service.manifest.json", manifest_json("missing"));
  ASSERT_TRUE(manager.install_package(missing.finish()).ok());
  ZipWriter plain;
  plain.add("service.manifest.json", manifest_json("plain", "1", ", \"binary_name\": \"run\""));
  ASSERT_TRUE(manager.install_package(plain.finish()).ok());
  fs::path plain_binary = local.services() / "plain/bin/run";
  write_file(plain_binary, "not executable");
  // With no execute bit for anyone, starting it fails even for root.
  fs::permissions(plain_binary, fs::perms::owner_read | fs::perms::owner_write);
  // As if installed so: the folder is what its fingerprint lists.
  ASSERT_TRUE(install_fingerprint::record(local.services() / "plain").ok());

  // Missing executable: refused before the data folder is made.
  fs::remove_all(local.services() / "missing/data");
  auto gone = manager.launch_service("missing", "");
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error(),
            "Binaire introuvable : " + (local.services() / "missing/bin/missing.exe").string());
  EXPECT_FALSE(fs::exists(local.services() / "missing/data"));

  // The file exists, so the launch gets past the missing-binary check and the refusal comes from
  // the system, with EACCES's text.
  auto refused = manager.launch_service("plain", "");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Échec du lancement de 'plain': Permission denied");
  EXPECT_FALSE(launcher::is_running(manager.launcher(), "plain"));

  // A data folder that cannot be made only warns; a service that ends by itself still counts
  // as running until it is stopped.
  fs::remove_all(local.services() / "quick/data");
  write_file(local.services() / "quick/data", "a file in the way");
  platform::log::Capture capture;
  ASSERT_TRUE(manager.launch_service("quick", "").ok());
  bool warned = false;
  for (const auto& l : capture.lines()) {
    warned |= l.level == platform::log::Level::Warn &&
              l.message.starts_with("Impossible de créer le répertoire de données: ");
  }
  EXPECT_TRUE(warned);
  pid_t pid = launched_pid(capture, "quick");
  ASSERT_GT(pid, 0);
  // The launcher does not reap its children, so the ended service stays a zombie, which still
  // answers kill(0): its state in /proc tells that it ended.
  ASSERT_TRUE(wait_until([pid] {
    // The state letter follows the program name in brackets, as in "12 (run) Z 1", so the closing
    // bracket keeps a Z in the name from matching.
    return read_file("/proc/" + std::to_string(pid) + "/stat").find(") Z ") != std::string::npos;
  })) << "the service never ended by itself";
  EXPECT_TRUE(launcher::is_running(manager.launcher(), "quick"));
  auto relaunch = manager.launch_service("quick", "");
  ASSERT_FALSE(relaunch.ok());
  EXPECT_EQ(relaunch.error(), "Service 'quick' déjà en cours d'exécution");
  // Stopping a service that already ended succeeds and reaps the zombie, which is why the pid is
  // gone afterwards.
  EXPECT_TRUE(launcher::stop(manager.launcher(), "quick").ok());
  EXPECT_TRUE(process_gone(pid));
}

// The unit is the largest that leaves at least 1, and trailing zeros are dropped: 2,000,500 ns is
// 2.0005 ms, while 999 ns stays in ns. No digit is rounded away, as 1.000000001s shows.
TEST(LauncherTest, ElapsedTimeTexts) {
  using std::chrono::nanoseconds;
  struct Case {
    std::int64_t ns;
    const char* text;
  } cases[] = {
      {1'500'000'000, "1.5s"},
      {120'000'000'000, "120s"},
      {2'000'500, "2.0005ms"},
      {0, "0ns"},
      {7'000, "7µs"},
      {850'250'000, "850.25ms"},
      {3'000'000'000, "3s"},
      {12'500'000'000, "12.5s"},
      {1, "1ns"},
      {999, "999ns"},
      {1'000'000'001, "1.000000001s"},
      {1'234, "1.234µs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(launcher::format_elapsed(nanoseconds(c.ns)), c.text);
  }
}

// The default address stands in for a variable that is unset or not UTF-8 (the byte 0xff never
// occurs in UTF-8). An empty value is a value and comes back empty.
TEST(LauncherTest, ServiceAddressFromTheEnvironment) {
  struct Case {
    const char* name;
    std::optional<std::string> value;
    const char* address;
  } cases[] = {
      {"unset", std::nullopt, "127.0.0.1:50051"},
      {"not UTF-8", "\xff:1", "127.0.0.1:50051"},
      {"empty", "", ""},
      {"another address", "10.0.0.2:7000", "10.0.0.2:7000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Lives for one turn of the loop, so no case sees the value of the one before.
    ScopedEnv env("AMBERLODE_LISTEN_ADDR", c.value);
    EXPECT_EQ(launcher::service_address(), c.address);
  }
}

}  // namespace
}  // namespace central::test
