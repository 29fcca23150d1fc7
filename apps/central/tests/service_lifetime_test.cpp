// A service's whole life through the real launcher and the sample service: a stop or an
// uninstall ends every process it made, a stubborn one after the grace period, and a new
// service manager (a restarted hub) finds a service still running from its run record.
#include "service_manager/service_manager.h"

#include "service_manager/termination.h"
#include "service_processes.h"
#include "test_support.h"

#include <platform/log.h>

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <functional>

namespace central::test {
namespace {

using service_manager::ServiceManager;
namespace launcher = service_manager::launcher;
namespace run_record = service_manager::run_record;
namespace termination = service_manager::termination;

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
  fs::path program() const { return dir() / "bin" / "sample-service"; }
  // Its program started by someone else than a hub: no namespace, no record.
  auto start_outside_hub() const {
    platform::process::SpawnOptions outside;
    outside.program = program();
    outside.env = {{"VELMORA_DATA_DIR", data().string()}};
    return platform::process::spawn(outside);
  }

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

// The WARN lines among the captured ones.
std::vector<std::string> warnings(const platform::log::Capture& capture) {
  std::vector<std::string> out;
  for (const auto& line : capture.lines()) {
    if (line.level == platform::log::Level::Warn) out.push_back(line.message);
  }
  return out;
}

// A service whose program is a Python script: its first process runs the interpreter. It ends
// on SIGTERM and starts three children that wait.
constexpr char kScriptProgram[] = R"(#!/usr/bin/python3
import os, signal, sys, time
signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
for _ in range(3):
    if os.fork() == 0:
        while True:
            time.sleep(60)
with open(os.path.join(os.environ["VELMORA_DATA_DIR"], "environment.txt"), "w") as out:
    out.write("ok\n")
while True:
    time.sleep(60)
)";

std::string script_package(const std::string& id) {
  ZipWriter zip;
  zip.add("service.manifest.json", manifest_json(id, "1.0.0", ", \"binary_name\": \"service.py\""));
  zip.add("bin/service.py", kScriptProgram);
  return zip.finish();
}

// What its first process runs is no proof either way: the namespaces the hub made are.
TEST(ServiceLifetimeTest, ARestartedHubTakesBackAServiceWhateverItsFirstProcessRuns) {
  struct Case {
    const char* name;
    std::string package;
    const char* mode;  // the sample service's lifetime.conf
    std::size_t processes;
  };
  const Case cases[] = {
      {"a Python script", script_package("arbre"), "", 4},
      {"a program that runs /bin/sleep in its place", sample_package("arbre"), "exec", 2},
  };
  for (const Case& c : cases) {
    for (bool uninstall : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (uninstall ? ", uninstall" : ", stop"));
      LocalAppData local;
      const fs::path dir = local.services() / "arbre";
      ServiceLeftovers leftovers{dir / "data"};
      ASSERT_TRUE(ServiceManager().install_package(c.package).ok());
      write_file(dir / "data" / "lifetime.conf", c.mode);
      const pid_t pid = launch_and_forget("arbre");
      ASSERT_GT(pid, 0);
      ASSERT_TRUE(wait_for_file(dir / "data" / "environment.txt"));
      ASSERT_TRUE(wait_until([&] { return service_processes(dir / "data").size() == c.processes; }))
          << service_processes(dir / "data").size();
      const auto first_copy = service_processes(dir / "data");

      platform::log::Capture capture;
      ServiceManager restarted;
      EXPECT_EQ(warnings(capture), std::vector<std::string>{});
      EXPECT_TRUE(launcher::is_running(restarted.launcher(), "arbre"));
      auto again = restarted.launch_service("arbre", "");
      ASSERT_FALSE(again.ok());
      EXPECT_EQ(again.error(), "Service 'arbre' déjà en cours d'exécution");
      EXPECT_EQ(service_processes(dir / "data"), first_copy);

      if (uninstall) {
        ASSERT_TRUE(restarted.uninstall_service("arbre").ok());
        EXPECT_FALSE(fs::exists(dir));
      } else {
        ASSERT_TRUE(launcher::stop(restarted.launcher(), "arbre").ok());
      }
      EXPECT_FALSE(launcher::is_running(restarted.launcher(), "arbre"));
      EXPECT_EQ(left_after_end(dir / "data"), std::vector<pid_t>{});
      EXPECT_EQ(::waitpid(pid, nullptr, 0), pid);
    }
  }
}

// Records that a service could have forged (its folder once reached through a link) or that an
// older hub wrote: none is taken for the service, so "Arrêter" never reaches what they name.
// The service folders live outside /tmp, as an installed hub's do.
TEST(ServiceLifetimeTest, ARecordThatNamesNoRunningServiceIsDroppedAndNothingIsSignalled) {
  ScopedEnv temp_root{"TMPDIR", "/var/tmp"};
  // A process that is not the service: alive through every case, whatever its record says.
  platform::process::SpawnOptions options;
  options.program = "/bin/sleep";
  options.args = {"60"};
  auto bystander = platform::process::spawn(options);
  ASSERT_TRUE(bystander.ok());
  auto alive = run_record::of_process(bystander->pid());
  ASSERT_TRUE(alive);
  ASSERT_NE(alive->pid_namespace, 0u);

  // Another program in PID and user namespaces of its own, as a service's first process is.
  platform::process::SpawnOptions namespaced_options = options;
  namespaced_options.namespaces = CLONE_NEWUSER | CLONE_NEWPID;
  auto namespaced = platform::process::spawn(namespaced_options);
  ASSERT_TRUE(namespaced.ok());
  auto namespaced_record = run_record::of_process(namespaced->pid());
  ASSERT_TRUE(namespaced_record);
  ASSERT_NE(namespaced_record->pid_namespace, alive->pid_namespace);
  ASSERT_NE(namespaced_record->user_namespace, 0u);
  ASSERT_NE(namespaced_record->user_namespace, alive->user_namespace);

  platform::process::SpawnOptions gone_options;
  gone_options.program = "/bin/true";
  auto gone = platform::process::spawn(gone_options);
  ASSERT_TRUE(gone.ok());
  auto gone_record = run_record::of_process(gone->pid());
  ASSERT_TRUE(gone_record);
  ASSERT_TRUE(gone->wait().ok());

  // What the forger writes, given the copy of the service's program started outside a hub.
  using Forge = std::function<std::optional<std::string>(pid_t copy)>;
  const auto fixed = [](std::optional<std::string> text) -> Forge {
    return [text](pid_t) { return text; };
  };
  struct Case {
    const char* name;
    Forge record;                     // none: no record file
    std::optional<pid_t> warned_pid;  // the pid of the WARN line, when there is one
    bool warned_copy = false;         // a WARN line for the copy's pid
    bool program_as_link = false;     // the installed program replaced by a link to the named one
  };
  const Case cases[] = {
      {"process gone", fixed(run_record::to_json(*gone_record)), std::nullopt},
      {"pid alive with another start time",
       fixed(run_record::to_json({alive->pid, alive->start_time + 1, alive->pid_namespace})),
       std::nullopt},
      {"not a record", fixed("{\"pid\": " + std::to_string(alive->pid) + "}"), std::nullopt},
      {"no record", fixed(std::nullopt), std::nullopt},
      {"another program of the person's, named whole", fixed(run_record::to_json(*alive)),
       alive->pid},
      {"an older record, without a namespace, naming a live program",
       fixed(run_record::to_json({alive->pid, alive->start_time})), alive->pid},
      {"an older record naming another program in a namespace of its own",
       fixed(run_record::to_json({namespaced_record->pid, namespaced_record->start_time,
                                  namespaced_record->pid_namespace})),
       namespaced_record->pid},
      {"another program's namespaces, one of them not the named process's",
       fixed(run_record::to_json({namespaced_record->pid, namespaced_record->start_time,
                                  namespaced_record->pid_namespace, alive->user_namespace,
                                  alive->namespace_device})),
       namespaced_record->pid},
      {"a process of the person's, in its namespaces",
       fixed(run_record::to_json({alive->pid, alive->start_time, alive->pid_namespace,
                                  namespaced_record->user_namespace,
                                  namespaced_record->namespace_device})),
       alive->pid},
      {"a reused pid in namespaces of its own",
       fixed(
           run_record::to_json({namespaced_record->pid, namespaced_record->start_time + 1,
                                namespaced_record->pid_namespace, namespaced_record->user_namespace,
                                namespaced_record->namespace_device})),
       std::nullopt},
      {"a namespace that is not the named process's",
       fixed(
           run_record::to_json({alive->pid, alive->start_time, namespaced_record->pid_namespace})),
       alive->pid},
      {"the service's own program started outside a hub",
       [](pid_t copy) { return run_record::to_json(run_record::of_process(copy).value()); },
       std::nullopt, true},
      {"an older record naming another program in a namespace of its own, the installed program a "
       "link to it",
       fixed(run_record::to_json({namespaced_record->pid, namespaced_record->start_time,
                                  namespaced_record->pid_namespace})),
       namespaced_record->pid, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Installed service("");
    auto copy = service.start_outside_hub();
    ASSERT_TRUE(copy.ok());
    ASSERT_TRUE(wait_for_file(service.data() / "environment.txt"));
    if (auto text = c.record(copy->pid())) write_file(run_record::file_in(service.dir()), *text);
    if (c.program_as_link) {
      const fs::path program = service.program();
      fs::remove(program);
      fs::create_symlink(fs::read_symlink("/proc/" + std::to_string(namespaced->pid()) + "/exe"),
                         program);
    }

    platform::log::Capture capture;
    ServiceManager restarted;
    std::vector<std::string> expected_warnings;
    if (c.warned_pid || c.warned_copy) {
      expected_warnings.push_back("Enregistrement d'exécution du service 'arbre' ignoré : le PID " +
                                  std::to_string(c.warned_copy ? copy->pid() : *c.warned_pid) +
                                  " n'est pas le sien");
    }
    EXPECT_EQ(warnings(capture), expected_warnings);
    EXPECT_FALSE(launcher::is_running(restarted.launcher(), "arbre"));
    EXPECT_FALSE(fs::exists(run_record::file_in(service.dir())));
    auto stop = launcher::stop(restarted.launcher(), "arbre");
    ASSERT_FALSE(stop.ok());
    EXPECT_EQ(stop.error(), "Service 'arbre' non en cours d'exécution");
    ASSERT_TRUE(restarted.uninstall_service("arbre").ok());
    EXPECT_TRUE(bystander->is_running());
    EXPECT_TRUE(namespaced->is_running());
    EXPECT_TRUE(copy->is_running());
    copy->kill();
  }
  {
    SCOPED_TRACE("the service's own program outside a namespace the hub made");
    Installed service("");
    auto copy = service.start_outside_hub();
    ASSERT_TRUE(copy.ok());
    auto record = run_record::of_process(copy->pid());
    ASSERT_TRUE(record);
    EXPECT_FALSE(run_record::is_service(*record, service.dir(), service.program()));
    // Ending it by its record, as "Arrêter" does for a service found at start-up, signals
    // nothing: the check comes again right before the signal.
    termination::end_recorded(*record, service.dir(), service.program(),
                              std::chrono::milliseconds(100));
    termination::end_recorded(*alive, service.dir(), service.program(),
                              std::chrono::milliseconds(100));
    EXPECT_TRUE(copy->is_running());
    EXPECT_TRUE(bystander->is_running());
    copy->kill();
  }
  namespaced->kill();
  bystander->kill();
}

}  // namespace
}  // namespace central::test
