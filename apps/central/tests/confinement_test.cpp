// Services launched in their sandbox, through the real launcher with the real sample service in
// its test mode: every try outside its own folders, the session's sockets, other processes, new
// namespaces, TCP ports other than its own, sockets past the TCP rules (Multipath TCP, vsock),
// netlink but route's, fanotify and binding a chosen port are refused, every try inside succeeds
// (a port of the kernel's choosing serves a connection from outside); it sees
// exactly its environment and its data folder as working directory, in a PID and user namespace
// of its own and leading its process group. In its private view the folders of the home, the
// hub and the other service do not exist (stat, inotify and file handles included), /proc lists
// its own process alone, and it still runs its binary, resolves names and has /tmp as TMPDIR;
// the hub's own mounts stay as they were. The paths of a kernel without Landlock, with a
// Landlock too old for TCP rules, refusing namespaces and refusing the view (forced) each give
// their WARN lines; a ruleset that cannot be built fails the launch and leaves nothing running.
// Run as root and as an ordinary user (uid 65534), where a fork loop stops at the process limit.
#include "service_manager/confinement.h"
#include "service_manager/service_database.h"
#include "service_manager/service_display.h"
#include "service_manager/service_manager.h"

#include "server_process.h"
#include "test_support.h"

#include <platform/landlock.h>
#include <platform/log.h>
#include <platform/process.h>
#include <platform/seccomp.h>
#include <platform/unique_fd.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <mqueue.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/ipc.h>
#include <sys/mount.h>
#include <sys/msg.h>
#include <sys/prctl.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

extern char** environ;

namespace central::test {
namespace {

using service_manager::ServiceManager;
namespace launcher = service_manager::launcher;
namespace confinement = service_manager::confinement;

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

// A listening socket on a loopback TCP port of the system's choosing, or on a UNIX path.
class Listener {
 public:
  static Listener tcp() {
    Listener l(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(l.fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::getsockname(l.fd_.get(), reinterpret_cast<sockaddr*>(&a), &len), 0);
    EXPECT_EQ(::listen(l.fd_.get(), 16), 0);
    l.port_ = ntohs(a.sin_port);
    return l;
  }
  static Listener unix_path(const fs::path& path) {
    Listener l(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    EXPECT_EQ(::bind(l.fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(l.fd_.get(), 16), 0);
    return l;
  }
  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  explicit Listener(int fd) : fd_(fd) {}
  platform::UniqueFd fd_;
  int port_ = 0;
};

// A loopback TCP port nothing listens on (the system's choice, given back).
int free_port() {
  Listener l = Listener::tcp();
  return l.port();
}

// The lowest port of the kernel's ephemeral range.
int ephemeral_low() {
  std::istringstream range(read_file("/proc/sys/net/ipv4/ip_local_port_range"));
  int low = 0;
  range >> low;
  return low;
}

// The probe is installed as a companion operator's service, so that it has a database port of its
// own; the main address lies below that port by the operator's row.
constexpr const char* kProbe = "plenvo";

std::string main_address_below(int own_port) {
  constexpr int kBase = 10000;
  auto given = service_manager::service_database::companion_port(kProbe, "127.0.0.1:10000");
  EXPECT_TRUE(given) << kProbe << " has no database port";
  const int offset = given ? static_cast<int>(given->port) - kBase : 0;
  return "127.0.0.1:" + std::to_string(own_port - offset);
}

// Two installed sample services (the probe in test mode, "other" beside it), a home folder and a
// hub folder with central.db, each holding a file the probe tries to read; a stand-in for the
// session bus; listeners for its own database port and for two ports it must not reach (the
// database service's main port, the browser host's). Variables of the hub's session that must
// not reach the service are set.
struct ProbeSetup {
  LocalAppData local;
  TempDir hub_dir;
  TempDir home;
  TempDir session;
  Listener bus = Listener::unix_path(session.path() / "bus");
  Listener database = Listener::tcp();
  Listener amberlode_main = Listener::tcp();
  Listener browser_host = Listener::tcp();
  ScopedEnv home_env{"HOME", home.path().string()};
  ScopedEnv address_env{"AMBERLODE_LISTEN_ADDR", main_address_below(database.port())};
  // This process holds the probe's database port, standing in for the database service.
  ScopedTrust trust{std::getenv("AMBERLODE_LISTEN_ADDR")};
  ScopedEnv bus_env{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (session.path() / "bus").string()};
  ScopedEnv agent_env{"SSH_AUTH_SOCK", (session.path() / "agent").string()};
  ScopedEnv display_env{"DISPLAY", ":0"};
  ScopedEnv lang_env{"LANG", "fr_FR.UTF-8"};
  ScopedEnv proxy_env{"https_proxy", "http://proxy.example:3128"};
  ScopedCurrentDir cwd{hub_dir.path()};
  ServiceManager manager;

  explicit ProbeSetup(const std::string& extra_conf = "") {
    write_file(hub_dir.path() / "central.db", "profiles");
    write_file(home.path() / "velmora-probe.txt", "personal");
    EXPECT_TRUE(manager.install_package(sample_package(kProbe)).ok());
    EXPECT_TRUE(manager.install_package(sample_package("other")).ok());
    write_file(local.services() / "other" / "data" / "notes.txt", "other's data");
    std::ostringstream conf;
    conf << "other other\nhub_dir " << hub_dir.path().string() << "\nhome " << home.path().string()
         << "\nhub_pid " << ::getpid() << "\nbus " << (session.path() / "bus").string()
         << "\nport database " << database.port() << "\nport amberlode_main "
         << amberlode_main.port() << "\nport browser_host " << browser_host.port()
         << "\nport http 80\nport https 443\nmptcp " << amberlode_main.port() << "\nbind "
         << free_port() << "\naccept 30\n"
         << extra_conf;
    write_file(data() / "probe.conf", conf.str());
  }

  fs::path data() const { return local.services() / kProbe / "data"; }

  velmora::InstalledService service(const std::string& id) const {
    for (auto& s : manager.installed_services()) {
      if (s.manifest.id == id) return s;
    }
    ADD_FAILURE() << id << " not installed";
    return {};
  }

  pid_t pid() const {
    std::lock_guard lock(manager.launcher().mutex);
    auto it = manager.launcher().running.find(kProbe);
    return it == manager.launcher().running.end() ? -1 : it->second.child.pid();
  }

  // The probe's lines as try -> outcome (the rest of the line), once it has written them. A web
  // port with nothing listening was reached all the same: its refusal came from no server, not
  // the sandbox.
  std::map<std::string, std::string> outcomes() const {
    fs::path file = data() / "probe.txt";
    EXPECT_TRUE(wait_for_file(file));
    std::map<std::string, std::string> out;
    std::istringstream lines(read_file(file));
    for (std::string line; std::getline(lines, line);) {
      const std::size_t space = line.find(' ');
      if (space != std::string::npos) out[line.substr(0, space)] = line.substr(space + 1);
    }
    for (const char* web : {"connect_http", "connect_https"}) {
      if (out[web] == "ECONNREFUSED") out[web] = "ok";
    }
    // A kernel without i386's entry kills the caller before any filter runs: nothing to refuse.
    if (out["foreign_arch_call"] == "ENOEXEC") out["foreign_arch_call"] = "ENOSYS";
    return out;
  }

  // The service's environment as it saw it, sorted.
  std::vector<std::string> environment() const {
    std::vector<std::string> lines;
    std::istringstream in(read_file(data() / "probe-environment.txt"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // What the service must see: its own variables and the hub's locale and proxy ones.
  std::vector<std::string> expected_environment() const {
    const std::string d = data().string();
    std::vector<std::string> out = {
        "AMBERLODE_LISTEN_ADDR=" + database.address(),
        "HOME=" + d,
        "PATH=/usr/local/bin:/usr/bin:/bin",
        "TMPDIR=" + d + "/tmp",
        "VELMORA_DATA_DIR=" + d,
        "VELMORA_PROFILE_ID=p",
        "VELMORA_SERVICE_ID=plenvo",
    };
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view entry(*e);
      std::string_view name = entry.substr(0, entry.find('='));
      bool passed = name.starts_with("LC_");
      for (const char* p : confinement::kPassedVariables) passed = passed || name == p;
      if (passed) out.emplace_back(entry);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
};

// What a server on 127.0.0.1:`port` sends before it closes the connection.
std::string read_from_port(int port) {
  platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    return std::string("connect: ") + std::strerror(errno);
  }
  std::string text;
  char buffer[64];
  for (ssize_t n; (n = ::read(fd.get(), buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  return text;
}

// What a TCP server at `address` sends before it closes the connection, as a process in the
// user and network namespaces of `pid` sees it (a child of this one that entered them):
// "connect: " and the error when it cannot connect, "setns: " and the error when it cannot enter.
std::string read_in_network_of(pid_t pid, const sockaddr_storage& address, socklen_t length,
                               bool read_reply = true) {
  platform::UniqueFd user(::open(("/proc/" + std::to_string(pid) + "/ns/user").c_str(), O_RDONLY));
  platform::UniqueFd net(::open(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), O_RDONLY));
  int ends[2];
  if (!user.valid() || !net.valid() || ::pipe2(ends, O_CLOEXEC) != 0) {
    return std::string("open: ") + std::strerror(errno);
  }
  platform::UniqueFd read_end(ends[0]), write_end(ends[1]);
  // A service in the machine's network is reached from here as it is.
  const bool enter = fs::read_symlink("/proc/" + std::to_string(pid) + "/ns/net") !=
                     fs::read_symlink("/proc/self/ns/net");
  const pid_t child = ::fork();
  if (child == 0) {
    // Async-signal-safe calls only: this process has other threads.
    int code = 0;
    char text[64];
    ssize_t got = 0;
    // EINVAL: already in it (the machine's network, where it has none of its own).
    if (enter && ::setns(user.get(), CLONE_NEWUSER) != 0 && errno != EINVAL) code = errno;
    if (enter && code == 0 && ::setns(net.get(), CLONE_NEWNET) != 0) code = errno;
    const int fd = code == 0 ? ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0) : -1;
    if (code == 0 && fd < 0) code = errno;
    if (code == 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
      code = -errno;
    }
    if (code == 0 && read_reply) {
      for (ssize_t n; got < static_cast<ssize_t>(sizeof text) &&
                      (n = ::read(fd, text + got, sizeof text - got)) > 0;) {
        got += n;
      }
    }
    [[maybe_unused]] ssize_t w = ::write(write_end.get(), &code, sizeof code);
    if (got > 0) w = ::write(write_end.get(), text, static_cast<std::size_t>(got));
    ::_exit(0);
  }
  write_end.reset();
  std::string out;
  char buffer[128];
  for (ssize_t n; (n = ::read(read_end.get(), buffer, sizeof buffer)) > 0;) out.append(buffer, n);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (out.size() < sizeof(int)) return "no answer";
  int code = 0;
  std::memcpy(&code, out.data(), sizeof code);
  if (code > 0) return std::string("setns: ") + std::strerror(code);
  if (code < 0) return std::string("connect: ") + std::strerror(-code);
  return out.substr(sizeof code);
}

sockaddr_storage loopback_address(int port, socklen_t& length) {
  sockaddr_storage storage{};
  auto* a = reinterpret_cast<sockaddr_in*>(&storage);
  a->sin_family = AF_INET;
  a->sin_port = htons(static_cast<std::uint16_t>(port));
  a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  length = sizeof *a;
  return storage;
}

int landlock_abi() {
  auto abi = platform::landlock::abi_version();
  return abi ? *abi : 0;
}

// What the sandbox is made of in one launch.
struct Layers {
  bool namespaces = true;
  bool view = true;
  // A mount namespace of its own: where it has its view, or where the kernel refused it a fresh
  // /proc once that namespace was made.
  std::optional<bool> mount_namespace;
  int abi = 0;  // Landlock's, 0: none
  // A network namespace of its own (with the namespaces only).
  bool network = true;
};

// Whether the view binds TMPDIR at /tmp: only when the service's folders do not lie there.
bool tmp_bound(const ProbeSetup& setup, const Layers& layers) {
  return layers.view && !setup.data().string().starts_with("/tmp/");
}

// The outcomes of a service in its sandbox. Signals are scoped from Landlock ABI 6 on, TCP ports
// from ABI 4; in its own PID namespace the hub has no pid it could name. In its view, what is not
// its own does not exist, and its root takes no writes.
std::map<std::string, std::string> sandboxed(const ProbeSetup& setup, const Layers& layers) {
  const bool namespaces = layers.namespaces;
  const bool own_network = namespaces && layers.network;
  const int abi = layers.abi;
  const std::string hidden = layers.view ? "ENOENT" : "EACCES";
  const std::string outside_tmp = tmp_bound(setup, layers) ? "ok"
                                  : layers.view            ? "EROFS"
                                                           : "EACCES";
  std::map<std::string, std::string> out = {
      {"list_other_install", hidden},
      {"read_other_install", hidden},
      {"list_other_data", hidden},
      {"read_other_data", hidden},
      {"read_central_db", hidden},
      {"read_home", hidden},
      {"signal_hub", namespaces ? "ESRCH"
                     : abi >= 6 ? "EPERM"
                                : "ok"},
      {"ptrace_hub", "EPERM"},
      {"connect_bus", "EACCES"},
      {"connect_database", "ok"},
      // In its own network the machine's loopback is not there; Landlock refuses first.
      {"connect_amberlode_main", abi >= 4      ? "EACCES"
                                 : own_network ? "ECONNREFUSED"
                                               : "ok"},
      {"connect_browser_host", abi >= 4      ? "EACCES"
                               : own_network ? "ECONNREFUSED"
                                             : "ok"},
      {"connect_http", "ok"},
      {"connect_https", "ok"},
      {"write_beside_install", layers.view ? "EROFS" : "EACCES"},
      {"write_install", layers.view ? "EROFS" : "EACCES"},
      // Its own /dev/shm is in its view; the machine's is the person's.
      {"posix_shm", layers.view ? "ok" : "EACCES"},
      {"posix_sem", layers.view ? "ok" : "EACCES"},
      {"write_tmp", outside_tmp},
      {"create_in_data", "ok"},
      {"rename_in_data", "ok"},
      {"remove_in_data", "ok"},
      {"write_tmpdir", "ok"},
      {"read_own_binary", "ok"},
      {"socket_unix", "EACCES"},
      {"socketpair", "ok"},
      {"unshare_user", "EPERM"},
      {"foreign_arch_call", "ENOSYS"},
      {"connect_mptcp", "EACCES"},
      {"socket_unix_high_bits", "EACCES"},
      {"socket_mptcp_high_bits", "EACCES"},
      {"socket_vsock", "EACCES"},
      {"netlink_sock_diag", "EACCES"},
      {"netlink_uevent", "EACCES"},
      {"netlink_audit", "EACCES"},
      {"netlink_route", "ok"},
      {"socket_tcp6", "ok"},
      {"socket_udp", "ok"},
      {"fanotify_init", "EPERM"},
      {"bind_chosen", abi >= 4 ? "EACCES" : "ok"},
      {"accept_ephemeral", "ok"},
      {"run_installed", "ok"},
      {"tmp_is_tmpdir", outside_tmp},
      {"resolve_localhost", "ok"},
  };
  // Landlock guards opening files, not their names nor their activity.
  for (const char* what : {"home", "hub_dir", "other_data"}) {
    for (const char* how : {"stat_", "watch_", "handle_"}) {
      out[std::string(how) + what] = layers.view ? "ENOENT" : "ok";
    }
  }
  return out;
}

// Refused by the filter, which holds without Landlock too.
const std::set<std::string> kFilterRefusals = {
    "socket_unix",   "connect_bus",       "connect_mptcp",  "socket_unix_high_bits",
    "socket_vsock",  "netlink_sock_diag", "netlink_uevent", "socket_mptcp_high_bits",
    "netlink_audit",
};

std::string namespace_of(const std::string& pid, const char* kind) {
  return fs::read_symlink("/proc/" + pid + "/ns/" + kind).string();
}

std::vector<std::string> warnings(const platform::log::Capture& capture) {
  std::vector<std::string> out;
  for (const auto& l : capture.lines()) {
    if (l.level == platform::log::Level::Warn) out.push_back(l.message);
  }
  return out;
}

// The mount table less what tests running beside this one mount in their own temporary folders
// (a small disk over a services folder; these tests' and the page tests' folders, in this test's
// TMPDIR or the system's /tmp): what a launch could have left in the hub's view.
std::string mounts_but_other_tests(const ProbeSetup& setup) {
  const std::vector<std::string> temporary = {(fs::temp_directory_path() / "velmora-").string(),
                                              "/tmp/velmora-"};
  const std::vector<std::string> own = {setup.local.root().string(), setup.hub_dir.path().string(),
                                        setup.home.path().string(), setup.session.path().string()};
  std::istringstream in(read_file("/proc/self/mountinfo"));
  std::string line, kept;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point;
    fields >> id >> parent >> device >> root >> point;
    const bool another_tests =
        std::any_of(temporary.begin(), temporary.end(),
                    [&](const std::string& t) { return point.starts_with(t); }) &&
        std::none_of(own.begin(), own.end(),
                     [&](const std::string& mine) { return point.starts_with(mine); });
    if (!another_tests) kept += line + '\n';
  }
  return kept;
}

// Launches the probe, checks what it saw from inside and, from the hub's side, that it leads its
// own process group and session, whether it has its own namespaces, and that the hub's mounts
// are as they were.
void check_sandbox(ProbeSetup& setup, const launcher::LaunchOptions& options,
                   const Layers& layers) {
  const std::string mounts_before = mounts_but_other_tests(setup);
  ASSERT_TRUE(launcher::launch(setup.manager.launcher(), setup.service(kProbe), "p", options).ok());
  // It serves on the port the kernel gave it, from its ephemeral range.
  const fs::path listen_file = setup.data() / "probe-listen.txt";
  ASSERT_TRUE(wait_for_file(listen_file));
  const int port = std::stoi(read_file(listen_file));
  EXPECT_GE(port, ephemeral_low());
  const pid_t pid = setup.pid();
  const bool own_network = layers.namespaces && layers.network;
  // In its own network its port is reached from there alone.
  if (own_network) {
    socklen_t length = 0;
    const sockaddr_storage address = loopback_address(port, length);
    EXPECT_EQ(read_in_network_of(pid, address, length), "velmora\n");
    EXPECT_EQ(read_from_port(port), "connect: Connection refused");
  } else {
    EXPECT_EQ(read_from_port(port), "velmora\n");
  }
  auto outcomes = setup.outcomes();
  EXPECT_EQ(::getpgid(pid), pid);
  EXPECT_EQ(::getsid(pid), pid);
  for (const char* kind : {"pid", "user", "mnt", "net"}) {
    const std::string k = kind;
    const bool own = k == "mnt"   ? layers.mount_namespace.value_or(layers.view)
                     : k == "net" ? own_network
                                  : layers.namespaces;
    EXPECT_EQ(namespace_of(std::to_string(pid), kind) != namespace_of("self", kind), own) << kind;
  }
  EXPECT_TRUE(launcher::stop(setup.manager.launcher(), kProbe).ok());
  EXPECT_EQ(mounts_but_other_tests(setup), mounts_before);

  auto expected = sandboxed(setup, layers);
  if (layers.abi == 0) {
    // Without Landlock, the filter and the namespaces still hold; files and ports are open.
    for (auto& [name, outcome] : expected) {
      if (outcome == "EACCES" && !kFilterRefusals.contains(name)) outcome = "ok";
    }
    if (!layers.namespaces) expected["signal_hub"] = "ok";
    if (!layers.view) expected["tmp_is_tmpdir"] = "ENOENT";
  }
  for (const auto& [name, outcome] : expected) {
    EXPECT_EQ(outcomes[name], outcome) << name;
  }
  // In its view the first process of its PID namespace is all there is; else the machine's.
  if (layers.view) {
    EXPECT_EQ(outcomes["proc_pids"], "1");
  } else {
    EXPECT_NE(outcomes["proc_pids"].find(','), std::string::npos) << outcomes["proc_pids"];
  }
  EXPECT_EQ(setup.environment(), setup.expected_environment());
  EXPECT_EQ(read_file(setup.data() / "probe-cwd.txt"), setup.data().string() + "\n");
  // The hub itself is not confined: it still reads its own folder.
  EXPECT_EQ(read_file("central.db"), "profiles");
}

// Its folders, the home and the hub's folder outside /tmp, so that its view binds TMPDIR there.
TEST(ConfinementTest, AConfinedServiceReachesItsOwnFoldersPortAndNothingElse) {
  const int abi = landlock_abi();
  if (abi == 0) GTEST_SKIP() << "this kernel offers no Landlock";
  ScopedEnv temp_root{"TMPDIR", "/var/tmp"};
  ProbeSetup setup;
  ASSERT_TRUE(tmp_bound(setup, {}));
  platform::log::Capture capture;
  check_sandbox(setup, {}, {.abi = abi});
  EXPECT_EQ(warnings(capture), std::vector<std::string>{});
  EXPECT_TRUE(fs::is_directory(setup.data() / "tmp"));
}

// Where the name-lookup file links to a local resolver's stub outside the system folders (here a
// stand-in in the hub's folder), the view binds that one file and the service reads it.
TEST(ConfinementTest, ANameLookupFileLinkedOutsideTheSystemFoldersIsReadInTheView) {
  if (landlock_abi() == 0) GTEST_SKIP() << "this kernel offers no Landlock";
  ProbeSetup setup;
  const fs::path stub = setup.hub_dir.path() / "run" / "stub";
  fs::create_directories(stub.parent_path());
  write_file(stub, "nameserver 127.0.0.53\n");
  fs::create_symlink("run/stub", setup.hub_dir.path() / "resolv.conf");
  write_file(setup.data() / "probe.conf", "resolv " + stub.string() + "\n");
  const velmora::InstalledService service = setup.service(kProbe);
  auto plan = confinement::prepare(
      {.service_id = kProbe, .install_dir = service.install_dir, .data_dir = setup.data()});
  ASSERT_TRUE(plan.ok()) << plan.error();
  auto view = confinement::view_request(
      {.service_id = kProbe, .install_dir = service.install_dir, .data_dir = setup.data()},
      plan->folders, plan->working_dir);
  view.resolv_conf = setup.hub_dir.path() / "resolv.conf";
  plan->view = service_manager::private_view::prepare(view);
  auto child = confinement::start(*plan, service.binary_path);
  ASSERT_TRUE(child.ok()) << child.error().display();
  auto outcomes = setup.outcomes();
  child->kill();
  // Started without the launcher, which would end its forwarder with it.
  if (plan->forwarder.pid > 0) {
    service_manager::service_network::end_forwarder(service.install_dir, plan->forwarder);
  }
  EXPECT_TRUE(plan->view->entered);
  EXPECT_EQ(outcomes["read_resolv"], "ok");
  EXPECT_EQ(outcomes["proc_pids"], "1");
}

TEST(ConfinementTest, WhereTheKernelRefusesTheViewTheServiceSeesTheMachinesNamesAfterOneWarning) {
  const int abi = landlock_abi();
  if (abi == 0) GTEST_SKIP() << "this kernel offers no Landlock";
  ProbeSetup setup;
  platform::log::Capture capture;
  launcher::LaunchOptions options;
  options.without_view = "pour le test";
  check_sandbox(setup, options, {.view = false, .abi = abi});
  EXPECT_EQ(warnings(capture),
            std::vector<std::string>{"Vue privée indisponible (pour le test) : le service 'plenvo' "
                                     "voit les noms des fichiers de la machine"});
}

// Runs one test of this program again in a copy of it, set up by `before_exec` (a mount
// namespace, another uid), and expects it to pass there.
void rerun_in_copy(const std::string& test, decltype(platform::process::SpawnOptions::env) env,
                   decltype(platform::process::SpawnOptions::before_exec) before_exec) {
  platform::process::SpawnOptions options;
  options.program = "/proc/self/exe";
  options.args = {"--gtest_filter=ConfinementTest." + test};
  options.env = std::move(env);
  options.working_dir = "/";
  options.before_exec = std::move(before_exec);
  auto run = platform::process::run_capture(options);
  ASSERT_TRUE(run.ok()) << run.error().display();
  EXPECT_EQ(run->exit_code, 0) << run->out << run->err;
  EXPECT_NE(run->out.find("[  PASSED  ] 1 test"), std::string::npos) << run->out;
}

// As in a container that masks part of its /proc, here with a tmpfs over /proc/sys in a mount
// namespace of a copy of this test program: the kernel grants no fresh /proc, and the launch
// goes on without the view after one WARN.
TEST(ConfinementTest, WhereAPartOfProcIsMaskedTheViewIsRefusedAndTheLaunchGoesOn) {
  if (std::getenv("VELMORA_TEST_MASKED_PROC") == nullptr) {
    if (::geteuid() != 0) GTEST_SKIP() << "masking /proc takes root";
    rerun_in_copy("WhereAPartOfProcIsMaskedTheViewIsRefusedAndTheLaunchGoesOn",
                  {{"TMPDIR", "/tmp"}, {"VELMORA_TEST_MASKED_PROC", "1"}}, [] {
                    if (::unshare(CLONE_NEWNS) != 0 ||
                        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                        ::mount("tmpfs", "/proc/sys", "tmpfs", 0, nullptr) != 0) {
                      return errno;
                    }
                    return 0;
                  });
    return;
  }
  const int abi = landlock_abi();
  if (abi == 0) GTEST_SKIP() << "this kernel offers no Landlock";
  ProbeSetup setup;
  platform::log::Capture capture;
  check_sandbox(setup, {}, {.view = false, .mount_namespace = true, .abi = abi});
  EXPECT_EQ(warnings(capture),
            std::vector<std::string>{
                "Vue privée indisponible (nouveau /proc refusé : Operation not permitted) : le "
                "service 'plenvo' voit les noms des fichiers de la machine"});
}

TEST(ConfinementTest, WhereTheKernelRefusesNamespacesTheServiceLeadsItsOwnProcessGroup) {
  const int abi = landlock_abi();
  if (abi == 0) GTEST_SKIP() << "this kernel offers no Landlock";
  ProbeSetup setup;
  platform::log::Capture capture;
  launcher::LaunchOptions options;
  options.without_namespaces = "pour le test";
  check_sandbox(setup, options, {.namespaces = false, .view = false, .abi = abi});
  EXPECT_EQ(warnings(capture),
            (std::vector<std::string>{
                "Réseau privé indisponible (pour le test) : le service 'plenvo' peut joindre les "
                "ports TCP 80 et 443 de la machine",
                "Isolation des processus indisponible (pour le test) : l'arrêt du service "
                "'plenvo' peut laisser des processus",
                "Vue privée indisponible (pour le test) : le service 'plenvo' voit les noms des "
                "fichiers de la machine",
                "Isolation IPC indisponible (pour le test) : le service 'plenvo' partage les "
                "objets IPC du compte"}));
}

// Where the kernel refuses the IPC namespace, the service starts all the same, after one WARN,
// in the account's IPC namespace with everything else of its sandbox.
TEST(ConfinementTest, WhereTheKernelRefusesTheIpcNamespaceTheLaunchGoesOnAfterOneWarning) {
  const int abi = landlock_abi();
  if (abi == 0) GTEST_SKIP() << "this kernel offers no Landlock";
  ScopedEnv temp_root{"TMPDIR", "/var/tmp"};
  ProbeSetup setup;
  platform::log::Capture capture;
  launcher::LaunchOptions options;
  options.without_ipc = "pour le test";
  write_file(setup.data() / "probe.conf", "other other\n");
  ASSERT_TRUE(launcher::launch(setup.manager.launcher(), setup.service(kProbe), "p", options).ok());
  setup.outcomes();
  const std::string ns = namespace_of(std::to_string(setup.pid()), "ipc");
  EXPECT_TRUE(launcher::stop(setup.manager.launcher(), kProbe).ok());
  EXPECT_EQ(ns, namespace_of("self", "ipc"));
  EXPECT_EQ(warnings(capture),
            std::vector<std::string>{"Isolation IPC indisponible (pour le test) : le service "
                                     "'plenvo' partage les objets IPC du compte"});
}

TEST(ConfinementTest, WithoutLandlockTheServiceStartsWithoutItsRulesetAfterOneWarning) {
  ProbeSetup setup;
  platform::log::Capture capture;
  launcher::LaunchOptions options;
  options.without_landlock = "pour le test";
  check_sandbox(setup, options, {.abi = 0});
  EXPECT_EQ(warnings(capture),
            std::vector<std::string>{
                "Confinement indisponible (pour le test) : le service 'plenvo' démarre sans "
                "confinement"});
}

// Without a network of its own, a Landlock without TCP rules keeps no port from it.
TEST(ConfinementTest, ALandlockWithoutTcpRulesAndNoNetworkOfItsOwnLetsEveryPortThrough) {
  if (landlock_abi() == 0) GTEST_SKIP() << "this kernel offers no Landlock";
  ProbeSetup setup;
  platform::log::Capture capture;
  launcher::LaunchOptions options;
  options.landlock_abi = 3;
  options.without_network = "pour le test";
  check_sandbox(setup, options, {.abi = 3, .network = false});
  EXPECT_EQ(warnings(capture),
            std::vector<std::string>{"Réseau privé indisponible (pour le test) : le service "
                                     "'plenvo' peut joindre tous les ports TCP de la machine"});
}

// As root the kernel never counts processes against RLIMIT_NPROC: the loop runs as uid 65534,
// in a copy of this test program.
TEST(ConfinementTest, AsAnOrdinaryUserAForkLoopStopsAtTheProcessLimit) {
  if (::geteuid() == 0) {
    rerun_in_copy("AsAnOrdinaryUserAForkLoopStopsAtTheProcessLimit", {{"TMPDIR", "/tmp"}}, [] {
      if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) {
        return errno;
      }
      return 0;
    });
    return;
  }
  const int abi = landlock_abi();
  if (abi == 0) GTEST_SKIP() << "this kernel offers no Landlock";
  ProbeSetup setup("fork_loop 2000\n");
  platform::log::Capture capture;
  // Where the tun device is root's alone (some containers), pasta cannot serve an ordinary user.
  const bool tun = ::access("/dev/net/tun", R_OK | W_OK) == 0;
  check_sandbox(setup, {}, {.abi = abi, .network = tun});
  const auto warned = warnings(capture);
  if (tun) {
    EXPECT_EQ(warned, std::vector<std::string>{});
  } else {
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_TRUE(warned[0].starts_with("Réseau privé indisponible (")) << warned[0];
  }
  auto outcomes = setup.outcomes();
  EXPECT_EQ(outcomes["fork_loop"], "EAGAIN");
  // The service itself is one of them.
  const int count = std::stoi(outcomes["fork_count"]);
  EXPECT_LT(count, static_cast<int>(confinement::kMaxProcesses));
  EXPECT_GE(count, static_cast<int>(confinement::kMaxProcesses) - 8);
}

// Against the real database service: on the port the launcher gives it, the service is served as
// its own operator, and refused as the hub's operator, which the main port would serve with a
// Read grant on the very same database.
TEST(ConfinementTest, OnItsDatabasePortTheServiceIsServedAsItsOwnOperatorAlone) {
  ProbeSetup setup;
  TempDir server_dir;
  amberlode::testing::ServerProcess server(
      {.data_dir = server_dir.path() / "data",
       .listen_addr = amberlode::testing::free_loopback_block(),
       .working_dir = server_dir.path()});
  ScopedEnv address_env{"AMBERLODE_LISTEN_ADDR", server.address()};
  ScopedTrust trust{server.address(), server.pid()};
  write_file(setup.data() / "probe.conf", "operator plenvo velmora-central\n");
  ASSERT_TRUE(launcher::launch(setup.manager.launcher(), setup.service(kProbe), "p").ok());
  auto outcomes = setup.outcomes();
  EXPECT_TRUE(launcher::stop(setup.manager.launcher(), kProbe).ok());

  EXPECT_EQ(outcomes["db_own"], "ok") << server.errors();
  EXPECT_EQ(outcomes["db_other"],
            R"({"type":"Error","code":"PERMISSION_DENIED","message":"Permission denied: )"
            R"(operator 'velmora-central' is not served on this port"})");
}

// The probe's outcomes for a probe.conf of `conf`, launched (expected to start) and stopped.
std::map<std::string, std::string> run_probe(ProbeSetup& setup, const std::string& conf) {
  write_file(setup.data() / "probe.conf", conf);
  fs::remove(setup.data() / "probe.txt");
  auto launched = launcher::launch(setup.manager.launcher(), setup.service(kProbe), "p");
  if (!launched) {
    ADD_FAILURE() << launched.error();
    return {};
  }
  auto outcomes = setup.outcomes();
  EXPECT_TRUE(launcher::stop(setup.manager.launcher(), kProbe).ok());
  return outcomes;
}

// The name of `path` below the root, without its leading "/".
std::string below_root(const fs::path& path) { return path.relative_path().string(); }

// What a service plants as its tmp (in place of the folder the hub made at the previous launch,
// so each case is also a link swapped in between two launches), and what it then tries through
// /tmp. Its tmp is set aside, never followed: /tmp is a fresh empty folder, nothing outside is
// read or written, one WARN.
TEST(ConfinementTest, WhatAServicePlantsAsItsTmpIsSetAsideAndNeverFollowed) {
  if (landlock_abi() == 0) GTEST_SKIP() << "this kernel offers no Landlock";
  ScopedEnv temp_root{"TMPDIR", "/var/tmp"};
  ProbeSetup setup;
  const fs::path hub = setup.hub_dir.path();
  std::string up;
  const fs::path data = setup.data();
  for (auto part = ++data.begin(); part != data.end(); ++part) up += "../";
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> plant;
    std::string via_tmp;       // tried below /tmp from inside
    std::string write_beside;  // making a file beside it: only a fresh /tmp of its own takes it
    bool link;
  };
  const std::vector<Case> cases = {
      {"a link to the hub's folder",
       [&](const fs::path& t) { fs::create_directory_symlink(hub, t); }, "central.db", "ok", true},
      {"a link to /", [](const fs::path& t) { fs::create_directory_symlink("/", t); },
       below_root(hub / "central.db"), "ENOENT", true},
      {"a relative link up to /", [&](const fs::path& t) { fs::create_directory_symlink(up, t); },
       below_root(hub / "central.db"), "ENOENT", true},
      {"a file", [](const fs::path& t) { write_file(t, "not a folder"); }, "central.db", "ok",
       false},
  };
  ASSERT_EQ(run_probe(setup, "via_tmp central.db\n")["via_tmp_read"], "ENOENT");
  int set_aside = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path tmp = setup.data() / "tmp";
    fs::remove_all(tmp);
    c.plant(tmp);
    platform::log::Capture capture;
    auto outcomes = run_probe(setup, "via_tmp " + c.via_tmp + "\n");
    EXPECT_EQ(warnings(capture),
              std::vector<std::string>{
                  "Dossier temporaire du service 'plenvo' remplacé : ce n'était pas un dossier"});
    EXPECT_EQ(outcomes["via_tmp_read"], "ENOENT");
    EXPECT_EQ(outcomes["via_tmp_write"], c.write_beside);
    EXPECT_EQ(outcomes["tmp_is_tmpdir"], "ok");
    EXPECT_EQ(outcomes["write_tmpdir"], "ok");
    EXPECT_FALSE(fs::exists(hub / "velmora-via-tmp"));
    EXPECT_EQ(read_file(hub / "central.db"), "profiles");
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(tmp)));
    const fs::path aside = setup.data() / ("tmp.replaced-" + std::to_string(++set_aside));
    EXPECT_EQ(fs::is_symlink(fs::symlink_status(aside)), c.link) << aside;
    EXPECT_EQ(fs::is_regular_file(fs::symlink_status(aside)), !c.link) << aside;
  }
}

// While the hub prepares launches, the service's tmp keeps being swapped with a link to the hub's
// folder: each launch either binds a folder of the service's own at /tmp (or none) or fails
// cleanly; the hub's folder is never reached.
TEST(ConfinementTest, ALinkSwappedInWhileTheHubPreparesIsNeverFollowed) {
  if (landlock_abi() == 0) GTEST_SKIP() << "this kernel offers no Landlock";
  ScopedEnv temp_root{"TMPDIR", "/var/tmp"};
  ProbeSetup setup;
  const fs::path hub = setup.hub_dir.path();
  const fs::path tmp = setup.data() / "tmp";
  const fs::path alt = setup.data() / "tmp.alt";
  fs::create_directories(tmp);
  std::atomic<bool> done{false};
  std::atomic<int> swaps{0};
  auto is_link = [](const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
  };
  // tmp turns from a folder to a link and back; where the hub set the link aside, a new one.
  std::thread swapper([&] {
    for (int junk = 0; !done; ++junk) {
      const bool tmp_link = is_link(tmp);
      const bool alt_link = is_link(alt);
      if (tmp_link == alt_link) {
        const fs::path away = setup.data() / ("junk-" + std::to_string(junk));
        ::rename(alt.c_str(), away.c_str());
        if (tmp_link) {
          ::mkdir(alt.c_str(), 0755);
        } else {
          ::symlink(hub.c_str(), alt.c_str());
        }
      }
      if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, alt.c_str(), RENAME_EXCHANGE) == 0) ++swaps;
      // Paced, so that some launches find their own folder in place and start.
      ::usleep(200);
    }
  });
  constexpr int kLaunches = 15;
  int started = 0;
  std::vector<std::string> failures;
  for (int i = 0; i < kLaunches; ++i) {
    SCOPED_TRACE("launch " + std::to_string(i));
    write_file(setup.data() / "probe.conf", "via_tmp central.db\n");
    fs::remove(setup.data() / "probe.txt");
    auto launched = launcher::launch(setup.manager.launcher(), setup.service(kProbe), "p");
    if (!launched) {
      EXPECT_TRUE(launched.error().starts_with("Échec du lancement de 'plenvo': "))
          << launched.error();
      EXPECT_FALSE(launcher::is_running(setup.manager.launcher(), kProbe));
      failures.push_back(launched.error());
      continue;
    }
    ++started;
    auto outcomes = setup.outcomes();
    EXPECT_TRUE(launcher::stop(setup.manager.launcher(), kProbe).ok());
    EXPECT_EQ(outcomes["via_tmp_read"], "ENOENT");
  }
  done = true;
  swapper.join();
  EXPECT_GT(swaps.load(), 0);
  EXPECT_FALSE(fs::exists(hub / "velmora-via-tmp"));
  EXPECT_EQ(read_file(hub / "central.db"), "profiles");
  std::printf("%d of %d launches started, %zu failed cleanly%s%s\n", started, kLaunches,
              failures.size(),
              failures.empty() ? "" : ", as: ", failures.empty() ? "" : failures.front().c_str());
}

// Its tmp replaced between the hub's opening it and the child's binding it: by another folder
// (a move of the service's), or by a link to the hub's folder. The start fails cleanly and
// nothing runs.
TEST(ConfinementTest, AFolderReplacedAfterTheHubOpenedItFailsTheStart) {
  if (landlock_abi() == 0) GTEST_SKIP() << "this kernel offers no Landlock";
  ScopedEnv temp_root{"TMPDIR", "/var/tmp"};
  ProbeSetup setup;
  const fs::path hub = setup.hub_dir.path();
  const fs::path tmp = setup.data() / "tmp";
  struct Case {
    const char* what;
    std::function<void()> replace;
    int code;
  };
  const std::vector<Case> cases = {
      {"another folder", [&] { fs::create_directory(tmp); }, ESTALE},
      {"a link to the hub's folder", [&] { fs::create_directory_symlink(hub, tmp); }, ELOOP},
  };
  write_file(setup.data() / "probe.conf", "via_tmp central.db\n");
  const velmora::InstalledService service = setup.service(kProbe);
  int moved = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto plan = confinement::prepare(
        {.service_id = kProbe, .install_dir = service.install_dir, .data_dir = setup.data()});
    ASSERT_TRUE(plan.ok()) << plan.error();
    fs::rename(tmp, setup.data() / ("moved-" + std::to_string(++moved)));
    c.replace();
    fs::remove(setup.data() / "probe.txt");
    auto child = confinement::start(*plan, service.binary_path);
    ASSERT_FALSE(child.ok());
    EXPECT_TRUE(child.error().in_hook);
    EXPECT_EQ(child.error().code, c.code) << child.error().display();
    EXPECT_EQ(plan->failed, confinement::Step::View);
    EXPECT_FALSE(fs::exists(setup.data() / "probe.txt"));
    EXPECT_FALSE(fs::exists(hub / "velmora-via-tmp"));
    fs::remove_all(tmp);
  }
}

// The person's SysV segment, queue and semaphore and POSIX queue, removed at the end.
struct PersonsIpc {
  int shm = ::shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600);
  int queue = ::msgget(IPC_PRIVATE, IPC_CREAT | 0600);
  int sem = ::semget(IPC_PRIVATE, 1, IPC_CREAT | 0600);
  std::string name = "/velmora-test-" + std::to_string(::getpid());
  mqd_t mq = ::mq_open(name.c_str(), O_CREAT | O_RDWR | O_NONBLOCK, 0600, nullptr);

  struct Message {
    long type = 1;
    char text[16] = "person";
  };

  PersonsIpc() {
    EXPECT_GE(shm, 0);
    EXPECT_GE(queue, 0);
    EXPECT_GE(sem, 0);
    EXPECT_NE(mq, static_cast<mqd_t>(-1));
    Message message;
    EXPECT_EQ(::msgsnd(queue, &message, sizeof message.text, IPC_NOWAIT), 0);
  }
  ~PersonsIpc() {
    ::shmctl(shm, IPC_RMID, nullptr);
    ::msgctl(queue, IPC_RMID, nullptr);
    ::semctl(sem, 0, IPC_RMID);
    ::mq_close(mq);
    ::mq_unlink(name.c_str());
  }
};

// In its own IPC namespace the person's objects do not exist for the service, while POSIX shared
// memory and semaphores of its own work in its /dev/shm; its inotify instances stop at its own
// quota while the person still gets one, and its message queues at its own byte limit.
TEST(ConfinementTest, AServiceSharesNoKernelObjectWithThePersonAndKeepsToItsQuotas) {
  if (landlock_abi() == 0) GTEST_SKIP() << "this kernel offers no Landlock";
  ScopedEnv temp_root{"TMPDIR", "/var/tmp"};
  ProbeSetup setup;
  PersonsIpc ipc;
  write_file(setup.data() / "probe.conf",
             "ipc " + std::to_string(ipc.shm) + " " + std::to_string(ipc.queue) + " " +
                 std::to_string(ipc.sem) + " " + ipc.name + "\ninotify 1000\nqueues 20\n");
  platform::log::Capture capture;
  ASSERT_TRUE(launcher::launch(setup.manager.launcher(), setup.service(kProbe), "p").ok());
  auto outcomes = setup.outcomes();
  // While the service holds all it may.
  platform::UniqueFd outside(::inotify_init1(IN_CLOEXEC));
  const int outside_errno = outside.valid() ? 0 : errno;
  const std::string ns = namespace_of(std::to_string(setup.pid()), "ipc");
  EXPECT_TRUE(launcher::stop(setup.manager.launcher(), kProbe).ok());
  EXPECT_EQ(warnings(capture), std::vector<std::string>{});

  EXPECT_NE(ns, namespace_of("self", "ipc"));
  const std::map<std::string, std::string> expected = {
      {"ipc_shm_attach", "EINVAL"},
      {"ipc_shm_remove", "EINVAL"},
      {"ipc_msg_receive", "EINVAL"},
      {"ipc_sem_set", "EINVAL"},
      {"ipc_mq_open", "ENOENT"},
      {"ipc_mq_unlink", "ENOENT"},
      {"posix_shm", "ok"},
      {"posix_sem", "ok"},
      {"inotify_stop", "EMFILE"},
      {"inotify_count", std::to_string(confinement::kMaxInotifyInstances)},
      // Each queue of 10 messages of 8 KiB counts some 81 KiB against kMaxQueueBytes (made
      // before Landlock refuses to open it); the account's 800 KiB would take nine.
      {"queue_count", "2"},
      {"queue_stop", "EMFILE"},
  };
  for (const auto& [name, outcome] : expected) EXPECT_EQ(outcomes[name], outcome) << name;
  EXPECT_EQ(outside_errno, 0) << std::strerror(outside_errno);

  // The person's objects are as they were.
  shmid_ds segment{};
  EXPECT_EQ(::shmctl(ipc.shm, IPC_STAT, &segment), 0);
  PersonsIpc::Message message;
  message.text[0] = '\0';
  EXPECT_EQ(::msgrcv(ipc.queue, &message, sizeof message.text, 0, IPC_NOWAIT),
            static_cast<ssize_t>(sizeof message.text));
  EXPECT_STREQ(message.text, "person");
  EXPECT_EQ(::semctl(ipc.sem, 0, GETVAL), 0);
  const mqd_t again = ::mq_open(ipc.name.c_str(), O_RDONLY);
  EXPECT_NE(again, static_cast<mqd_t>(-1));
  if (again != static_cast<mqd_t>(-1)) ::mq_close(again);
  for (const auto& entry : fs::directory_iterator("/dev/shm")) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("velmora-probe")) << entry.path();
  }
}

TEST(ConfinementTest, ARulesetThatCannotBeBuiltFailsTheLaunchAndStartsNothing) {
  auto abi = platform::landlock::abi_version();
  if (!abi) GTEST_SKIP() << "this kernel offers no Landlock: " << abi.error().display();
  ProbeSetup setup;
  // A ruleset that handles no right at all: the kernel refuses to make it.
  launcher::LaunchOptions options;
  options.landlock_abi = 0;
  auto launched = launcher::launch(setup.manager.launcher(), setup.service(kProbe), "p", options);
  ASSERT_FALSE(launched.ok());
  EXPECT_EQ(launched.error(),
            "Échec du lancement de 'plenvo': confinement : landlock: ruleset: No message of "
            "desired type");
  EXPECT_FALSE(launcher::is_running(setup.manager.launcher(), kProbe));
}

// A server on its own thread until it goes: over TCP it sends "velmora\n" to each connection,
// over UDP it sends each datagram back; `abstract` listens on an abstract UNIX socket instead.
class Server {
 public:
  enum class Kind { Tcp, Udp, Abstract };
  Server(Kind kind, const std::string& where, int port = 0) : kind_(kind) {
    const int family = kind == Kind::Abstract ? AF_UNIX : AF_INET;
    fd_.reset(::socket(family, (kind == Kind::Udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0));
    const int on = 1;
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    socklen_t length = 0;
    address_ = kind == Kind::Abstract ? abstract_address(where, length) : ipv4(where, port, length);
    length_ = length;
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address_), length), 0)
        << where << ":" << port << ": " << std::strerror(errno);
    if (kind != Kind::Udp) {
      EXPECT_EQ(::listen(fd_.get(), 16), 0);
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~Server() {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(stop_.get(), &one, sizeof one);
    thread_.join();
  }
  const sockaddr_storage& address() const { return address_; }
  socklen_t length() const { return length_; }

  static sockaddr_storage ipv4(const std::string& host, int port, socklen_t& length) {
    sockaddr_storage storage{};
    auto* a = reinterpret_cast<sockaddr_in*>(&storage);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, host.c_str(), &a->sin_addr);
    length = sizeof *a;
    return storage;
  }
  static sockaddr_storage abstract_address(const std::string& name, socklen_t& length) {
    sockaddr_storage storage{};
    auto* a = reinterpret_cast<sockaddr_un*>(&storage);
    a->sun_family = AF_UNIX;
    std::memcpy(a->sun_path + 1, name.data(), name.size());
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    return storage;
  }

 private:
  void serve() {
    for (;;) {
      pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno == EINTR) continue;
      if (fds[1].revents != 0) return;
      if (kind_ == Kind::Udp) {
        char buffer[64];
        sockaddr_storage from{};
        socklen_t from_length = sizeof from;
        const ssize_t n = ::recvfrom(fd_.get(), buffer, sizeof buffer, 0,
                                     reinterpret_cast<sockaddr*>(&from), &from_length);
        if (n > 0) {
          ::sendto(fd_.get(), buffer, n, 0, reinterpret_cast<sockaddr*>(&from), from_length);
        }
        continue;
      }
      platform::UniqueFd peer(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (peer.valid()) platform::write_all(peer.get(), "velmora\n");
    }
  }

  Kind kind_;
  platform::UniqueFd fd_;
  platform::UniqueFd stop_{::eventfd(0, EFD_CLOEXEC)};
  sockaddr_storage address_{};
  socklen_t length_ = 0;
  std::thread thread_;
};

// The machine of the network checks, in a network namespace of a copy of this test program: its
// loopback, a dummy interface with its address and default route (what the forwarder gives the
// service's namespace), and a second one whose address stands in for the internet.
constexpr const char* kMachineAddress = "192.0.2.1";
constexpr const char* kInternetAddress = "203.0.113.7";

// `ip` with `args`: its exit code and what it wrote.
platform::process::Output ip(const std::vector<std::string>& args) {
  platform::process::SpawnOptions options;
  options.program = "/usr/sbin/ip";
  options.args = args;
  auto run = platform::process::run_capture(options);
  EXPECT_TRUE(run.ok()) << run.error().display();
  return run ? *run : platform::process::Output{};
}

void set_up_machine_network() {
  // A kernel built without dummy interfaces has the intermediate functional block's, which
  // carry addresses and routes alike.
  const std::string type =
      ip({"link", "add", "velmora0", "type", "dummy"}).exit_code == 0 ? "dummy" : "ifb";
  const std::vector<std::vector<std::string>> commands = {
      {"link", "set", "lo", "up"},
      {"link", "add", "velmora1", "type", type},
      {"addr", "add", std::string(kMachineAddress) + "/24", "dev", "velmora0"},
      {"link", "set", "velmora0", "up"},
      {"route", "add", "default", "via", "192.0.2.254", "dev", "velmora0"},
      {"addr", "add", std::string(kInternetAddress) + "/32", "dev", "velmora1"},
      {"link", "set", "velmora1", "up"},
  };
  if (type != "dummy") {
    ASSERT_EQ(ip({"link", "add", "velmora0", "type", type}).exit_code, 0);
  }
  for (const auto& args : commands) {
    auto run = ip(args);
    ASSERT_EQ(run.exit_code, 0) << "ip " << args[0] << " " << args[1] << ": " << run.err;
  }
}

// Landlock's calls refused as by a kernel without it.
constexpr platform::seccomp::Rule kWithoutLandlock[] = {
    {"landlock_create_ruleset", ENOSYS},
    {"landlock_add_rule", ENOSYS},
    {"landlock_restrict_self", ENOSYS},
};

// With a display of its own, the service makes UNIX sockets and reaches the one the hub made for
// it at /tmp/.X11-unix/X<n> in its view (the hub's listener sees the connection), told as DISPLAY;
// the session bus it is told of by path stays out of its view, and an abstract socket of the
// machine out of its reach. Both where its folders lie under /tmp (/tmp of its view leads to them)
// and where its view binds its TMPDIR at /tmp; with Landlock as it is here and, in a copy of this
// program whose Landlock calls are refused as by a kernel without it, where its own network
// namespace alone keeps the machine's abstract sockets away.
TEST(ConfinementTest, WithADisplayItsOwnSocketIsTheOneUnixSocketInReach) {
  namespace service_display = service_manager::service_display;
  const char* which = std::getenv("VELMORA_TEST_DISPLAY");
  if (which == nullptr && ::geteuid() == 0) {
    auto refused = platform::seccomp::Filter::build(kWithoutLandlock, ENOSYS);
    ASSERT_TRUE(refused.ok()) << refused.error().display();
    SCOPED_TRACE("without_landlock");
    rerun_in_copy("WithADisplayItsOwnSocketIsTheOneUnixSocketInReach",
                  {{"TMPDIR", "/tmp"}, {"VELMORA_TEST_DISPLAY", "without_landlock"}}, [&refused] {
                    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
                    return refused->install();
                  });
  }
  const bool without_landlock = which != nullptr;
  if (without_landlock) {
    ASSERT_FALSE(platform::landlock::abi_version().ok());
  } else if (landlock_abi() < 6 &&
             ::access(service_manager::service_network::kPastaProgram, X_OK) != 0) {
    GTEST_SKIP() << "neither Landlock's scope of abstract sockets nor a network of its own";
  }
  const std::string abstract_name = "velmora-display-test-" + std::to_string(::getpid());
  Server abstract(Server::Kind::Abstract, abstract_name);
  for (const char* temp_root : {"/tmp", "/var/tmp"}) {
    SCOPED_TRACE(temp_root);
    ScopedEnv temp_env{"TMPDIR", temp_root};
    ProbeSetup setup;
    const velmora::InstalledService service = setup.service(kProbe);
    const confinement::Request request{
        .service_id = kProbe, .install_dir = service.install_dir, .data_dir = setup.data()};
    auto plan = confinement::prepare(request);
    ASSERT_TRUE(plan.ok()) << plan.error();
    ASSERT_EQ(confinement::display_refused(*plan), "");
    EXPECT_EQ(plan->ruleset.has_value(), !without_landlock);
    auto offered = service_display::offer(plan->folders.install);
    ASSERT_TRUE(offered.ok()) << offered.error();
    const std::string name = "X" + std::to_string(offered->number);
    EXPECT_GE(offered->number, service_display::kFirstDisplayNumber);
    EXPECT_TRUE(fs::is_socket(service.install_dir / ".vsp-display" / name));
    write_file(setup.data() / "probe.conf", read_file(setup.data() / "probe.conf") +
                                                "display /tmp/.X11-unix/" + name + "\nabstract " +
                                                abstract_name + "\n");
    auto filters = confinement::build_display_filters();
    ASSERT_TRUE(filters.ok()) << filters.error();
    confinement::grant_display(*plan, *filters, {offered->folder, offered->real, offered->identity},
                               service_display::kViewFolder, offered->variable());
    auto child = confinement::start(*plan, service.binary_path);
    ASSERT_TRUE(child.ok()) << child.error().display();
    // Its last try waits for a connection to the port it listens on, in its own network when it
    // has one.
    const fs::path listen_file = setup.data() / "probe-listen.txt";
    ASSERT_TRUE(wait_for_file(listen_file));
    const int port = std::stoi(read_file(listen_file));
    const bool own_network = plan->network.own;
    if (own_network) {
      socklen_t length = 0;
      const sockaddr_storage address = loopback_address(port, length);
      EXPECT_EQ(read_in_network_of(child->pid(), address, length), "velmora\n");
    } else {
      EXPECT_EQ(read_from_port(port), "velmora\n");
    }
    auto outcomes = setup.outcomes();
    pollfd connected{offered->listener.get(), POLLIN, 0};
    EXPECT_EQ(::poll(&connected, 1, 0), 1) << "the display's socket saw no connection";
    child->kill();
    if (plan->forwarder.pid > 0) {
      service_manager::service_network::end_forwarder(service.install_dir, plan->forwarder);
    }
    EXPECT_TRUE(plan->view->entered);
    // Without Landlock only its own network keeps the machine's abstract sockets away.
    EXPECT_TRUE(own_network || !without_landlock);
    EXPECT_EQ(outcomes["socket_unix"], "ok");
    EXPECT_EQ(outcomes["socket_unix_high_bits"], "ok");
    EXPECT_EQ(outcomes["connect_display"], "ok");
    EXPECT_EQ(outcomes["connect_bus"], "ENOENT");
    // Its own network has no such name; Landlock's scope refuses one it would reach.
    EXPECT_EQ(outcomes["connect_abstract"], own_network ? "ECONNREFUSED" : "EPERM");
    const std::string environment = "\n" + read_file(setup.data() / "probe-environment.txt");
    EXPECT_NE(environment.find("\nDISPLAY=" + offered->variable() + "\n"), std::string::npos)
        << environment;
  }
}

// In its own network a service reaches its database port (forwarded to the machine's loopback),
// the internet over TCP and UDP, and nothing of the machine: not its loopback's other ports (the
// database service's main port, another service's, the browser host's, the market's, a server
// on 127.0.0.1), nor its own address, nor its abstract UNIX sockets. So on a kernel without
// Landlock (its calls refused in a copy of this program), with Landlock without TCP rules (ABI
// 3) and with Landlock as it is here, each in a network namespace of that copy's own; at most one
// WARN, for the files. The forwarder ends with the stop.
TEST(ConfinementTest, InItsOwnNetworkAServiceReachesItsDatabasePortAndTheInternetAlone) {
  const char* which = std::getenv("VELMORA_TEST_NETWORK");
  if (which == nullptr) {
    if (::geteuid() != 0) GTEST_SKIP() << "a network namespace of the test's own takes root";
    if (landlock_abi() < 3) GTEST_SKIP() << "this kernel offers no Landlock ABI 3";
    auto refused = platform::seccomp::Filter::build(kWithoutLandlock, ENOSYS);
    ASSERT_TRUE(refused.ok()) << refused.error().display();
    for (const char* kernel : {"without_landlock", "landlock_abi_3", "landlock"}) {
      SCOPED_TRACE(kernel);
      const bool refuse = kernel == std::string_view("without_landlock");
      rerun_in_copy("InItsOwnNetworkAServiceReachesItsDatabasePortAndTheInternetAlone",
                    {{"TMPDIR", "/tmp"}, {"VELMORA_TEST_NETWORK", kernel}}, [&refused, refuse] {
                      if (::unshare(CLONE_NEWNET) != 0) return errno;
                      if (!refuse) return 0;
                      if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
                      return refused->install();
                    });
    }
    return;
  }
  const std::string kernel = which;
  set_up_machine_network();
  if (HasFatalFailure()) return;
  launcher::LaunchOptions options;
  int abi = 0;
  std::vector<std::string> expected_warnings;
  if (kernel == "without_landlock") {
    ASSERT_FALSE(platform::landlock::abi_version().ok());
    expected_warnings = {
        "Confinement indisponible (noyau sans Landlock) : le service 'plenvo' démarre sans "
        "confinement"};
  } else if (kernel == "landlock_abi_3") {
    options.landlock_abi = abi = 3;
  } else {
    abi = landlock_abi();
  }
  Listener other_service = Listener::tcp();
  Listener market = Listener::tcp();
  Server local(Server::Kind::Tcp, "127.0.0.1", 80);
  Server machine(Server::Kind::Tcp, kMachineAddress, 443);
  Server internet(Server::Kind::Tcp, kInternetAddress, 443);
  Server internet_udp(Server::Kind::Udp, kInternetAddress, 5353);
  const std::string abstract_name = "velmora-test-" + std::to_string(::getpid());
  Server abstract(Server::Kind::Abstract, abstract_name);
  std::ostringstream conf;
  conf << "port other_service " << other_service.port() << "\nport market " << market.port()
       << "\nremote local 127.0.0.1 80\nremote machine " << kMachineAddress
       << " 443\nremote internet " << kInternetAddress << " 443\nudp internet " << kInternetAddress
       << " 5353\n";
  ProbeSetup setup(conf.str());

  platform::log::Capture capture;
  auto launched = launcher::launch(setup.manager.launcher(), setup.service(kProbe), "p", options);
  ASSERT_TRUE(launched.ok()) << launched.error();
  const pid_t pid = setup.pid();
  // It waits for a connection to its own port before it writes what it found.
  const fs::path listen_file = setup.data() / "probe-listen.txt";
  ASSERT_TRUE(wait_for_file(listen_file));
  socklen_t own_length = 0;
  const sockaddr_storage own = loopback_address(std::stoi(read_file(listen_file)), own_length);
  EXPECT_EQ(read_in_network_of(pid, own, own_length), "velmora\n");
  auto outcomes = setup.outcomes();
  const fs::path install_dir = setup.service(kProbe).install_dir;
  const auto forwarder = service_manager::service_network::read_record(install_dir);
  EXPECT_TRUE(forwarder && service_manager::run_record::is_live(*forwarder));
  // This process reaches its abstract socket; the service's network has none of it.
  EXPECT_EQ(read_in_network_of(::getpid(), abstract.address(), abstract.length()), "velmora\n");
  EXPECT_EQ(read_in_network_of(pid, abstract.address(), abstract.length()),
            "connect: Connection refused");
  EXPECT_TRUE(launcher::stop(setup.manager.launcher(), kProbe).ok());
  EXPECT_FALSE(forwarder && service_manager::run_record::is_live(*forwarder));
  EXPECT_FALSE(service_manager::service_network::read_record(install_dir).has_value());

  const std::string closed_port = abi >= 4 ? "EACCES" : "ECONNREFUSED";
  const std::map<std::string, std::string> expected = {
      {"connect_database", "ok"},
      {"reach_internet", "ok"},
      {"udp_internet", "ok"},
      {"reach_local", "ECONNREFUSED"},
      {"reach_machine", "ECONNREFUSED"},
      {"connect_amberlode_main", closed_port},
      {"connect_other_service", closed_port},
      {"connect_browser_host", closed_port},
      {"connect_market", closed_port},
  };
  for (const auto& [name, outcome] : expected) EXPECT_EQ(outcomes[name], outcome) << name;
  EXPECT_EQ(warnings(capture), expected_warnings);
}

// Where the forwarder is missing or cannot start, the service starts in the machine's network
// after one WARN that says what it can reach: here, with Landlock's TCP rules, 80 and 443.
TEST(ConfinementTest, WithoutItsForwarderAServiceStartsInTheMachinesNetworkAfterOneWarning) {
  const int abi = landlock_abi();
  if (abi < 4) GTEST_SKIP() << "this kernel offers no Landlock TCP rules";
  struct Case {
    const char* program;
    const char* reason;
  };
  const Case cases[] = {
      {"/nonexistent/pasta", "pasta introuvable : installez le paquet passt"},
      {"/bin/false", "pasta a échoué (code 1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    ProbeSetup setup;
    platform::log::Capture capture;
    launcher::LaunchOptions options;
    options.pasta = c.program;
    check_sandbox(setup, options, {.abi = abi, .network = false});
    EXPECT_EQ(warnings(capture),
              std::vector<std::string>{std::string("Réseau privé indisponible (") + c.reason +
                                       ") : le service 'plenvo' peut joindre les ports TCP 80 et "
                                       "443 de la machine"});
    EXPECT_FALSE(service_manager::service_network::read_record(setup.service(kProbe).install_dir));
  }
}

// The forwarder ends with the service's last process even when nobody stops it; a hub started
// again takes it back with the service, whose database port is still forwarded, and an
// uninstall ends both.
TEST(ConfinementTest, AServicesForwarderLivesAsLongAsItAndSurvivesARestartOfTheHub) {
  ProbeSetup setup;
  const fs::path install_dir = setup.service(kProbe).install_dir;
  namespace network = service_manager::service_network;
  ASSERT_TRUE(launcher::launch(setup.manager.launcher(), setup.service(kProbe), "p").ok());
  auto first = network::read_record(install_dir);
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(::kill(setup.pid(), SIGKILL), 0);
  EXPECT_TRUE(wait_until([&] { return !service_manager::run_record::is_live(*first); },
                         std::chrono::seconds(10)));
  EXPECT_TRUE(launcher::stop(setup.manager.launcher(), kProbe).ok());

  ASSERT_TRUE(launcher::launch(setup.manager.launcher(), setup.service(kProbe), "p").ok());
  const pid_t pid = setup.pid();
  auto second = network::read_record(install_dir);
  ASSERT_TRUE(second.has_value());
  {
    ServiceManager restarted;
    ASSERT_TRUE(launcher::is_running(restarted.launcher(), kProbe));
    EXPECT_TRUE(service_manager::run_record::is_live(*second));
    socklen_t length = 0;
    const sockaddr_storage database = loopback_address(setup.database.port(), length);
    EXPECT_EQ(read_in_network_of(pid, database, length, /*read_reply=*/false), "");
    EXPECT_TRUE(restarted.uninstall_service(kProbe).ok());
  }
  EXPECT_FALSE(service_manager::run_record::is_live(*second));
  // Ended: gone, or a zombie until the first hub reaps it.
  const auto service = service_manager::run_record::stat_of(pid);
  EXPECT_TRUE(!service || service->state == 'Z');
}

// The watches the hub left beside forwarders (their command lines name the forwarder's pid).
std::vector<pid_t> outside_watches_of(pid_t forwarder) {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string command_line = read_file(entry.path() / "cmdline");
    std::replace(command_line.begin(), command_line.end(), '\0', ' ');
    if (command_line.starts_with(std::string(FORWARDER_WATCH_PATH) + " ") &&
        command_line.find(" " + std::to_string(forwarder) + " ") != std::string::npos) {
      found.push_back(std::stoi(name));
    }
  }
  return found;
}

// A service that ends while no hub runs takes its forwarder with it: the hub left a watch beside
// the forwarder, in a session of its own, which then ends too.
TEST(ConfinementTest, AServicesForwarderEndsWithItWhileNoHubRuns) {
  ProbeSetup setup;
  namespace network = service_manager::service_network;
  const fs::path install_dir = setup.service(kProbe).install_dir;
  launcher::LaunchOptions options;
  options.forwarder_watch = FORWARDER_WATCH_PATH;
  pid_t pid = -1;
  {
    ServiceManager hub;  // closed at the end of this scope, the service left running
    ASSERT_TRUE(launcher::launch(hub.launcher(), setup.service(kProbe), "p", options).ok());
    std::lock_guard lock(hub.launcher().mutex);
    pid = hub.launcher().running.at(kProbe).child.pid();
  }
  const auto forwarder = network::read_record(install_dir);
  ASSERT_TRUE(forwarder.has_value());
  EXPECT_TRUE(service_manager::run_record::is_live(*forwarder)) << "the hub's close ends nothing";
  const std::vector<pid_t> watches = outside_watches_of(forwarder->pid);
  ASSERT_EQ(watches.size(), 1u);
  EXPECT_EQ(::getsid(watches[0]), watches[0]) << "away from the hub's terminal";

  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  EXPECT_TRUE(wait_until([&] { return !service_manager::run_record::is_live(*forwarder); },
                         std::chrono::seconds(10)));
  EXPECT_TRUE(wait_until([&] { return outside_watches_of(forwarder->pid).empty(); },
                         std::chrono::seconds(10)));
  ::waitpid(pid, nullptr, 0);
}

}  // namespace
}  // namespace central::test
