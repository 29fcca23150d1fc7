// Makes sure the database service (amberlode-server) exists and answers while the hub starts:
// finds its executable (beside the hub, in target/<profile>, or once in PATH), builds it from the
// source workspace with CMake when it is missing (never in an installed layout), probes its TCP
// address, starts it as a child process when nothing answers and waits until it does, woken early
// by the service's readiness signal. Keeps no state; every call blocks.
// Called on the main thread during start-up, before anything else runs; takes no locks.
#pragma once

#include <platform/process.h>
#include <platform/result.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace central::amberlode_launcher {

inline constexpr const char* kLogTarget = "velmora_central::amberlode_launcher";

// The workspace packages the build stands for, in order. Their CMake target is kBuildTarget.
inline constexpr std::array<std::string_view, 2> kRequiredPackages = {"velmolattis_participant",
                                                                      "amberlode-service"};
inline constexpr std::string_view kBuildTarget = "amberlode-server";
inline constexpr std::string_view kExecutableStem = "amberlode-server";
inline constexpr std::string_view kWorkspaceManifest = "CMakeLists.txt";

inline constexpr std::chrono::milliseconds kConnectTimeout{500};
inline constexpr int kReadyAttempts = 10;
inline constexpr std::chrono::milliseconds kReadyPause{500};
inline constexpr int kMaxWorkspaceSearchDepth = 10;
// Names, for the started service, the descriptor on which it signals that it listens.
inline constexpr std::string_view kReadyFdVariable = "AMBERLODE_READY_FD";
// Where a package installs the hub and the service, below its prefix.
inline constexpr std::string_view kInstalledDir = "lib/velmora-central";

// The service has answered before anything was started: nothing is held.
struct AlreadyRunning {};
// This call started the service; the caller owns the child and stops it when the hub ends.
struct Launched {
  platform::process::Child child;
};
using AmberlodeStatus = std::variant<AlreadyRunning, Launched>;

// What the launcher reads from its own process. Tests replace parts of it.
struct Context {
  std::optional<std::filesystem::path> exe_path;     // the hub's executable; none: unknown
  std::optional<std::filesystem::path> current_dir;  // none: unknown
  std::optional<std::string> search_path;            // the PATH value
  std::chrono::milliseconds connect_timeout = kConnectTimeout;
  std::chrono::milliseconds ready_pause = kReadyPause;
  std::string build_tool = "cmake";  // looked up in PATH unless it holds a '/'

  static Context from_process();
};

// "amberlode-server" with the platform's executable suffix.
std::string executable_name();

// True when <dir>/CMakeLists.txt reads whole as UTF-8 and contains "[workspace]".
bool is_workspace_root(const std::filesystem::path& dir);

// True when the hub's executable lies in <prefix>/lib/velmora-central: an installed package.
bool is_installed_layout(const Context& context);

// "release" when the hub's executable lies in a folder named exactly "release", else "debug".
std::string build_profile(const Context& context);

// The executable beside the hub, in <cwd>/target/debug, in <cwd>/target/release, or the one file
// of that name in PATH (two or more: none), first match wins.
std::optional<std::filesystem::path> find_executable(const Context& context);

// Success when the executable can be found; otherwise, in an installed layout, the error that
// the installation is incomplete; elsewhere finds the workspace root and runs
// `cmake --build target/<profile> --target amberlode-server` there (configuring first when the
// build folder has no cache). Errors are French texts for the start-up to show.
platform::Result<void, std::string> ensure_built(const Context& context = Context::from_process());

// True when a TCP connection to the numeric address opens within `timeout`; closed at once.
bool is_reachable(std::string_view address, std::chrono::milliseconds timeout = kConnectTimeout);

// AlreadyRunning when the address answers; else starts the executable with AMBERLODE_DATA_DIR,
// AMBERLODE_LISTEN_ADDR and a readiness pipe (killed by the kernel if the calling thread ends
// before it, so call it from a thread that lives as long as the hub), and probes up to ten times;
// each pause after a failed probe ends early when the service signals. Errors are English texts
// (also logged).
platform::Result<AmberlodeStatus, std::string> ensure_running(
    const Context& context = Context::from_process());

// The second half of ensure_running, without its first probe: finds the executable, starts it
// and waits until it answers. The watch restarts an ended service with it; the same thread rule
// holds (the calling thread must outlive the child). Errors as ensure_running's (also logged).
platform::Result<platform::process::Child, std::string> launch(const Context& context);

}  // namespace central::amberlode_launcher
