/*
 * Drives the launcher's lookup, build and start steps against real files, sockets and child
 * processes, then checks the returned results and the logged lines. Fixture gives a test its own
 * folder tree and a Context that points into it; the test adds an executable or a small CMake
 * workspace before calling the launcher. A started fake server writes a record file, from which
 * the tests learn its pid, its environment and whether its bind worked. The listen address and the
 * server's behaviour travel through environment variables, so each ScopedEnv must be in place
 * before the launcher runs.
 */
#include "startup/amberlode_launcher.h"

#include "test_support.h"

#include <platform/log.h>
#include <platform/unique_fd.h>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <cerrno>
#include <regex>
#include <system_error>
#include <variant>

namespace central::test {
namespace {

namespace al = amberlode_launcher;
using platform::log::Level;

// A loopback port held for the length of a test. Listening, it stands for a running database
// service. Not listening, it refuses every connection, and no one else can bind it meanwhile (it
// has no SO_REUSEADDR): an address where nothing answers, for as long as it lives.
class HeldPort {
 public:
  // The address structure starts zeroed, so bind sees port 0 and the kernel picks a free port.
  // getsockname then reads the chosen port back into the same structure.
  explicit HeldPort(bool listening) {
    fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The order matters: each call needs the one before it to have worked, and the chain stops at
    // the first failure, so errno still belongs to that call when the exception is built. A port
    // that must not listen skips only the listen step.
    if (!fd_.valid() || ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        (listening && ::listen(fd_.get(), 16) != 0) ||
        ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::system_error(errno, std::generic_category(), "loopback port");
    }
    // The port is stored in network byte order: 50000 is the bytes C3 50, and ntohs turns them
    // back into 50000 on any host.
    address_ = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  }
  // The reference is good only while this object lives. free_address returns a string by value, so
  // the text is copied before its temporary port is released.
  const std::string& address() const { return address_; }

 private:
  platform::UniqueFd fd_;
  std::string address_;
};

// A loopback port that was free a moment ago, for the fake server to bind.
std::string free_address() { return HeldPort(false).address(); }

// The value of `key` in the fake server's record ("key=value" lines); empty when absent.
std::string record_value(const fs::path& record, const std::string& key) {
  // The added line feed lets the first line match the same way as the later ones, and ties the key
  // to the start of a line, so it cannot match the tail of a longer key.
  std::string text = "\n" + read_file(record);
  std::size_t at = text.find("\n" + key + "=");
  if (at == std::string::npos) return "";
  // Skips the line feed, the key and the equals sign. For the text "\npid=42\n" and the key "pid",
  // the match is at 0, the value starts at 0 + 3 + 2 = 5, the next line feed is at 7, and two
  // characters are taken. If the last line has no line feed, the length is huge and substr cuts it
  // at the end of the text.
  at += key.size() + 2;
  return text.substr(at, text.find('\n', at) - at);
}

// The outcome of the last attempt with the address that attempt used. A successful launch keeps
// its child inside the status, so this object must outlive any reference to the child.
struct Launch {
  platform::Result<al::AmberlodeStatus, std::string> status;
  std::string address;
};

// ensure_running with AMBERLODE_LISTEN_ADDR at a loopback port that was free a moment ago. A
// parallel test can take the port first: it answers before anything is started, or the fake
// server's bind fails (it records that and ends). The launch is then tried at another port, as the
// database service's own tests do.
Launch launch_at_free_port(const al::Context& context, const fs::path& record) {
  // The loop has no condition of its own: it ends at the return below, after an attempt that did
  // not lose its port or after the fifth one.
  for (int attempt = 1;; ++attempt) {
    std::string address = free_address();
    ScopedEnv env("AMBERLODE_LISTEN_ADDR", address);
    // A record left by an earlier attempt would satisfy wait_for_file at once and give a stale pid
    // and bind result.
    fs::remove(record);
    auto status = al::ensure_running(context);
    // A server was started in two cases: the launcher reports Launched, or it fails with the error
    // for a service that never became ready. Other errors, such as a failed spawn, leave this
    // false and are returned without a retry.
    bool started = status.ok() ? std::holds_alternative<al::Launched>(*status)
                               : status.error().starts_with("Amberlode was launched");
    // Success without a launch means something already answered at the port, so another process
    // took it first.
    bool lost = status.ok() && !started;
    if (started && wait_for_file(record) && record_value(record, "bind") == "failed") {
      lost = true;
      // The launcher can report success although its own server failed to bind, because whoever
      // holds the port answers the probe. The child is then ended through its handle. In the error
      // case there is no handle, so the pid comes from the record and waitpid collects the ended
      // process.
      if (status.ok()) {
        std::get<al::Launched>(*status).child.kill();
      } else {
        ::waitpid(std::stoi(record_value(record, "pid")), nullptr, 0);  // released, still ours
      }
    }
    // The fifth attempt is returned even when its port was lost. If something else was already
    // answering there, the status is AlreadyRunning, and the callers' check for Launched fails the
    // test.
    if (!lost || attempt == 5) return {std::move(status), address};
  }
}

// Level, text and target must all match exactly, so a line from another part of the program with
// the same words does not count.
bool logged(const platform::log::Capture& capture, Level level, const std::string& message) {
  for (const auto& l : capture.lines()) {
    if (l.level == level && l.message == message && l.target == al::kLogTarget) return true;
  }
  return false;
}

// Makes the missing parent folders and replaces a file already there. The mode is set to 750
// whatever the source file had, so the copy can be executed by its owner.
void put_executable(const fs::path& path, const fs::path& from = FAKE_AMBERLODE_PATH) {
  fs::create_directories(path.parent_path());
  fs::copy_file(from, path, fs::copy_options::overwrite_existing);
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

// A source workspace whose amberlode-server target copies `server` into the build folder (or
// runs `command` instead), built with the real cmake.
void make_workspace(const fs::path& root, const std::string& command = "") {
  // C++ leaves the ${...} parts alone; cmake expands them when it configures the workspace.
  // Copying into CMAKE_BINARY_DIR puts the result in target/debug or target/release, whichever
  // folder the launcher builds in.
  std::string build = command.empty() ? "${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/server "
                                        "${CMAKE_BINARY_DIR}/amberlode-server"
                                      : command;
  // The marker sits in a CMake comment, so the launcher sees it and cmake ignores it. NONE enables
  // no language, which spares each test the compiler checks.
  write_file(root / "CMakeLists.txt",
             "# [workspace]\ncmake_minimum_required(VERSION 3.25)\nproject(fixture NONE)\n"
             "add_custom_target(amberlode-server COMMAND " +
                 build + ")\n");
  write_file(root / "server", "#!/bin/sh\nexit 0\n");
  fs::permissions(root / "server", fs::perms::owner_all);
}

// Member order matters: the folders and the record path are made from tmp, and record_env from
// record. Destruction runs the other way round, so the variable is dropped before the temporary
// folder.
struct Fixture {
  TempDir tmp;
  fs::path hub_dir = tmp.path() / "hub";
  fs::path cwd = tmp.path() / "cwd";
  fs::path path_dir = tmp.path() / "path";
  fs::path record = tmp.path() / "record.txt";  // written by the fake server
  // Set for the whole test, since the fake server finds its record path in the environment it
  // inherits.
  ScopedEnv record_env{"FAKE_AMBERLODE_RECORD", record.string()};

  Fixture() {
    fs::create_directories(hub_dir);
    fs::create_directories(cwd);
    fs::create_directories(path_dir);
  }
  // The search path holds only the fixture's own folder, so an amberlode-server installed on the
  // machine cannot be found by accident. The hub file itself is never created; its path only tells
  // the launcher which folder the hub is in. Tests change the returned copy freely.
  al::Context context() const {
    al::Context c;
    c.exe_path = hub_dir / "velmora_central";
    c.current_dir = cwd;
    c.search_path = path_dir.string();
    return c;
  }
};

TEST(AmberlodeLauncherTest, WorkspaceRootMarker) {
  TempDir tmp;
  // An absent content means no CMakeLists.txt is written. The last case holds the marker and is
  // still refused, because the byte FF can never occur in UTF-8.
  struct Case {
    const char* name;
    std::optional<std::string> content;
    bool root;
  } cases[] = {
      {"marker line", "# [workspace]\nproject(x)\n", true},
      {"marker anywhere", "project(x) # see [workspace]", true},
      {"no marker", "project(x)\n", false},
      {"missing file", std::nullopt, false},
      {"not UTF-8", "# [workspace]\n\xff\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path dir = tmp.path() / c.name;
    fs::create_directories(dir);
    if (c.content) write_file(dir / "CMakeLists.txt", *c.content);
    EXPECT_EQ(al::is_workspace_root(dir), c.root);
  }
  // Here the name exists but is a folder, so testing for existence alone would give the wrong
  // answer.
  fs::create_directories(tmp.path() / "folder/CMakeLists.txt");
  EXPECT_FALSE(al::is_workspace_root(tmp.path() / "folder"));
}

TEST(AmberlodeLauncherTest, ExecutableDiscoveryOrder) {
  Fixture f;
  auto context = f.context();
  fs::path beside = f.hub_dir / "amberlode-server";
  fs::path debug = f.cwd / "target/debug/amberlode-server";
  fs::path release = f.cwd / "target/release/amberlode-server";
  fs::path in_path = f.path_dir / "amberlode-server";
  // All four candidates are present from the start and are removed best first, so each step shows
  // which one wins among those left, not merely that it can be found.
  for (const auto& p : {beside, debug, release, in_path}) put_executable(p);

  platform::log::Capture capture;
  EXPECT_EQ(al::find_executable(context), beside);
  EXPECT_TRUE(logged(capture, Level::Info, "Found amberlode-server at " + beside.string()));
  fs::remove(beside);
  EXPECT_EQ(al::find_executable(context), debug);
  fs::remove(debug);
  EXPECT_EQ(al::find_executable(context), release);
  fs::remove(release);
  EXPECT_EQ(al::find_executable(context), in_path);
  EXPECT_TRUE(
      logged(capture, Level::Info, "Found amberlode-server in PATH at " + in_path.string()));

  // Two different files on the search path: neither is taken.
  put_executable(f.tmp.path() / "path2/amberlode-server");
  // A lookup that took the first match would return the copy in path_dir here; an empty result
  // shows that two candidates count as ambiguous.
  context.search_path = f.path_dir.string() + ":" + (f.tmp.path() / "path2").string();
  EXPECT_FALSE(al::find_executable(context).has_value());

  // Unknown executable path and current directory: only the search path is left.
  context.exe_path.reset();
  context.current_dir.reset();
  context.search_path = f.path_dir.string();
  EXPECT_EQ(al::find_executable(context), in_path);
}

// The release profile needs a folder named exactly "release": "Release" differs in case and
// "release-1" is a longer name, so both fall back to debug, as does a Context with no executable
// path.
TEST(AmberlodeLauncherTest, BuildProfileFollowsTheHubFolder) {
  al::Context c;
  EXPECT_EQ(al::build_profile(c), "debug");
  c.exe_path = "/w/target/release/velmora_central";
  EXPECT_EQ(al::build_profile(c), "release");
  c.exe_path = "/w/target/Release/velmora_central";
  EXPECT_EQ(al::build_profile(c), "debug");
  c.exe_path = "/w/release-1/velmora_central";
  EXPECT_EQ(al::build_profile(c), "debug");
}

// Only a release executable exists, while this hub folder would select the debug profile. A build
// would therefore have left a target/debug folder, and its absence shows that none was started.
TEST(AmberlodeLauncherTest, EnsureBuiltWithTheExecutablePresentBuildsNothing) {
  Fixture f;
  put_executable(f.cwd / "target/release/amberlode-server");
  platform::log::Capture capture;
  ASSERT_TRUE(al::ensure_built(f.context()).ok());
  EXPECT_TRUE(logged(capture, Level::Info,
                     "Dépendances (amberlode-server, velmolattis_participant) déjà présentes."));
  EXPECT_FALSE(fs::exists(f.cwd / "target/debug"));
}

TEST(AmberlodeLauncherTest, EnsureBuiltWithoutWorkspaceRoot) {
  Fixture f;
  // A root ten folders above the current directory is out of reach from there.
  fs::path deep = f.tmp.path() / "ws";
  make_workspace(deep);
  // The path becomes ws/1/2/.../10. The search covers ten folders counting the starting one, here
  // 10 up to 1, so ws would be the eleventh. Starting from 9 instead, the tenth folder is ws
  // itself.
  for (int i = 1; i <= 10; ++i) deep /= std::to_string(i);
  fs::create_directories(deep);
  auto context = f.context();
  context.current_dir = deep;
  platform::log::Capture capture;
  auto built = al::ensure_built(context);
  ASSERT_FALSE(built.ok());
  EXPECT_EQ(built.error(),
            "Racine du workspace introuvable (pas de CMakeLists.txt [workspace] depuis le "
            "répertoire courant ou le chemin de l'exécutable). Lancez Central depuis la racine du "
            "dépôt ou placez amberlode-server dans le même dossier que l'exécutable.");
  EXPECT_TRUE(logged(capture, Level::Info,
                     "amberlode-server introuvable, construction de velmolattis_participant et "
                     "amberlode-service..."));
  EXPECT_FALSE(fs::exists(f.tmp.path() / "ws/target"));

  // Nine folders up is still in reach: the build runs there, but the executable does not land
  // where the lookup searches.
  context.current_dir = deep.parent_path();
  // The build writes to ws/target/debug, but the lookup afterwards searches target/debug under the
  // current directory, ws/1/.../9. That is why a build that worked still ends in an error.
  auto nine = al::ensure_built(context);
  ASSERT_FALSE(nine.ok());
  EXPECT_TRUE(logged(capture, Level::Debug,
                     "Workspace root (from cwd): " + (f.tmp.path() / "ws").string()));
  EXPECT_EQ(nine.error(),
            "amberlode-service a été construit mais l'exécutable amberlode-server est toujours "
            "introuvable. Vérifiez target/debug.");
  EXPECT_TRUE(fs::exists(f.tmp.path() / "ws/target/debug/amberlode-server"));
}

TEST(AmberlodeLauncherTest, EnsureBuiltFromTheCurrentDirectoryAndFromTheExecutable) {
  Fixture f;
  fs::path ws = f.tmp.path() / "ws";
  make_workspace(ws);

  auto from_cwd = f.context();
  // The hub folder lies outside the workspace, so the root can only come from the current
  // directory.
  from_cwd.current_dir = ws;
  platform::log::Capture capture;
  auto built = al::ensure_built(from_cwd);
  ASSERT_TRUE(built.ok()) << built.error();
  EXPECT_TRUE(fs::exists(ws / "target/debug/amberlode-server"));
  EXPECT_TRUE(
      logged(capture, Level::Info,
             "Construction de velmolattis_participant, amberlode-service (profile: debug)..."));
  EXPECT_TRUE(logged(capture, Level::Info, "Packages construits avec succès."));

  // A hub in <root>/target/release: the release build, found beside the hub afterwards.
  auto from_exe = f.context();
  // The current directory is again the empty one, so the root is found by going up from the hub:
  // release, target, ws. The debug executable built above is out of the lookup's reach and cannot
  // make this step pass without a build.
  from_exe.exe_path = ws / "target/release/velmora_central";
  auto release = al::ensure_built(from_exe);
  ASSERT_TRUE(release.ok()) << release.error();
  EXPECT_TRUE(logged(capture, Level::Debug, "Workspace root (from exe): " + ws.string()));
  EXPECT_TRUE(
      logged(capture, Level::Info,
             "Construction de velmolattis_participant, amberlode-service (profile: release)..."));
  EXPECT_TRUE(fs::exists(ws / "target/release/amberlode-server"));
  // The cache entry's type depends on how the variable was given to cmake, so any type is
  // accepted. The line feeds tie the match to one whole line.
  EXPECT_TRUE(std::regex_search(read_file(ws / "target/release/CMakeCache.txt"),
                                std::regex("\nCMAKE_BUILD_TYPE:[A-Z]+=Release\n")));
}

TEST(AmberlodeLauncherTest, EnsureBuiltReportsAFailingOrMissingBuildTool) {
  Fixture f;
  fs::path ws = f.tmp.path() / "ws";
  // Configuring this workspace works; only the target's command fails, so the error must come from
  // the build step.
  make_workspace(ws, "${CMAKE_COMMAND} -E false");
  auto context = f.context();
  context.current_dir = ws;
  auto failed = al::ensure_built(context);
  ASSERT_FALSE(failed.ok());
  const std::string head = "cmake --build target/debug --target amberlode-server a échoué:\n";
  EXPECT_TRUE(failed.error().starts_with(head)) << failed.error();
  EXPECT_GT(failed.error().size(), head.size());  // the tool's standard error follows

  context.build_tool = "/no/such/cmake";
  // Without the configured folder the launcher has to begin again at the configure step, where the
  // missing tool is met first.
  fs::remove_all(ws / "target");
  auto missing = al::ensure_built(context);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "Impossible de lancer /no/such/cmake: No such file or directory");
}

TEST(AmberlodeLauncherTest, FailedBuildReportsItsTrimmedStandardError) {
  Fixture f;
  fs::path ws = f.tmp.path() / "ws";
  make_workspace(ws);
  write_file(ws / "target/debug/CMakeCache.txt", "");  // configured already: the build step runs
  fs::path tool = f.tmp.path() / "tool";
  // The arguments are unescaped twice, by C++ and then by the shell's printf: '\\377' reaches the
  // script as \377 and comes out as the byte FF. That byte is not valid UTF-8, so the error text
  // shows the replacement character U+FFFD, the bytes EF BF BD, in its place.
  struct Case {
    const char* name;
    std::string printf_args;  // what the tool writes to its standard error
    std::string tail;         // what follows the line feed in the error text
  } cases[] = {
      {"white space around", "'  \\n\\tlink error: x\\n\\n  '", "link error: x"},
      {"empty", "''", ""},
      {"only white space", "' \\n '", ""},
      {"not UTF-8", "'bad \\377 byte'", "bad \xEF\xBF\xBD byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The script ignores its arguments and always fails with status 3. Its "out" goes to standard
    // output, so the exact comparison below also proves that only standard error is reported.
    write_file(tool, "#!/bin/sh\nprintf " + c.printf_args + " >&2\necho out\nexit 3\n");
    fs::permissions(tool, fs::perms::owner_all);
    auto context = f.context();
    context.current_dir = ws;
    context.build_tool = tool.string();
    auto built = al::ensure_built(context);
    ASSERT_FALSE(built.ok());
    EXPECT_EQ(
        built.error(),
        tool.string() + " --build target/debug --target amberlode-server a échoué:\n" + c.tail);
  }
}

// The cases pin whole folder names: "lib" directly followed by "velmora-central", under any
// prefix. A longer name such as "libexec" or "velmora-central-old" does not count. The test
// creates none of these paths, so the answer has to come from the path's text.
TEST(AmberlodeLauncherTest, InstalledLayoutIsTheHubInLibVelmoraCentral) {
  struct Case {
    std::optional<fs::path> exe;
    bool installed;
  } cases[] = {
      {"/usr/lib/velmora-central/velmora_central", true},
      {"/tmp/root/usr/lib/velmora-central/velmora_central", true},
      {"/usr/lib/velmora-central-old/velmora_central", false},
      {"/usr/libexec/velmora-central/velmora_central", false},
      {"/opt/velmora-central/velmora_central", false},
      {"/w/target/release/velmora_central", false},
      {std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exe ? c.exe->string() : "unknown executable");
    al::Context context;
    context.exe_path = c.exe;
    EXPECT_EQ(al::is_installed_layout(context), c.installed);
  }
}

TEST(AmberlodeLauncherTest, AnInstalledHubNeverBuilds) {
  Fixture f;
  // A source workspace right in the current directory must not tempt it.
  make_workspace(f.cwd);
  auto context = f.context();
  const fs::path installed = f.tmp.path() / "usr/lib/velmora-central";
  fs::create_directories(installed);
  context.exe_path = installed / "velmora_central";
  platform::log::Capture capture;
  auto built = al::ensure_built(context);
  ASSERT_FALSE(built.ok());
  EXPECT_EQ(built.error(), "Installation incomplète : amberlode-server est absent de " +
                               installed.string() + ". Réinstallez le paquet velmora-central.");
  // The line logged ahead of a build contains "construction" in lower case, so finding it would
  // mean the launcher had chosen to build. The missing target folder below is the second proof.
  for (const auto& l : capture.lines()) {
    EXPECT_EQ(l.message.find("construction"), std::string::npos) << l.message;
  }
  EXPECT_FALSE(fs::exists(f.cwd / "target"));

  // With the same Context, the executable beside the hub is enough: an installed hub still uses
  // the normal lookup and is only barred from building.
  put_executable(installed / "amberlode-server");
  EXPECT_TRUE(al::ensure_built(context).ok());
}

TEST(AmberlodeLauncherTest, ProbeOfALoopbackListenerAndOfAClosedPort) {
  // Nothing ever accepts here. The kernel completes the connection for a listening socket by
  // itself, which is all the probe needs.
  HeldPort listener(true);
  HeldPort closed(false);
  platform::log::Capture capture;
  EXPECT_TRUE(al::is_reachable(listener.address(), std::chrono::milliseconds(500)));
  EXPECT_TRUE(logged(capture, Level::Debug, "Amberlode is reachable at " + listener.address()));
  EXPECT_FALSE(al::is_reachable(closed.address(), std::chrono::milliseconds(500)));
  EXPECT_TRUE(logged(capture, Level::Debug, "Amberlode is not reachable at " + closed.address()));
}

// No executable is placed anywhere, so success shows that the address is probed before the lookup
// can fail.
TEST(AmberlodeLauncherTest, AlreadyRunningNeedsNoExecutable) {
  Fixture f;
  HeldPort listener(true);
  ScopedEnv address("AMBERLODE_LISTEN_ADDR", listener.address());
  platform::log::Capture capture;
  auto status = al::ensure_running(f.context());
  ASSERT_TRUE(status.ok()) << status.error();
  EXPECT_TRUE(std::holds_alternative<al::AlreadyRunning>(*status));
  EXPECT_TRUE(
      logged(capture, Level::Info, "Checking if Amberlode is running at " + listener.address()));
  EXPECT_TRUE(
      logged(capture, Level::Info, "Amberlode is already running at " + listener.address()));
}

TEST(AmberlodeLauncherTest, RunningFailsWithoutExecutableOrWithAnUnusableAddress) {
  Fixture f;
  {
    // The inner block releases the port and the variable before the bad addresses are tried.
    HeldPort closed(false);
    ScopedEnv address("AMBERLODE_LISTEN_ADDR", closed.address());
    platform::log::Capture capture;
    auto status = al::ensure_running(f.context());
    ASSERT_FALSE(status.ok());
    const std::string text =
        "Could not find amberlode-server executable. Please ensure it is built (cmake --build "
        "target/debug --target amberlode-server) or available in PATH.";
    EXPECT_EQ(status.error(), text);
    EXPECT_TRUE(logged(capture, Level::Error, text));
  }
  // With an executable in place the lookup would succeed, so the errors below can only be about
  // the address.
  put_executable(f.hub_dir / "amberlode-server");
  for (const char* bad : {"", "localhost:50051", "127.0.0.1"}) {
    SCOPED_TRACE(bad);
    ScopedEnv address("AMBERLODE_LISTEN_ADDR", bad);
    auto status = al::ensure_running(f.context());
    ASSERT_FALSE(status.ok());
    EXPECT_TRUE(status.error().starts_with("Invalid Amberlode address '")) << status.error();
    EXPECT_FALSE(fs::exists(f.cwd / "data"));  // nothing was started
  }
}

TEST(AmberlodeLauncherTest, LaunchesAndWaitsUntilTheServiceAnswers) {
  Fixture f;
  put_executable(f.hub_dir / "amberlode-server");
  platform::log::Capture capture;
  auto launch = launch_at_free_port(f.context(), f.record);
  ASSERT_TRUE(launch.status.ok()) << launch.status.error();
  ASSERT_TRUE(std::holds_alternative<al::Launched>(*launch.status));
  // A reference into launch.status, valid while launch lives; killing through it acts on the one
  // real handle.
  auto& child = std::get<al::Launched>(*launch.status).child;
  EXPECT_TRUE(child.is_running());
  fs::path data = f.cwd / "data/amberlode";
  EXPECT_TRUE(fs::is_directory(data));
  ASSERT_TRUE(wait_for_file(f.record));
  // The whole record is compared, so its order and the absence of other lines are checked too. The
  // equal pids show that the child handle belongs to the server itself and not to a shell in
  // between.
  EXPECT_EQ(read_file(f.record), "pid=" + std::to_string(child.pid()) +
                                     "\nAMBERLODE_DATA_DIR=" + data.string() +
                                     "\nAMBERLODE_LISTEN_ADDR=" + launch.address + "\nbind=ok\n");
  EXPECT_TRUE(logged(capture, Level::Info,
                     "Launching Amberlode from " + (f.hub_dir / "amberlode-server").string()));
  EXPECT_TRUE(logged(capture, Level::Info, "Amberlode launched successfully"));
  EXPECT_TRUE(logged(capture, Level::Debug, "Waiting for Amberlode to be ready (attempt 1/10)"));
  // How many probes are needed depends on the machine, so only the fixed start and end of the line
  // are checked.
  bool ready = false;
  for (const auto& l : capture.lines()) {
    ready |=
        l.message.starts_with("Amberlode is now ready after ") && l.message.ends_with(" attempts");
  }
  EXPECT_TRUE(ready);
  child.kill();
  EXPECT_FALSE(child.is_running());
}

TEST(AmberlodeLauncherTest, ServiceThatNeverAnswersIsLeftRunning) {
  Fixture f;
  put_executable(f.hub_dir / "amberlode-server");
  HeldPort closed(false);  // nothing can answer there while the test runs
  ScopedEnv address("AMBERLODE_LISTEN_ADDR", closed.address());
  ScopedEnv silent("FAKE_AMBERLODE_SILENT", "1");
  // This service never answers, however long it is given: short pauses keep the test quick.
  auto context = f.context();
  // Ten pauses of 10 ms add up to about 100 ms, against whatever the default pause would cost.
  context.ready_pause = std::chrono::milliseconds(10);
  context.connect_timeout = std::chrono::milliseconds(100);
  platform::log::Capture capture;
  auto status = al::ensure_running(context);
  ASSERT_FALSE(status.ok());
  const std::string text = "Amberlode was launched but failed to become ready after 10 attempts";
  EXPECT_EQ(status.error(), text);
  EXPECT_TRUE(logged(capture, Level::Error, text));
  int waits = 0;
  // Each comparison adds 0 or 1, so the sum is the number of waiting lines, and exactly ten must
  // appear.
  for (const auto& l : capture.lines()) waits += l.message.starts_with("Waiting for Amberlode");
  EXPECT_EQ(waits, 10);
  EXPECT_TRUE(logged(capture, Level::Debug, "Waiting for Amberlode to be ready (attempt 10/10)"));

  ASSERT_TRUE(wait_for_file(f.record));
  // A failed status carries no child handle, so the pid can only come from the server's record.
  pid_t pid = std::stoi(record_value(f.record, "pid"));
  // Signal 0 delivers nothing and only asks whether the process exists. The process is a child of
  // the test, which therefore has to kill it and then collect it with waitpid.
  EXPECT_EQ(::kill(pid, 0), 0);  // still running on its own
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// The attempts the launch logged, and the last "ready after" count (0: none).
int ready_after(const platform::log::Capture& capture) {
  int attempts = 0;
  std::regex ready(R"(Amberlode is now ready after (\d+) attempts)");
  for (const auto& l : capture.lines()) {
    std::smatch m;
    // regex_match needs the whole line to fit. "Amberlode is now ready after 2 attempts" gives 2,
    // and a later matching line replaces an earlier one.
    if (std::regex_match(l.message, m, ready)) attempts = std::stoi(m[1]);
  }
  return attempts;
}

TEST(AmberlodeLauncherTest, TheServicesReadinessSignalCutsThePauseShort) {
  Fixture f;
  // The real server is used here, because the fake one does not send the readiness signal.
  put_executable(f.hub_dir / "amberlode-server", AMBERLODE_SERVER_PATH);
  // Without the signal this launch would take a whole minute: the first probe comes before the
  // service listens, and the second only after the pause.
  auto context = f.context();
  context.ready_pause = std::chrono::seconds(60);
  ScopedEnv address("AMBERLODE_LISTEN_ADDR", free_address());
  platform::log::Capture capture;
  const auto start = std::chrono::steady_clock::now();
  auto status = al::ensure_running(context);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(status.ok()) << status.error();
  ASSERT_TRUE(std::holds_alternative<al::Launched>(*status));
  auto& child = std::get<al::Launched>(*status).child;
  // Staying under the 60 seconds shows that no full pause was waited out.
  EXPECT_LT(elapsed, context.ready_pause);
  EXPECT_TRUE(logged(capture, Level::Debug, "Waiting for Amberlode to be ready (attempt 1/10)"));
  // One attempt means the server was already listening at the first probe; two means the signal
  // woke the launcher for a second. A third would need a whole pause in between.
  EXPECT_GE(ready_after(capture), 1);
  EXPECT_LE(ready_after(capture), 2);
  EXPECT_TRUE(logged(capture, Level::Info, "Amberlode launched successfully"));
  std::string environ = read_file("/proc/" + std::to_string(child.pid()) + "/environ");
  // The entries in environ are separated by NUL bytes, so the search includes one on each side to
  // match the whole entry. The length must be given: 1 + 18 for the name + 2 for "=3" + 1 = 22.
  // Without it the string would end at its first NUL and be empty, and an empty string is found
  // everywhere.
  EXPECT_NE(environ.find(std::string("\0AMBERLODE_READY_FD=3\0", 22)), std::string::npos);
  child.kill();
}

TEST(AmberlodeLauncherTest, AServiceThatDoesNotSignalIsWaitedForAsBefore) {
  Fixture f;
  put_executable(f.hub_dir / "amberlode-server");
  auto context = f.context();
  context.ready_pause = std::chrono::milliseconds(400);
  // The stand-in knows nothing of the signal; it listens a little after it starts, so the first
  // probe finds nothing and the second comes after the whole pause.
  ScopedEnv delay("FAKE_AMBERLODE_DELAY_MS", "100");
  platform::log::Capture capture;
  // The clock also covers attempts repeated for a lost port. That can only lengthen the time, so
  // the lower bound below still holds.
  const auto start = std::chrono::steady_clock::now();
  auto launch = launch_at_free_port(context, f.record);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(launch.status.ok()) << launch.status.error();
  ASSERT_TRUE(std::holds_alternative<al::Launched>(*launch.status));
  EXPECT_GE(elapsed, context.ready_pause);
  // A loaded machine may start the stand-in later still, but never answers before the pause.
  EXPECT_GE(ready_after(capture), 2);
  std::get<al::Launched>(*launch.status).child.kill();
}

TEST(AmberlodeLauncherTest, AServiceThatEndsAtOnceStillGetsEveryPause) {
  Fixture f;
  // Ends at once without a signal: its end of the pipe closes, and the pauses stay whole.
  write_file(f.hub_dir / "amberlode-server", "#!/bin/sh\nexit 0\n");
  fs::permissions(f.hub_dir / "amberlode-server", fs::perms::owner_all);
  HeldPort closed(false);
  ScopedEnv address("AMBERLODE_LISTEN_ADDR", closed.address());
  auto context = f.context();
  // Ten pauses of 30 ms make at least 300 ms. Taking the closed pipe for a readiness signal would
  // cut them short and fail the time check below.
  context.ready_pause = std::chrono::milliseconds(30);
  platform::log::Capture capture;
  const auto start = std::chrono::steady_clock::now();
  auto status = al::ensure_running(context);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), "Amberlode was launched but failed to become ready after 10 attempts");
  EXPECT_GE(elapsed, 10 * context.ready_pause);
}

TEST(AmberlodeLauncherTest, DataDirectoryFollowsTheHubFolderAndLocalAppData) {
  Fixture f;
  // The name with spaces and brackets also shows that such a path survives the lookup and the
  // launch.
  fs::path program_files = f.tmp.path() / "Program Files (x86)/Velmora";
  put_executable(program_files / "amberlode-server");
  put_executable(f.hub_dir / "amberlode-server");
  fs::path local = f.tmp.path() / "local";
  struct Case {
    const char* name;
    fs::path hub_dir;
    std::optional<std::string> local_app_data;
    fs::path data;
    bool installed;  // the "Installed app" line is logged
  } cases[] = {
      {"Program Files with LOCALAPPDATA", program_files, local.string(),
       local / "Velmora-ULV/data/amberlode", true},
      {"Program Files without LOCALAPPDATA", program_files, std::nullopt, f.cwd / "data/amberlode",
       false},
      {"elsewhere with LOCALAPPDATA", f.hub_dir, local.string(), f.cwd / "data/amberlode", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Folders left by the previous case would make the is_directory check pass without this launch
    // having created anything.
    fs::remove_all(local);
    fs::remove_all(f.cwd / "data");
    auto context = f.context();
    context.exe_path = c.hub_dir / "velmora_central";
    // The absent value stands for the variable not being set at all, which the second case needs
    // even if the test run's own environment has one.
    ScopedEnv appdata("LOCALAPPDATA", c.local_app_data);
    platform::log::Capture capture;
    auto launch = launch_at_free_port(context, f.record);
    ASSERT_TRUE(launch.status.ok()) << launch.status.error();
    ASSERT_TRUE(std::holds_alternative<al::Launched>(*launch.status));
    EXPECT_TRUE(fs::is_directory(c.data));
    EXPECT_TRUE(wait_for_file(f.record));
    EXPECT_EQ(record_value(f.record, "AMBERLODE_DATA_DIR"), c.data.string());
    // A flag is needed because the line must also be shown to be absent in the cases that keep
    // their data under the current directory.
    bool installed_line = false;
    for (const auto& l : capture.lines()) {
      installed_line |= l.message.starts_with("Installed app: using LOCALAPPDATA");
    }
    EXPECT_EQ(installed_line, c.installed);
    if (c.installed) {
      EXPECT_TRUE(
          logged(capture, Level::Info,
                 "Installed app: using LOCALAPPDATA for Amberlode data: " + c.data.string()));
    }
    // Ended before the next round, which deletes the data folders and uses the same record path
    // again.
    std::get<al::Launched>(*launch.status).child.kill();
  }
}

TEST(AmberlodeLauncherTest, ADataFolderThatCannotBeMadeOnlyWarns) {
  Fixture f;
  put_executable(f.hub_dir / "amberlode-server");
  // A plain file named data blocks the creation of data/amberlode. The launch goes on regardless,
  // and the server is still given the path that could not be made.
  write_file(f.cwd / "data", "a file in the way");
  platform::log::Capture capture;
  auto launch = launch_at_free_port(f.context(), f.record);
  ASSERT_TRUE(launch.status.ok()) << launch.status.error();
  ASSERT_TRUE(std::holds_alternative<al::Launched>(*launch.status));
  EXPECT_TRUE(logged(capture, Level::Warn, "Could not create data directory: Not a directory"));
  EXPECT_TRUE(wait_for_file(f.record));
  EXPECT_EQ(record_value(f.record, "AMBERLODE_DATA_DIR"), (f.cwd / "data/amberlode").string());
  std::get<al::Launched>(*launch.status).child.kill();
}

TEST(AmberlodeLauncherTest, AnExecutableThatCannotBeStarted) {
  Fixture f;
  put_executable(f.hub_dir / "amberlode-server");
  // The file can be found but has no execute bit for anyone, so the system refuses to run it even
  // for root. The error is then about the spawn and not about a missing executable.
  fs::permissions(f.hub_dir / "amberlode-server", fs::perms::owner_read);
  HeldPort closed(false);
  ScopedEnv address("AMBERLODE_LISTEN_ADDR", closed.address());
  platform::log::Capture capture;
  auto status = al::ensure_running(f.context());
  ASSERT_FALSE(status.ok());
  // The child's failure to execute comes back as the launcher's own error, without waiting through
  // the readiness attempts. The log line below carries the same text behind a prefix.
  EXPECT_EQ(status.error(), "Failed to spawn amberlode-server: Permission denied");
  EXPECT_TRUE(
      logged(capture, Level::Error,
             "Failed to launch Amberlode: Failed to spawn amberlode-server: Permission denied"));
}

}  // namespace
}  // namespace central::test
