// The install folder is the one the installer left: every change to it that the fingerprint
// must see (a file added, removed, patched, replaced, its mode changed, a folder or link added),
// what it must not see (the data folder, the hub's own ".vsp-" files), and a launch through the
// real service manager refused for a changed folder (or one that lost its fingerprint) and going
// ahead for an unchanged one or one installed before fingerprints were kept. The service folders
// live outside /tmp, as an installed hub's do.
#include "service_manager/install_fingerprint.h"

#include "service_manager/run_record.h"
#include "service_manager/service_manager.h"
#include "service_processes.h"
#include "test_support.h"

#include <platform/log.h>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>

namespace central::test {
namespace {

using service_manager::ServiceManager;
namespace install_fingerprint = service_manager::install_fingerprint;
namespace launcher = service_manager::launcher;
using State = install_fingerprint::State;

// The sample service installed as "empreinte" in a fresh LOCALAPPDATA below /var/tmp.
struct Installed {
  Installed() { EXPECT_TRUE(ServiceManager().install_package(sample_package("empreinte")).ok()); }
  fs::path dir() const { return local.services() / "empreinte"; }
  fs::path binary() const { return dir() / "bin" / "sample-service"; }

  ScopedEnv temp_root{"TMPDIR", "/var/tmp"};
  LocalAppData local;
  ServiceLeftovers leftovers{dir() / "data"};
};

std::string sample_bytes() { return read_file(SAMPLE_SERVICE_PATH); }

TEST(InstallFingerprintTest, EveryChangeOfTheInstallFolderButItsDataIsSeen) {
  struct Case {
    const char* name;
    std::function<void(const Installed&)> change;
    State expected;
  };
  const Case cases[] = {
      {"nothing changed", [](const Installed&) {}, State::Unchanged},
      {"a file added in bin/",
       [](const Installed& s) { write_file(s.dir() / "bin" / "helper", "x"); }, State::Changed},
      {"the program patched in place, its size and times put back",
       [](const Installed& s) {
         struct stat before;
         ::stat(s.binary().c_str(), &before);
         std::string bytes = sample_bytes();
         bytes[bytes.size() / 2] ^= 0x55;
         std::fstream(s.binary(), std::ios::in | std::ios::out | std::ios::binary) << bytes;
         const timespec times[2] = {before.st_atim, before.st_mtim};
         ::utimensat(AT_FDCWD, s.binary().c_str(), times, 0);
       },
       State::Changed},
      {"the program replaced by a copy of itself",
       [](const Installed& s) {
         write_file(s.dir() / "bin" / "copy", sample_bytes());
         fs::permissions(s.dir() / "bin" / "copy", fs::perms::owner_all);
         fs::rename(s.dir() / "bin" / "copy", s.binary());
       },
       State::Changed},
      {"the manifest removed",
       [](const Installed& s) { fs::remove(s.dir() / "service.manifest.json"); }, State::Changed},
      {"the program's mode changed",
       [](const Installed& s) { fs::permissions(s.binary(), fs::perms::owner_all); },
       State::Changed},
      {"an empty folder added",
       [](const Installed& s) { fs::create_directory(s.dir() / "bin" / "more"); }, State::Changed},
      {"a link added beside the program",
       [](const Installed& s) { fs::create_symlink("/bin/sh", s.dir() / "bin" / "sh"); },
       State::Changed},
      {"a file added at the top with a name like the installer's but another case",
       [](const Installed& s) { write_file(s.dir() / ".VSP-run", "x"); }, State::Changed},
      {"the data folder written, its tmp replaced by a link",
       [](const Installed& s) {
         write_file(s.dir() / "data" / "notes.db", "rows");
         fs::remove_all(s.dir() / "data" / "tmp");
         fs::create_symlink("../..", s.dir() / "data" / "tmp");
       },
       State::Unchanged},
      {"a run record beside it",
       [](const Installed& s) {
         ASSERT_TRUE(service_manager::run_record::write(s.dir(), {42, 1}));
       },
       State::Unchanged},
      {"the fingerprint replaced by a link to a copy of itself",
       [](const Installed& s) {
         const fs::path kept = s.dir() / install_fingerprint::kFileName;
         fs::copy_file(kept, s.dir() / "data" / "copy");
         fs::remove(kept);
         fs::create_symlink(s.dir() / "data" / "copy", kept);
       },
       State::Changed},
      {"the fingerprint removed",
       [](const Installed& s) { fs::remove(s.dir() / install_fingerprint::kFileName); },
       State::Missing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Installed service;
    ASSERT_EQ(install_fingerprint::check(service.dir()), State::Unchanged);
    c.change(service);
    EXPECT_EQ(install_fingerprint::check(service.dir()), c.expected);
  }
}

// A folder of many files is looked at by several threads: the same changes are seen there.
TEST(InstallFingerprintTest, AFolderOfManyFilesIsCheckedWhole) {
  Installed service;
  for (int i = 0; i < 600; ++i) {
    write_file(service.dir() / "share" / std::to_string(i % 7) / ("file" + std::to_string(i)), "x");
  }
  ASSERT_TRUE(install_fingerprint::record(service.dir()).ok());
  EXPECT_EQ(install_fingerprint::check(service.dir()), State::Unchanged);
  const fs::path last = service.dir() / "share" / "4" / "file599";
  fs::permissions(last, fs::perms::owner_all);
  EXPECT_EQ(install_fingerprint::check(service.dir()), State::Changed);
  ASSERT_TRUE(install_fingerprint::record(service.dir()).ok());
  fs::remove(service.dir() / "share" / "3" / "file3");
  EXPECT_EQ(install_fingerprint::check(service.dir()), State::Changed);
}

// The soft limit of open descriptors lowered for a test's duration, as a desktop session sets it.
class SoftFileLimit {
 public:
  explicit SoftFileLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = std::min(saved_.rlim_cur, soft);
    ok_ = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  }
  ~SoftFileLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  bool ok_ = false;
};

// A package of more folders than the hub may hold open at once (a bundled node_modules has
// thousands) under a desktop's usual soft limit of 1,024 descriptors: it installs, its
// fingerprint lists it all, and a launch finds it unchanged.
TEST(InstallFingerprintTest, AServiceOfMoreFoldersThanTheHubMayHoldOpenIsInstalledAndChecked) {
  constexpr int kFolders = 1100;
  ScopedEnv temp_root{"TMPDIR", "/var/tmp"};
  LocalAppData local;
  const fs::path dir = local.services() / "dossiers";
  ServiceLeftovers leftovers{dir / "data"};
  ZipWriter zip;
  zip.add("service.manifest.json",
          manifest_json("dossiers", "1.0.0", ", \"binary_name\": \"sample-service\""));
  EntryOptions binary;
  binary.unix_mode = 0100644;
  zip.add("bin/sample-service", read_file(SAMPLE_SERVICE_PATH), binary);
  for (int i = 0; i < kFolders; ++i) {
    zip.add("lib/m" + std::to_string(i / 100) + "/p" + std::to_string(i) + "/index.js", "x");
  }
  const std::string package = zip.finish();

  SoftFileLimit limit(1024);
  ASSERT_TRUE(limit.ok());
  ServiceManager manager;
  auto installed = manager.install_package(package);
  ASSERT_TRUE(installed.ok()) << installed.error();
  EXPECT_NE(read_file(dir / install_fingerprint::kFileName).find("lib/m10/p1099/index.js\n"),
            std::string::npos);
  EXPECT_EQ(install_fingerprint::check(dir), State::Unchanged);
  auto launched = manager.launch_service("dossiers", "");
  ASSERT_TRUE(launched.ok()) << launched.error();
  ASSERT_TRUE(wait_for_file(dir / "data" / "environment.txt"));
  ASSERT_TRUE(launcher::stop(manager.launcher(), "dossiers").ok());
  // A change deep down is still seen, a file's mode as well as a file gone.
  const fs::path deep = dir / "lib" / "m7" / "p777" / "index.js";
  fs::permissions(deep, fs::perms::owner_all);
  EXPECT_EQ(install_fingerprint::check(dir), State::Changed);
  ASSERT_TRUE(install_fingerprint::record(dir).ok());
  EXPECT_EQ(install_fingerprint::check(dir), State::Unchanged);
  fs::remove(deep);
  EXPECT_EQ(install_fingerprint::check(dir), State::Changed);
}

TEST(InstallFingerprintTest, WrittenPrivateByTheInstallerAndAgainByAnUpdate) {
  Installed service;
  const fs::path kept = service.dir() / install_fingerprint::kFileName;
  struct stat st;
  ASSERT_EQ(::lstat(kept.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string first = read_file(kept);
  EXPECT_NE(first.find("bin/sample-service\n"), std::string::npos) << first;
  EXPECT_EQ(first.find("data"), std::string::npos) << first;

  // An update over a folder with a file of its own: the new fingerprint lists it all.
  write_file(service.dir() / "bin" / "extra", "x");
  ASSERT_EQ(install_fingerprint::check(service.dir()), State::Changed);
  ASSERT_TRUE(ServiceManager().install_package(sample_package("empreinte")).ok());
  EXPECT_EQ(install_fingerprint::check(service.dir()), State::Unchanged);
  EXPECT_NE(read_file(kept).find("bin/extra\n"), std::string::npos);
}

// Warnings and errors among the captured lines.
std::vector<std::string> complaints(const platform::log::Capture& capture) {
  std::vector<std::string> out;
  for (const auto& line : capture.lines()) {
    if (line.level <= platform::log::Level::Warn) out.push_back(line.message);
  }
  return out;
}

TEST(InstallFingerprintTest, AChangedFolderIsNotLaunchedAnUnchangedOneIs) {
  {
    SCOPED_TRACE("a file added and the program changed");
    Installed service;
    write_file(service.dir() / "bin" / "payload", "#!/bin/sh\n");
    std::ofstream(service.binary(), std::ios::app | std::ios::binary) << "patched";
    ServiceManager manager;
    platform::log::Capture capture;
    auto launched = manager.launch_service("empreinte", "");
    ASSERT_FALSE(launched.ok());
    EXPECT_EQ(launched.error(),
              "Le service 'empreinte' a été modifié depuis son installation : réinstallez-le");
    // The page's caller logs the one ERROR line, from this text.
    EXPECT_EQ(complaints(capture), std::vector<std::string>{});
    EXPECT_FALSE(launcher::is_running(manager.launcher(), "empreinte"));
    EXPECT_EQ(service_processes(service.dir() / "data"), std::vector<pid_t>{});
    // Reinstalling makes it the signed service again.
    ASSERT_TRUE(manager.install_package(sample_package("empreinte")).ok());
    EXPECT_EQ(install_fingerprint::check(service.dir()), State::Unchanged);
  }
  {
    SCOPED_TRACE("installed with a fingerprint that it has lost");
    Installed service;
    fs::remove(service.dir() / install_fingerprint::kFileName);
    ServiceManager manager;
    auto launched = manager.launch_service("empreinte", "");
    ASSERT_FALSE(launched.ok());
    EXPECT_EQ(launched.error(),
              "Le service 'empreinte' a été modifié depuis son installation : réinstallez-le");
    EXPECT_EQ(install_fingerprint::check(service.dir()), State::Missing);
    EXPECT_EQ(service_processes(service.dir() / "data"), std::vector<pid_t>{});
  }
  for (bool fingerprinted : {true, false}) {
    SCOPED_TRACE(fingerprinted ? "unchanged" : "installed before fingerprints were kept");
    Installed service;
    if (!fingerprinted) {
      // As an older hub left it: no fingerprint, and an entry that does not say it had one.
      fs::remove(service.dir() / install_fingerprint::kFileName);
      auto registry = service_manager::registry::load();
      registry.services.at("empreinte").fingerprinted = false;
      ASSERT_TRUE(service_manager::registry::save(registry).ok());
    }
    ServiceManager manager;
    platform::log::Capture capture;
    auto launched = manager.launch_service("empreinte", "");
    ASSERT_TRUE(launched.ok()) << launched.error();
    EXPECT_TRUE(launcher::is_running(manager.launcher(), "empreinte"));
    EXPECT_EQ(
        capture.contains("Empreinte du dossier d'installation du service 'empreinte' enregistrée"),
        !fingerprinted);
    // From now on it is held to what it was at this launch.
    EXPECT_EQ(install_fingerprint::check(service.dir()), State::Unchanged);
    // Running its own code (its SIGTERM handler in place) before it is stopped.
    ASSERT_TRUE(wait_for_file(service.dir() / "data" / "environment.txt"));
    ASSERT_TRUE(launcher::stop(manager.launcher(), "empreinte").ok());
  }
}

}  // namespace
}  // namespace central::test
