// A service's whole life through the real launcher and the sample service: a stop or an
// uninstall ends every process it made, a stubborn one after the grace period, and a new
// service manager (a restarted hub) finds a service still running from its run record.
#include "service_manager/service_manager.h"

#include "service_processes.h"
#include "test_support.h"

#include <platform/log.h>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>

namespace central::test {
namespace {

using service_manager::ServiceManager;
namespace launcher = service_manager::launcher;
namespace run_record = service_manager::run_record;

constexpr std::size_t kTreeProcesses = 54;  // itself, 50 children, 2 under setsid, the orphan

// A sample service installed as "arbre" in a fresh LOCALAPPDATA, in the given lifetime mode.
struct Installed {
  explicit Installed(const char* mode) {
    EXPECT_TRUE(ServiceManager().install_package(sample_package("arbre")).ok());
    // The service's environment is the hub's to choose: the mode goes through its data folder.
    fs::create_directories(data());
    write_file(data() / "lifetime.conf", mode);
  }
  fs::path dir() const { return local.services() / "arbre"; }
  fs::path data() const { return dir() / "data"; }

  LocalAppData local;
  ServiceLeftovers leftovers{data()};
};

// The service's processes, once none of them is left (or the time is up).
std::vector<pid_t> left_after_end(const fs::path& data) {
  // A process sent SIGKILL may still be on its way out for a moment.
  wait_until([&] { return service_processes(data).empty(); }, std::chrono::seconds(5));
  return service_processes(data);
}

// Needs the services' own PID namespace: the setsid grandchild leaves the service's group.
TEST(ServiceLifetimeTest, StopAndUninstallEndEveryProcessOfTheService) {
  for (bool uninstall : {false, true}) {
    SCOPED_TRACE(uninstall ? "uninstall" : "stop");
    Installed service("tree");
    ServiceManager manager;
    ASSERT_TRUE(manager.launch_service("arbre", "").ok());
    ASSERT_TRUE(wait_for_file(service.data() / "environment.txt"));
    EXPECT_EQ(service_processes(service.data()).size(), kTreeProcesses)
        << read_file(service.data() / "lifetime.txt");

    if (uninstall) {
      ASSERT_TRUE(manager.uninstall_service("arbre").ok());
      EXPECT_FALSE(fs::exists(service.dir()));
    } else {
      ASSERT_TRUE(launcher::stop(manager.launcher(), "arbre").ok());
    }
    EXPECT_FALSE(launcher::is_running(manager.launcher(), "arbre"));
    EXPECT_EQ(left_after_end(service.data()), std::vector<pid_t>{});
  }
}

TEST(ServiceLifetimeTest, AServiceThatIgnoresSigtermIsKilledAfterTheGracePeriod) {
  Installed service("stubborn");
  ServiceManager manager;
  ASSERT_TRUE(manager.launch_service("arbre", "").ok());
  ASSERT_TRUE(wait_for_file(service.data() / "environment.txt"));
  ASSERT_EQ(service_processes(service.data()).size(), 1u);

  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(launcher::stop(manager.launcher(), "arbre").ok());
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(2900));
  EXPECT_LT(took, std::chrono::seconds(30));
  EXPECT_EQ(service_processes(service.data()), std::vector<pid_t>{});
}

// The hub ended: its handles closed, its running map gone, the service's process going on.
pid_t launch_and_forget(const char* id) {
  ServiceManager first;
  EXPECT_TRUE(first.launch_service(id, "").ok());
  auto record = run_record::read(first.installed_services().front().install_dir);
  EXPECT_TRUE(record);
  return record ? record->pid : -1;
}

TEST(ServiceLifetimeTest, ARestartedHubKnowsTheServiceStillRunsAndEndsIt) {
  for (bool uninstall : {false, true}) {
    SCOPED_TRACE(uninstall ? "uninstall" : "stop");
    Installed service("");
    const pid_t pid = launch_and_forget("arbre");
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(wait_for_file(service.data() / "environment.txt"));
    struct stat st;
    ASSERT_EQ(::stat(run_record::file_in(service.dir()).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(run_record::read(service.dir()), run_record::of_process(pid));

    platform::log::Capture capture;
    ServiceManager restarted;
    EXPECT_TRUE(capture.contains(
        "Service 'arbre' toujours en cours d'exécution (PID: " + std::to_string(pid) + ")"));
    EXPECT_TRUE(launcher::is_running(restarted.launcher(), "arbre"));
    auto again = restarted.launch_service("arbre", "");
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error(), "Service 'arbre' déjà en cours d'exécution");
    EXPECT_EQ(service_processes(service.data()), std::vector<pid_t>{pid});

    if (uninstall) {
      ASSERT_TRUE(restarted.uninstall_service("arbre").ok());
      EXPECT_FALSE(fs::exists(service.dir()));
    } else {
      ASSERT_TRUE(launcher::stop(restarted.launcher(), "arbre").ok());
      EXPECT_FALSE(fs::exists(run_record::file_in(service.dir())));
    }
    EXPECT_FALSE(launcher::is_running(restarted.launcher(), "arbre"));
    EXPECT_EQ(service_processes(service.data()), std::vector<pid_t>{});
    // This test process started it: its zombie is ours to reap.
    EXPECT_EQ(::waitpid(pid, nullptr, 0), pid);
  }
}

TEST(ServiceLifetimeTest, ARecordThatNamesNoRunningServiceIsDroppedAndNothingIsSignalled) {
  // A process that is not the service: alive through every case, whatever its record says.
  platform::process::SpawnOptions options;
  options.program = "/bin/sleep";
  options.args = {"60"};
  auto bystander = platform::process::spawn(options);
  ASSERT_TRUE(bystander.ok());
  auto alive = run_record::of_process(bystander->pid());
  ASSERT_TRUE(alive);

  platform::process::SpawnOptions gone_options;
  gone_options.program = "/bin/true";
  auto gone = platform::process::spawn(gone_options);
  ASSERT_TRUE(gone.ok());
  auto gone_record = run_record::of_process(gone->pid());
  ASSERT_TRUE(gone_record);
  ASSERT_TRUE(gone->wait().ok());

  struct Case {
    const char* name;
    std::optional<std::string> record;  // none: no record file
  };
  const Case cases[] = {
      {"process gone", run_record::to_json(*gone_record)},
      {"pid alive with another start time",
       run_record::to_json({alive->pid, alive->start_time + 1})},
      {"not a record", "{\"pid\": " + std::to_string(alive->pid) + "}"},
      {"no record", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Installed service("");
    if (c.record) write_file(run_record::file_in(service.dir()), *c.record);
    // The service's own program, started by someone else than a hub.
    platform::process::SpawnOptions outside;
    outside.program = service.dir() / "bin" / "sample-service";
    outside.env = {{"VELMORA_DATA_DIR", service.data().string()}};
    auto copy = platform::process::spawn(outside);
    ASSERT_TRUE(copy.ok());
    ASSERT_TRUE(wait_for_file(service.data() / "environment.txt"));

    ServiceManager restarted;
    EXPECT_FALSE(launcher::is_running(restarted.launcher(), "arbre"));
    EXPECT_FALSE(fs::exists(run_record::file_in(service.dir())));
    auto stop = launcher::stop(restarted.launcher(), "arbre");
    ASSERT_FALSE(stop.ok());
    EXPECT_EQ(stop.error(), "Service 'arbre' non en cours d'exécution");
    ASSERT_TRUE(restarted.uninstall_service("arbre").ok());
    EXPECT_TRUE(bystander->is_running());
    EXPECT_TRUE(copy->is_running());
    copy->kill();
  }
  bystander->kill();
}

}  // namespace
}  // namespace central::test
