#include <platform/process.h>
#include <platform/tcp_probe.h>
#include <platform/unique_fd.h>
#include <temp_dir.h>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/nsfs.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace fs = std::filesystem;
using platform::process::SpawnOptions;
using platform::test_support::TempDir;

namespace {

void write_executable(const fs::path& p, mode_t mode = 0755) {
  std::ofstream(p) << "#!/bin/sh\nexit 0\n";
  ::chmod(p.c_str(), mode);
}

int count_lines_with(const std::string& text, const std::string& line) {
  int n = 0;
  std::size_t pos = 0;
  std::string needle = line + "\n";
  while ((pos = text.find(needle, pos)) != std::string::npos) {
    if (pos == 0 || text[pos - 1] == '\n') ++n;
    pos += needle.size();
  }
  return n;
}

std::string fmt_octal(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode));
  return text;
}

}  // namespace

TEST(ProcessTest, ChildGetsInheritedEnvironmentPlusGivenVariables) {
  ::setenv("PROCESS_TEST_INHERITED", "kept", 1);
  ::setenv("PROCESS_TEST_REPLACED", "old", 1);
  SpawnOptions o{
      "/usr/bin/env", {}, {{"PROCESS_TEST_REPLACED", "new"}, {"PROCESS_TEST_EMPTY", ""}}};
  auto out = platform::process::run_capture(o);
  ASSERT_TRUE(out.ok()) << out.error().display();
  EXPECT_EQ(out->exit_code, 0);
  EXPECT_EQ(count_lines_with(out->out, "PROCESS_TEST_INHERITED=kept"), 1);
  EXPECT_EQ(count_lines_with(out->out, "PROCESS_TEST_REPLACED=new"), 1);
  EXPECT_EQ(count_lines_with(out->out, "PROCESS_TEST_EMPTY="), 1);
  EXPECT_EQ(out->out.find("PROCESS_TEST_REPLACED=old"), std::string::npos);
  ::unsetenv("PROCESS_TEST_INHERITED");
  ::unsetenv("PROCESS_TEST_REPLACED");
}

TEST(ProcessTest, AnExactEnvironmentIsTheGivenVariablesAlone) {
  ::setenv("PROCESS_TEST_INHERITED", "not passed", 1);
  SpawnOptions o{"/usr/bin/env", {}, {{"B", "2"}, {"A", ""}}};
  o.exact_env = true;
  auto out = platform::process::run_capture(o);
  ::unsetenv("PROCESS_TEST_INHERITED");
  ASSERT_TRUE(out.ok()) << out.error().display();
  EXPECT_EQ(out->out, "B=2\nA=\n");
}

// Its parent is out of sight there: an armed parent-death signal must not take that for the
// parent being gone.
TEST(ProcessTest, AChildInNewUserAndPidNamespacesIsTheirFirstProcess) {
  SpawnOptions o{"/bin/sh", {"-c", "echo $$ $PPID"}};
  o.namespaces = CLONE_NEWUSER | CLONE_NEWPID;
  o.parent_death_signal = SIGKILL;
  auto out = platform::process::run_capture(o);
  if (!out && out.error().in_clone) GTEST_SKIP() << "namespaces refused: " << out.error().message;
  ASSERT_TRUE(out.ok()) << out.error().display();
  EXPECT_EQ(out->exit_code, 0);
  EXPECT_EQ(out->out, "1 0\n");
}

// The inode of the namespace an nsfs ioctl gives for the namespace file at `path`; 0 on failure.
std::uint64_t related_namespace(const std::string& path, unsigned long request) {
  platform::UniqueFd ns(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!ns.valid()) return 0;
  platform::UniqueFd related(::ioctl(ns.get(), request));
  struct stat st;
  return related.valid() && ::fstat(related.get(), &st) == 0 ? st.st_ino : 0;
}

std::uint64_t inode_of(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Async-signal-safe, for the hooks below: one write of the whole text.
int write_text(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  const bool whole = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  const int code = whole ? 0 : errno;
  ::close(fd);
  return code;
}

// A child's user namespace made under another one (entered by a first clone, which the caller
// never sees), with an IPC namespace made there: the child is still the caller's own.
TEST(ProcessTest, AChildMadeUnderAnotherUserNamespaceIsStillTheCallersOwn) {
  // The other namespace, held by a process of its own, this account mapped to 0 there.
  const std::string deny = "deny";
  const std::string to_root = "0 " + std::to_string(::geteuid()) + " 1";
  const std::string group_to_root = "0 " + std::to_string(::getegid()) + " 1";
  SpawnOptions holder_options{"/bin/sleep", {"60"}};
  holder_options.namespaces = CLONE_NEWUSER;
  holder_options.before_exec = [&] {
    if (int code = write_text("/proc/self/setgroups", deny); code != 0) return code;
    if (int code = write_text("/proc/self/uid_map", to_root); code != 0) return code;
    return write_text("/proc/self/gid_map", group_to_root);
  };
  auto holder = platform::process::spawn(holder_options);
  if (!holder && holder.error().in_clone) GTEST_SKIP() << holder.error().message;
  ASSERT_TRUE(holder.ok()) << holder.error().display();
  const std::string holder_ns = "/proc/" + std::to_string(holder->pid()) + "/ns/user";
  platform::UniqueFd parent(::open(holder_ns.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(parent.valid());

  // Its ids as the caller's, mapped to the parent's 0.
  const std::string from_root = std::to_string(::geteuid()) + " 0 1";
  const std::string group_from_root = std::to_string(::getegid()) + " 0 1";
  SpawnOptions options{"/bin/sleep", {"60"}};
  options.namespaces = CLONE_NEWUSER | CLONE_NEWPID;
  options.parent_user_namespace = parent.get();
  options.parent_namespaces = CLONE_NEWIPC;
  options.before_exec = [&] {
    if (int code = write_text("/proc/self/setgroups", deny); code != 0) return code;
    if (int code = write_text("/proc/self/uid_map", from_root); code != 0) return code;
    return write_text("/proc/self/gid_map", group_from_root);
  };
  auto child = platform::process::spawn(options);
  ASSERT_TRUE(child.ok()) << child.error().display();
  const std::string ns = "/proc/" + std::to_string(child->pid()) + "/ns/";
  EXPECT_EQ(related_namespace(ns + "user", NS_GET_PARENT), inode_of(holder_ns));
  EXPECT_EQ(related_namespace(ns + "ipc", NS_GET_USERNS), inode_of(holder_ns));
  EXPECT_NE(inode_of(ns + "ipc"), inode_of("/proc/self/ns/ipc"));
  EXPECT_NE(inode_of(ns + "pid"), inode_of("/proc/self/ns/pid"));
  // Ours to wait for (a process that is not our child gives ECHILD): no other stands between.
  siginfo_t info{};
  EXPECT_EQ(::waitid(P_PID, static_cast<id_t>(child->pid()), &info, WEXITED | WNOHANG | WNOWAIT),
            0);
  child->kill();
  EXPECT_FALSE(child->is_running());

  // What cannot be entered fails the spawn, said so, and starts nothing.
  platform::UniqueFd not_a_namespace(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  options.parent_user_namespace = not_a_namespace.get();
  auto refused = platform::process::spawn(options);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().in_parent);
  EXPECT_FALSE(refused.error().in_clone);
  EXPECT_EQ(refused.error().code, EINVAL);
  holder->kill();
}

TEST(ProcessTest, ArgumentsAreNeverInterpretedByAShell) {
  SpawnOptions o{"/bin/echo", {"$HOME; touch x", "*"}};
  auto out = platform::process::run_capture(o);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->out, "$HOME; touch x *\n");
}

TEST(ProcessTest, StandardInputIsNullAndErrorIsCapturedWithExitCode) {
  auto cat = platform::process::run_capture(SpawnOptions{"/bin/cat"});
  ASSERT_TRUE(cat.ok());
  EXPECT_EQ(cat->exit_code, 0);
  EXPECT_EQ(cat->out, "");

  auto ls = platform::process::run_capture(SpawnOptions{"/bin/ls", {"/no/such/folder"}});
  ASSERT_TRUE(ls.ok());
  EXPECT_NE(ls->exit_code, 0);
  EXPECT_EQ(ls->out, "");
  EXPECT_NE(ls->err.find("/no/such/folder"), std::string::npos);
}

TEST(ProcessTest, ChildStartsWithOnlyTheStandardDescriptors) {
  // A descriptor opened without close-on-exec must still not reach the child.
  int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  int high = ::fcntl(leaked, F_DUPFD, 40);  // well above what ls opens for itself
  ::close(leaked);
  auto out = platform::process::run_capture(SpawnOptions{"/bin/ls", {"/proc/self/fd"}});
  ::close(high);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->out.find(std::to_string(high)), std::string::npos) << out->out;
  EXPECT_EQ(out->out.substr(0, 6), "0\n1\n2\n");
}

TEST(ProcessTest, APassedDescriptorIsTheChildsThirdAndStillNoOtherReachesIt) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  platform::UniqueFd read_end(fds[0]);
  // Far from 3 and close-on-exec, as the hub's own descriptors are.
  platform::UniqueFd write_end(::fcntl(fds[1], F_DUPFD_CLOEXEC, 50));
  ::close(fds[1]);
  // Not close-on-exec, and well above what ls opens for itself.
  platform::UniqueFd null_fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  platform::UniqueFd other(::fcntl(null_fd.get(), F_DUPFD, 60));
  ASSERT_TRUE(write_end.valid() && other.valid());
  SpawnOptions o{"/bin/sh", {"-c", "printf passed >&3; exec /bin/ls /proc/self/fd"}};
  o.pass_fd = write_end.get();
  auto out = platform::process::run_capture(o);
  ASSERT_TRUE(out.ok()) << out.error().display();
  EXPECT_EQ(out->out.substr(0, 8), "0\n1\n2\n3\n") << out->out;
  for (int fd : {write_end.get(), other.get()}) {
    EXPECT_EQ(out->out.find("\n" + std::to_string(fd) + "\n"), std::string::npos) << out->out;
  }
  write_end.reset();  // the child's copy has gone with it: the pipe ends after its text
  char buffer[16];
  ssize_t n = ::read(read_end.get(), buffer, sizeof buffer);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(n)), "passed");
  EXPECT_EQ(::read(read_end.get(), buffer, sizeof buffer), 0);
}

namespace {

// One line of the child's /proc/self/status ("SigBlk:\t0000000000000000"), without its name.
std::string child_status(const std::string& field, const SpawnOptions& base = {}) {
  SpawnOptions o = base;
  o.program = "/bin/cat";
  o.args = {"/proc/self/status"};
  auto out = platform::process::run_capture(o);
  if (!out.ok()) return "spawn failed: " + out.error().display();
  std::size_t at = out->out.find("\n" + field + ":\t");
  if (at == std::string::npos) return "no " + field;
  at += field.size() + 3;
  return out->out.substr(at, out->out.find('\n', at) - at);
}

}  // namespace

TEST(ProcessTest, ChildStartsWithNoBlockedSignalsAndTerminationSignalsAtDefault) {
  // What the hub does: termination signals blocked, SIGPIPE ignored, a handler of its own.
  sigset_t held;
  sigemptyset(&held);
  sigaddset(&held, SIGTERM);
  sigaddset(&held, SIGINT);
  sigset_t previous;
  ::pthread_sigmask(SIG_BLOCK, &held, &previous);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction handler {};
  handler.sa_handler = [](int) {};
  struct sigaction old_pipe, old_hup, old_usr1;
  ::sigaction(SIGPIPE, &ignore, &old_pipe);
  ::sigaction(SIGHUP, &ignore, &old_hup);
  ::sigaction(SIGUSR1, &handler, &old_usr1);

  const std::string blocked = child_status("SigBlk");
  const std::string ignored = child_status("SigIgn");
  const std::string caught = child_status("SigCgt");

  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  ::sigaction(SIGHUP, &old_hup, nullptr);
  ::sigaction(SIGUSR1, &old_usr1, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  EXPECT_EQ(blocked, "0000000000000000");
  EXPECT_EQ(ignored, "0000000000000000");
  EXPECT_EQ(caught, "0000000000000000");
}

TEST(ProcessTest, HookRunsInTheChildBeforeExecAndItsFailureIsTheSpawnError) {
  SpawnOptions o;
  o.before_exec = [] {
    ::umask(027);  // per process: the parent's stays as it was
    return 0;
  };
  const mode_t ours = ::umask(022);
  ::umask(ours);
  EXPECT_EQ(child_status("Umask", o), "0027");
  EXPECT_EQ(child_status("Umask"), fmt_octal(ours));
  EXPECT_EQ(::umask(ours), ours);

  o.program = "/bin/true";
  o.before_exec = [] { return EPERM; };
  auto failed = platform::process::spawn(o);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind, platform::process::ErrorKind::Spawn);
  EXPECT_EQ(failed.error().code, EPERM);
  EXPECT_TRUE(failed.error().in_hook);
  auto missing = platform::process::spawn(SpawnOptions{"/no/such/program"});
  ASSERT_FALSE(missing.ok());
  EXPECT_FALSE(missing.error().in_hook);
}

// A process of its own that spawns `sleep` with `death_signal` (in a group of its own or not),
// reports the sleeper's pid and waits; this test process becomes the sleeper's reaper once that
// middle process is killed.
TEST(ProcessTest, ParentDeathSignalEndsTheChildWhenItsParentIsKilled) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  struct Case {
    int death_signal;
    bool own_group;
  };
  for (const Case c :
       {Case{SIGKILL, false}, Case{SIGKILL, true}, Case{SIGTERM, false}, Case{0, false}}) {
    const int death_signal = c.death_signal;
    SCOPED_TRACE(::testing::Message() << death_signal << (c.own_group ? ", own group" : ""));
    int report[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    pid_t middle = ::fork();
    ASSERT_GE(middle, 0);
    if (middle == 0) {
      SpawnOptions o{"/bin/sleep", {"30"}};
      o.parent_death_signal = death_signal;
      o.own_process_group = c.own_group;
      auto child = platform::process::spawn(o);
      pid_t pid = child.ok() ? child->pid() : -1;
      (void)!::write(report[1], &pid, sizeof pid);
      for (;;) ::pause();
    }
    ::close(report[1]);
    pid_t sleeper = -1;
    ASSERT_EQ(::read(report[0], &sleeper, sizeof sleeper), static_cast<ssize_t>(sizeof sleeper));
    ::close(report[0]);
    ASSERT_GT(sleeper, 0);
    ::kill(middle, SIGKILL);
    ::waitpid(middle, nullptr, 0);

    int status = 0;
    pid_t reaped = 0;
    const int tries = death_signal == 0 ? 30 : 200;  // 0.3 s to stay alive, 2 s to end
    for (int i = 0; i < tries && reaped == 0; ++i) {
      reaped = ::waitpid(sleeper, &status, WNOHANG);
      if (reaped == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (death_signal == 0) {
      EXPECT_EQ(reaped, 0) << "a child without the signal outlives its parent";
      ::kill(sleeper, SIGKILL);
      ::waitpid(sleeper, nullptr, 0);
    } else {
      ASSERT_EQ(reaped, sleeper) << "still running after its parent was killed";
      EXPECT_TRUE(WIFSIGNALED(status));
      EXPECT_EQ(WTERMSIG(status), death_signal);
    }
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// A child of its own group leads it, out of reach of a signal to the parent's group (a
// terminal's Ctrl-C); that it still ends with its parent is checked with the death signal above.
TEST(ProcessTest, AChildOfItsOwnGroupLeadsIt) {
  for (bool own : {true, false}) {
    SCOPED_TRACE(own ? "own group" : "parent's group");
    SpawnOptions o{"/bin/sleep", {"30"}};
    o.own_process_group = own;
    o.parent_death_signal = SIGKILL;
    auto child = platform::process::spawn(o);
    ASSERT_TRUE(child.ok()) << child.error().display();
    // The group is set before exec, so it holds as soon as spawn returns.
    EXPECT_EQ(::getpgid(child->pid()), own ? child->pid() : ::getpgrp());
    child->kill();
  }
}

TEST(ProcessTest, WorkingDirectoryAndPathSearch) {
  TempDir dir;
  SpawnOptions o{"pwd", {}, {}, dir.path(), true};
  auto out = platform::process::run_capture(o);
  ASSERT_TRUE(out.ok()) << out.error().display();
  EXPECT_EQ(out->out, fs::canonical(dir.path()).string() + "\n");
}

TEST(ProcessTest, OutputFileTakesStandardOutputAndErrorAppended) {
  TempDir dir;
  fs::path log = dir.path() / "out.txt";
  std::ofstream(log) << "before\n";
  SpawnOptions o{"/bin/sh", {"-c", "echo out; echo err >&2"}};
  o.output_file = log;
  auto child = platform::process::spawn(o);
  ASSERT_TRUE(child.ok()) << child.error().display();
  auto status = child->wait();
  ASSERT_TRUE(status.ok());
  std::ifstream in(log);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "before\nout\nerr\n");

  o.output_file = dir.path() / "no" / "such" / "folder" / "out.txt";
  auto failed = platform::process::spawn(o);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().code, ENOENT);
}

TEST(ProcessTest, MissingProgramIsASpawnErrorWithTheSystemText) {
  auto child = platform::process::spawn(SpawnOptions{"/no/such/program"});
  ASSERT_FALSE(child.ok());
  EXPECT_EQ(child.error().kind, platform::process::ErrorKind::Spawn);
  EXPECT_EQ(child.error().code, ENOENT);
  EXPECT_EQ(child.error().message, "No such file or directory");
  EXPECT_EQ(child.error().display(), "process: No such file or directory");
}

TEST(ProcessTest, KillStopsAndReapsTheChild) {
  auto child = platform::process::spawn(SpawnOptions{"/bin/sleep", {"30"}});
  ASSERT_TRUE(child.ok());
  pid_t pid = child->pid();
  EXPECT_TRUE(child->is_running());
  EXPECT_FALSE(child->try_wait().has_value());
  child->kill();
  EXPECT_FALSE(child->is_running());
  ASSERT_TRUE(child->try_wait().has_value());
  EXPECT_TRUE(WIFSIGNALED(*child->try_wait()));
  EXPECT_EQ(WTERMSIG(*child->try_wait()), SIGKILL);
  // Reaped: the pid is no longer our child.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  child->kill();  // a second kill does nothing
}

TEST(ProcessTest, ChildThatEndsByItselfIsSeenAsEnded) {
  auto child = platform::process::spawn(SpawnOptions{"/bin/true"});
  ASSERT_TRUE(child.ok());
  auto status = child->wait();
  ASSERT_TRUE(status.ok());
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  EXPECT_FALSE(child->is_running());
  child->kill();  // already reaped: must not signal a pid that may be reused
}

TEST(ProcessTest, ReleasedChildKeepsRunning) {
  pid_t pid;
  {
    auto child = platform::process::spawn(SpawnOptions{"/bin/sleep", {"30"}});
    ASSERT_TRUE(child.ok());
    pid = child->pid();
    platform::process::Child moved = std::move(*child);
    EXPECT_FALSE(child->valid());
    moved.release();
    EXPECT_FALSE(moved.valid());
  }
  EXPECT_EQ(::kill(pid, 0), 0);  // still alive after its handle is gone
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

TEST(ProcessTest, FindInPathCollectsEveryDistinctExecutable) {
  TempDir root;
  fs::path a = root.path() / "a", b = root.path() / "b", c = root.path() / "c";
  fs::create_directories(a);
  fs::create_directories(b);
  fs::create_directories(c / "tool");  // a folder of that name is no hit
  fs::create_symlink(a, root.path() / "a-link");
  write_executable(a / "tool");
  write_executable(b / "plain", 0644);  // not executable
  write_executable(b / "other");
  std::string sa = a.string(), sb = b.string(), sc = c.string();
  std::string link = (root.path() / "a-link").string();

  struct Case {
    std::string name;
    std::string path;
    std::size_t hits;
  } cases[] = {
      {"tool", sc + ":" + sa, 1},
      {"tool", sa + ":" + sa, 1},    // the same folder twice is one file
      {"tool", link + ":" + sa, 1},  // and so is a link to it
      {"plain", sb, 0},
      {"missing", sa + ":" + sb, 0},
      {"a/tool", root.path().string(), 0},  // only plain names are looked up
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " in " + c.path);
    EXPECT_EQ(platform::process::find_all_in_path(c.name, c.path).size(), c.hits);
    EXPECT_EQ(platform::process::find_in_path(c.name, c.path).has_value(), c.hits == 1);
  }
  EXPECT_EQ(platform::process::find_in_path("tool", sa), a / "tool");

  // Two different files of that name: ambiguous, so nothing.
  write_executable(b / "tool");
  EXPECT_EQ(platform::process::find_all_in_path("tool", sa + ":" + sb).size(), 2u);
  EXPECT_FALSE(platform::process::find_in_path("tool", sa + ":" + sb).has_value());
}

TEST(TcpProbeTest, PortTexts) {
  const std::pair<const char*, std::optional<std::uint16_t>> cases[] = {
      {"8080", 8080}, {"+8080", 8080}, {"0", 0},    {"0065535", 65535},
      {"65536", {}},  {"", {}},        {"+", {}},   {"-1", {}},
      {"++1", {}},    {"80a", {}},     {" 80", {}}, {"99999999999999999999", {}},
  };
  for (const auto& [text, port] : cases) {
    EXPECT_EQ(platform::net::parse_port(text), port) << text;
  }
}

TEST(TcpProbeTest, ParsesOnlyNumericSocketAddresses) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"127.0.0.1:50051", true},
      {"[::1]:80", true},
      {"0.0.0.0:0", true},
      {"localhost:80", false},
      {"127.0.0.1", false},
      {"127.0.0.1:65536", false},
      {"", false},
      {"1.2.3:4", false},
      {"127.0.0.1:-1", false},
      {"::1:80", false},
      {"[::1]80", false},
      {"127.0.0.1:80x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(platform::net::parse_socket_address(c.text).has_value(), c.ok);
  }
}

namespace {

// Binds a loopback port of the system's choice; gives "127.0.0.1:N", or "" on failure.
std::string bind_loopback(int fd) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    return "";
  }
  return "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
}

}  // namespace

TEST(TcpProbeTest, ConnectsToAListenerAndFailsOtherwise) {
  platform::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  std::string address = bind_loopback(listener.get());
  ASSERT_FALSE(address.empty());
  ASSERT_EQ(::listen(listener.get(), 0), 0);
  EXPECT_TRUE(platform::net::can_connect(address, std::chrono::milliseconds(500)));
  EXPECT_FALSE(platform::net::can_connect("localhost:1", std::chrono::milliseconds(500)));

  // Once the accept queue is full, further SYNs are dropped: the probe must give up in time.
  auto start = std::chrono::steady_clock::now();
  bool any_refused = false;
  for (int i = 0; i < 8 && !any_refused; ++i) {
    any_refused = !platform::net::can_connect(address, std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(any_refused);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

  // A port bound without listening refuses, and stays ours while the probe runs (a closed
  // listener's port could be taken by a parallel test in between).
  platform::UniqueFd closed(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  std::string closed_address = bind_loopback(closed.get());
  ASSERT_FALSE(closed_address.empty());
  EXPECT_FALSE(platform::net::can_connect(closed_address, std::chrono::milliseconds(500)));
}

// The time read from /proc agrees with the process's own clock of its processor time, to within
// a few clock ticks; a process that does not exist has used none.
TEST(ProcessTest, CpuTimeMatchesTheProcessClock) {
  using std::chrono::microseconds;
  auto own = [] { return microseconds(std::clock() * 1'000'000 / CLOCKS_PER_SEC); };
  microseconds proc_before = platform::process::cpu_time(::getpid());
  microseconds clock_before = own();
  volatile std::uint64_t sink = 0;
  while (own() - clock_before < std::chrono::milliseconds(200)) sink = sink + 1;
  microseconds proc_used = platform::process::cpu_time(::getpid()) - proc_before;
  microseconds clock_used = own() - clock_before;
  EXPECT_NEAR(static_cast<double>(proc_used.count()), static_cast<double>(clock_used.count()),
              50'000.0);
  EXPECT_EQ(platform::process::cpu_time(-1), microseconds(0));
}
