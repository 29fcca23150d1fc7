// The hub's own database service, against the real amberlode-server: which holders are trusted
// (the started child, one found running outside every service), what a launch is given when a
// companion port is someone else's, and the watch that restarts an ended service, refusing
// launches that need a database meanwhile and stopping a service whose port is then taken.
#include "startup/amberlode_watch.h"

#include "service_manager/service_database.h"
#include "service_manager/service_manager.h"

#include "test_support.h"

#include <server_process.h>

#include <foreign_socket.h>
#include <platform/log.h>
#include <platform/process.h>
#include <platform/process_facts.h>
#include <platform/tcp_probe.h>

#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <thread>

namespace central::test {
namespace {

namespace database_trust = service_manager::database_trust;
namespace launcher = service_manager::launcher;
using amberlode::testing::at_offset;
using amberlode::testing::free_loopback_block;
using platform::test_support::listener_owned_by;
using namespace std::chrono_literals;

std::size_t count_with(const platform::log::Capture& capture, std::string_view text,
                       platform::log::Level level = platform::log::Level::Error) {
  std::size_t n = 0;
  for (const auto& l : capture.lines()) {
    if (l.level == level && l.message.find(text) != std::string::npos) ++n;
  }
  return n;
}

// Leaves the process in a session of its own under an allow-all system-call filter: a service's
// process as it would look after leaving its service's session. Async-signal-safe.
int filtered_in_own_session() {
  static sock_filter allow_all[] = {BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW)};
  static sock_fprog program = {1, allow_all};
  if (::setsid() < 0) return errno;
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
  if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0) != 0) return errno;
  return 0;
}

// amberlode-server at `address`, started by this test with `namespaces` (0: none) and `hook`.
platform::process::Child start_server(const std::string& address, const fs::path& data,
                                      int namespaces = 0, std::function<int()> hook = {}) {
  platform::process::SpawnOptions options;
  options.program = AMBERLODE_SERVER_PATH;
  options.env = {{"AMBERLODE_LISTEN_ADDR", address}, {"AMBERLODE_DATA_DIR", data.string()}};
  options.namespaces = namespaces;
  options.before_exec = std::move(hook);
  auto child = platform::process::spawn(options);
  EXPECT_TRUE(child.ok());
  EXPECT_TRUE(wait_until([&] { return platform::net::can_connect(address, 200ms); }));
  return child.ok() ? std::move(*child) : platform::process::Child();
}

TEST(DatabaseTrust, OnlyTheHubsOwnDatabaseServiceIsTrustedAtItsAddress) {
  TempDir dir;
  const database_trust::Expected expected{AMBERLODE_SERVER_PATH, {}};
  // The real service, started by hand: trusted as running, and as a started child.
  {
    const std::string address = free_loopback_block();
    platform::process::Child server = start_server(address, dir.path() / "a");
    auto running = database_trust::check_running(address, expected);
    ASSERT_TRUE(running.ok()) << running.error();
    EXPECT_EQ(running->pid, server.pid());
    EXPECT_TRUE(database_trust::check_started(server.pid(), address).ok());
    EXPECT_TRUE(database_trust::foreign_ports(*running, address).empty());
    // In one of its services' sessions it is theirs.
    auto in_session = database_trust::check_running(
        address, {AMBERLODE_SERVER_PATH, {*platform::proc::session_of(server.pid())}});
    EXPECT_FALSE(in_session.ok());
    server.kill();
  }
  // Anything else this account runs there is not.
  struct Case {
    const char* name;
    std::function<std::pair<platform::process::Child, platform::UniqueFd>(const std::string&)> hold;
  } cases[] = {
      {"a listener of this test process",
       [](const std::string& a) {
         return std::pair{platform::process::Child(), listener_owned_by(::geteuid(), a)};
       }},
      {"another program",
       [&](const std::string& a) {
         platform::process::SpawnOptions o;
         o.program = FAKE_AMBERLODE_PATH;
         o.env = {{"AMBERLODE_LISTEN_ADDR", a},
                  {"FAKE_AMBERLODE_RECORD", (dir.path() / "record").string()}};
         auto child = platform::process::spawn(o);
         EXPECT_TRUE(wait_until([&] { return platform::net::can_connect(a, 200ms); }));
         return std::pair{std::move(child).value(), platform::UniqueFd()};
       }},
      {"the real service in another user namespace (a service's)",
       [&](const std::string& a) {
         return std::pair{start_server(a, dir.path() / "b", CLONE_NEWUSER), platform::UniqueFd()};
       }},
      {"the real service under a filter the hub does not carry, in a session of its own",
       [&](const std::string& a) {
         return std::pair{start_server(a, dir.path() / "d", 0, filtered_in_own_session),
                          platform::UniqueFd()};
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string address = free_loopback_block();
    auto [child, fd] = c.hold(address);
    const std::string refusal =
        "Le service de base de données à " + address + " n'est pas celui de Velmora Central";
    auto running = database_trust::check_running(address, expected);
    ASSERT_FALSE(running.ok());
    EXPECT_EQ(running.error(), refusal);
    // Nor is this process's own child, when someone else holds the address.
    platform::process::Child bystander = start_server(free_loopback_block(), dir.path() / "c");
    EXPECT_EQ(database_trust::check_started(bystander.pid(), address).error(), refusal);
    bystander.kill();
    if (child.valid()) child.kill();
  }
}

// One companion port taken before the service starts: its operator's services get no address,
// the others theirs.
TEST(DatabaseTrust, ACompanionPortHeldByAnotherProcessGivesItsServicesNoAddress) {
  LocalAppData local;
  TempDir dir;
  const std::string main = free_loopback_block();
  ScopedEnv address("AMBERLODE_LISTEN_ADDR", main);
  platform::UniqueFd squatter = listener_owned_by(::geteuid(), at_offset(main, 1));  // skarrow
  ASSERT_TRUE(squatter.valid());
  platform::process::Child server = start_server(main, dir.path() / "data");
  auto holder = database_trust::check_started(server.pid(), main);
  ASSERT_TRUE(holder.ok()) << holder.error();

  platform::log::Capture capture;
  ScopedTrust trust{main, server.pid()};
  const std::string skarrow = at_offset(main, 1);
  const std::string lost_line = "Amberlode port " + skarrow.substr(skarrow.rfind(':') + 1) +
                                " of operator 'skarrow' is not held by Velmora Central's own";
  EXPECT_EQ(count_with(capture, lost_line), 1u);
  EXPECT_EQ(count_with(capture, "is not held by"), 1u) << "only skarrow's port is lost";

  service_manager::ServiceManager manager;
  for (const char* id : {"skarrow", "plenvo"}) {
    ASSERT_TRUE(manager.install_package(sample_package(id)).ok()) << id;
  }
  struct Case {
    const char* id;
    std::optional<std::string> given;
  } cases[] = {{"skarrow", std::nullopt}, {"plenvo", at_offset(main, 4)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const fs::path seen = local.services() / c.id / "data" / "environment.txt";
    ASSERT_TRUE(manager.launch_service(c.id, "p").ok());
    ASSERT_TRUE(wait_for_file(seen));
    const std::string env = read_file(seen);
    if (c.given) {
      EXPECT_NE(env.find("AMBERLODE_LISTEN_ADDR=" + *c.given + "\n"), std::string::npos) << env;
    } else {
      EXPECT_EQ(env.find("AMBERLODE_LISTEN_ADDR="), std::string::npos) << env;
    }
    ASSERT_TRUE(launcher::stop(manager.launcher(), c.id).ok());
  }
  EXPECT_EQ(count_with(capture, "Service 'skarrow' lancé sans base de données : le port"), 1u);
  EXPECT_EQ(count_with(capture, "Service 'plenvo' lancé sans base de données"), 0u);
  EXPECT_EQ(count_with(capture, lost_line), 1u) << "the lost port is named once";
  server.kill();
}

// The service the hub started ends: one ERROR line, launches needing a database are refused
// until it is back and checked; a running service whose port was taken meanwhile is stopped.
TEST(AmberlodeWatch, AnEndedServiceIsRestartedAndCheckedBeforeItsAddressIsGivenAgain) {
  LocalAppData local;
  TempDir dir;
  // The hub's executable "lies" in a folder of its own, beside a link to the service's program,
  // which the test removes to hold the restart back.
  const fs::path bin = dir.path() / "bin";
  fs::create_directories(bin);
  const fs::path program = bin / "amberlode-server";
  fs::create_symlink(AMBERLODE_SERVER_PATH, program);
  amberlode_launcher::Context context;
  context.exe_path = bin / "velmora_central";
  context.current_dir = dir.path();
  const std::string main = free_loopback_block();
  ScopedEnv address("AMBERLODE_LISTEN_ADDR", main);

  auto status = amberlode_launcher::ensure_running(context);
  ASSERT_TRUE(status.ok()) << status.error();
  auto holder = amberlode_watch::check_at_start(*status, context, main);
  ASSERT_TRUE(holder.ok()) << holder.error();
  database_trust::Trust::instance().trust(*holder, main);
  constexpr auto kWindow = 2s;
  amberlode_watch::AmberlodeWatch watch(context, main, kWindow);
  const pid_t first = std::get<amberlode_launcher::Launched>(*status).child.pid();
  watch.put(std::move(std::get<amberlode_launcher::Launched>(*status).child));

  service_manager::ServiceManager manager;
  for (const char* id : {"plenvo", "skarrow", "sample"}) {
    ASSERT_TRUE(manager.install_package(sample_package(id)).ok()) << id;
  }
  ASSERT_TRUE(manager.launch_service("plenvo", "p").ok());
  ASSERT_TRUE(wait_for_file(local.services() / "plenvo" / "data" / "environment.txt"));

  platform::log::Capture capture;
  fs::remove(program);
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  ASSERT_TRUE(wait_until([&] {
    return count_with(capture, "restarted 3 times", platform::log::Level::Warn) == 1;
  })) << "three restarts without the program, then a pause";
  EXPECT_EQ(count_with(capture, "Amberlode (PID: " + std::to_string(first) + ") has ended"), 1u);
  // Meanwhile: refused when it needs a database, started when it needs none.
  auto refused = manager.launch_service("skarrow", "p");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Le service de base de données est indisponible");
  EXPECT_TRUE(manager.launch_service("sample", "p").ok());

  // plenvo's port is taken before the service is back.
  platform::UniqueFd squatter = listener_owned_by(::geteuid(), at_offset(main, 4));
  ASSERT_TRUE(squatter.valid());
  fs::create_symlink(AMBERLODE_SERVER_PATH, program);
  ASSERT_TRUE(wait_until(
      [&] { return count_with(capture, "Amberlode restarted", platform::log::Level::Info) == 1; }));
  // The restart's line comes before its check of the ports.
  EXPECT_TRUE(
      wait_until([&] { return count_with(capture, "of operator 'plenvo' is not held by") == 1; }));
  EXPECT_TRUE(wait_until([&] { return !launcher::is_running(manager.launcher(), "plenvo"); }))
      << "plenvo would reconnect to whatever holds its port";
  auto skarrow = manager.launch_service("skarrow", "p");
  ASSERT_TRUE(skarrow.ok()) << skarrow.error();
  const fs::path seen = local.services() / "skarrow" / "data" / "environment.txt";
  ASSERT_TRUE(wait_for_file(seen));
  EXPECT_NE(read_file(seen).find("AMBERLODE_LISTEN_ADDR=" + at_offset(main, 1) + "\n"),
            std::string::npos);
  for (const char* id : {"skarrow", "sample"}) (void)launcher::stop(manager.launcher(), id);

  auto child = watch.take();
  ASSERT_TRUE(child.has_value());
  EXPECT_NE(child->pid(), first);
  child->kill();
  database_trust::Trust::instance().reset();
}

}  // namespace
}  // namespace central::test
