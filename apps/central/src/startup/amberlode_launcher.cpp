#include "startup/amberlode_launcher.h"

#include "service_manager/file_io.h"
#include "service_manager/launcher.h"
#include "service_manager/user_folder.h"

#include <platform/log.h>
#include <platform/tcp_probe.h>
#include <platform/unicode.h>
#include <platform/unique_fd.h>

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <vector>

namespace central::amberlode_launcher {

namespace fs = std::filesystem;

namespace {

bool has_metadata(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

std::string build_command_text(const std::string& tool, const std::string& profile) {
  return fmt::format("{} --build target/{} --target {}", tool, profile, kBuildTarget);
}

std::optional<fs::path> find_workspace_root(const Context& context) {
  if (context.current_dir) {
    fs::path dir = *context.current_dir;
    for (int i = 0; i < kMaxWorkspaceSearchDepth; ++i) {
      if (is_workspace_root(dir)) {
        platform::log::debug(kLogTarget, "Workspace root (from cwd): {}", dir.string());
        return dir;
      }
      fs::path parent = dir.parent_path();
      if (parent.empty() || parent == dir) break;
      dir = parent;
    }
  }
  if (context.exe_path) {
    // <root>/target/<debug|release>/<hub executable>, at any depth.
    for (fs::path dir = context.exe_path->parent_path(); !dir.empty();) {
      fs::path parent = dir.parent_path();
      std::string name = dir.filename().string();
      if ((name == "debug" || name == "release") && parent.filename() == "target") {
        fs::path root = parent.parent_path();
        if (!root.empty() && has_metadata(root) && is_workspace_root(root)) {
          platform::log::debug(kLogTarget, "Workspace root (from exe): {}", root.string());
          return root;
        }
      }
      if (parent == dir) break;
      dir = parent;
    }
  }
  return std::nullopt;
}

// Runs one step of the build in the workspace root; the error text names the command as run.
platform::Result<void, std::string> run_build_step(const Context& context, const fs::path& root,
                                                   std::vector<std::string> args,
                                                   const std::string& command_text) {
  platform::process::SpawnOptions options;
  options.program = context.build_tool;
  options.args = std::move(args);
  options.working_dir = root;
  options.search_path = context.build_tool.find('/') == std::string::npos;
  auto output = platform::process::run_capture(options);
  if (!output) {
    return platform::err(
        fmt::format("Impossible de lancer {}: {}", context.build_tool, output.error().message));
  }
  if (output->exit_code != 0) {
    return platform::err(
        fmt::format("{} a échoué:\n{}", command_text,
                    platform::unicode::trim(platform::unicode::from_utf8_lossy(output->err))));
  }
  return {};
}

// What one start reads from the hub's environment, read once before anything else.
struct StartSettings {
  std::string address;                        // probed, and given to the started service
  std::optional<std::string> local_app_data;  // LOCALAPPDATA when set to valid UTF-8
};

StartSettings read_start_settings() {
  StartSettings settings;
  settings.address = service_manager::launcher::service_address();
  const char* local = std::getenv("LOCALAPPDATA");
  if (local != nullptr && platform::unicode::is_valid_utf8(local)) settings.local_app_data = local;
  return settings;
}

// Errors of ensure_running are logged where they arise and handed to the caller unchanged.
platform::Err<std::string> logged_error(std::string text) {
  platform::log::error(kLogTarget, "{}", text);
  return platform::err(std::move(text));
}

// An installed hub (under "Program Files") keeps the service's data under LOCALAPPDATA; any other
// keeps it below the current directory.
fs::path choose_data_dir(const Context& context, const StartSettings& settings) {
  bool installed = context.exe_path &&
                   platform::unicode::from_utf8_lossy(context.exe_path->parent_path().string())
                           .find("Program Files") != std::string::npos &&
                   settings.local_app_data.has_value();
  if (installed) {
    fs::path data_dir = fs::path(*settings.local_app_data) / "Velmora-ULV" / "data" / "amberlode";
    platform::log::info(kLogTarget, "Installed app: using LOCALAPPDATA for Amberlode data: {}",
                        data_dir.string());
    return data_dir;
  }
  if (context.current_dir) return *context.current_dir / "data" / "amberlode";
  return fs::path("./data/amberlode");
}

// A folder that cannot be made is only a warning: the start goes on.
void make_data_dir(const fs::path& data_dir) {
  std::error_code ec = service_manager::user_folder::create_dirs(data_dir);
  if (ec) platform::log::warn(kLogTarget, "Could not create data directory: {}", ec.message());
}

// The service writes one byte to `write` once it listens, and the read end then wakes the wait.
// Without a pipe (none could be made) the wait is the plain pauses.
struct ReadyPipe {
  platform::UniqueFd read, write;
};

ReadyPipe open_ready_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  return {platform::UniqueFd(fds[0]), platform::UniqueFd(fds[1])};
}

platform::Result<platform::process::Child, std::string> start_service(const fs::path& exe,
                                                                      const fs::path& data_dir,
                                                                      const std::string& address,
                                                                      const ReadyPipe& ready) {
  platform::process::SpawnOptions options;
  options.program = exe;
  options.env = {
      {"AMBERLODE_DATA_DIR", platform::unicode::from_utf8_lossy(data_dir.string())},
      {"AMBERLODE_LISTEN_ADDR", address},
  };
  if (ready.write.valid()) {
    options.env.emplace_back(kReadyFdVariable, std::to_string(platform::process::kPassedFd));
    options.pass_fd = ready.write.get();
  }
  // The service this hub started never outlives it, even when the hub is killed outright. The
  // signal follows the spawning thread: this runs on the hub's main thread, which lives as long
  // as the process.
  options.parent_death_signal = SIGKILL;
  // A terminal's Ctrl-C goes to the hub's group: the hub ends the service itself, and the service
  // never ends on its own first to be taken for a crash.
  options.own_process_group = true;
  auto child = platform::process::spawn(options);
  if (!child) {
    std::string text = "Failed to spawn amberlode-server: " + child.error().message;
    platform::log::error(kLogTarget, "Failed to launch Amberlode: {}", text);
    return platform::err(std::move(text));
  }
  return std::move(*child);
}

// One pause after a failed probe, cut short by the service's byte. Once the pipe has spoken (the
// byte, or its end: the service closed it or ended) it is dropped and later pauses are whole.
void pause_until_ready(platform::UniqueFd& ready, std::chrono::milliseconds pause) {
  const auto deadline = std::chrono::steady_clock::now() + pause;
  while (ready.valid()) {
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{ready.get(), POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) return;  // the whole pause has passed
    char byte;
    bool signalled = r > 0 && ::read(ready.get(), &byte, 1) == 1;
    ready.reset();
    if (signalled) return;
  }
  std::this_thread::sleep_until(deadline);
}

// Probes up to kReadyAttempts times, pausing after each failed probe (the last one too).
platform::Result<platform::process::Child, std::string> wait_until_ready(
    platform::process::Child child, const std::string& address, const Context& context,
    platform::UniqueFd ready) {
  for (int attempt = 1; attempt <= kReadyAttempts; ++attempt) {
    platform::log::debug(kLogTarget, "Waiting for Amberlode to be ready (attempt {}/{})", attempt,
                         kReadyAttempts);
    if (is_reachable(address, context.connect_timeout)) {
      platform::log::info(kLogTarget, "Amberlode is now ready after {} attempts", attempt);
      platform::log::info(kLogTarget, "Amberlode launched successfully");
      return child;
    }
    pause_until_ready(ready, context.ready_pause);
  }
  // The process is left to run on its own: only the handle is given up.
  child.release();
  return logged_error(fmt::format(
      "Amberlode was launched but failed to become ready after {} attempts", kReadyAttempts));
}

// Finds the executable, starts it and waits until it answers at the settings' address.
platform::Result<platform::process::Child, std::string> start_and_wait(
    const Context& context, const StartSettings& settings) {
  auto exe = find_executable(context);
  if (!exe) {
    return logged_error(fmt::format(
        "Could not find amberlode-server executable. Please ensure it is built ({}) or available "
        "in PATH.",
        build_command_text(context.build_tool, build_profile(context))));
  }
  platform::log::info(kLogTarget, "Launching Amberlode from {}", exe->string());

  const fs::path data_dir = choose_data_dir(context, settings);
  make_data_dir(data_dir);
  ReadyPipe ready = open_ready_pipe();
  auto child = start_service(*exe, data_dir, settings.address, ready);
  if (!child) return platform::err(std::move(child).error());
  ready.write.reset();  // the service's copy is the only one: its end reads as end of file
  return wait_until_ready(std::move(*child), settings.address, context, std::move(ready.read));
}

}  // namespace

Context Context::from_process() {
  Context context;
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) context.exe_path = exe;
  fs::path cwd = fs::current_path(ec);
  if (!ec) context.current_dir = cwd;
  if (const char* path = std::getenv("PATH")) context.search_path = path;
  return context;
}

std::string executable_name() {
  return std::string(kExecutableStem) + std::string(platform::process::kExeSuffix);
}

bool is_installed_layout(const Context& context) {
  if (!context.exe_path) return false;
  const fs::path dir = context.exe_path->parent_path();
  return dir.filename() == fs::path(kInstalledDir).filename() &&
         dir.parent_path().filename() == fs::path(kInstalledDir).parent_path();
}

bool is_workspace_root(const fs::path& dir) {
  auto text = service_manager::detail::read_text_file(dir / kWorkspaceManifest);
  return text && text->find("[workspace]") != std::string::npos;
}

std::string build_profile(const Context& context) {
  if (context.exe_path && context.exe_path->parent_path().filename() == "release") {
    return "release";
  }
  return "debug";
}

std::optional<fs::path> find_executable(const Context& context) {
  const std::string name = executable_name();
  std::vector<fs::path> candidates;
  if (context.exe_path) candidates.push_back(context.exe_path->parent_path() / name);
  if (context.current_dir) {
    candidates.push_back(*context.current_dir / "target" / "debug" / name);
    candidates.push_back(*context.current_dir / "target" / "release" / name);
  }
  for (const auto& candidate : candidates) {
    if (has_metadata(candidate)) {
      platform::log::info(kLogTarget, "Found amberlode-server at {}", candidate.string());
      return candidate;
    }
  }
  if (context.search_path) {
    if (auto found = platform::process::find_in_path(kExecutableStem, *context.search_path)) {
      platform::log::info(kLogTarget, "Found amberlode-server in PATH at {}", found->string());
      return found;
    }
  }
  return std::nullopt;
}

platform::Result<void, std::string> ensure_built(const Context& context) {
  if (find_executable(context)) {
    platform::log::info(kLogTarget,
                        "Dépendances (amberlode-server, velmolattis_participant) déjà présentes.");
    return {};
  }
  // A package carries its database service: there is no source to build from, only a package to
  // mend.
  if (is_installed_layout(context)) {
    return platform::err(fmt::format(
        "Installation incomplète : amberlode-server est absent de {}. Réinstallez le paquet "
        "velmora-central.",
        context.exe_path->parent_path().string()));
  }
  platform::log::info(kLogTarget, "amberlode-server introuvable, construction de {} et {}...",
                      kRequiredPackages[0], kRequiredPackages[1]);
  auto root = find_workspace_root(context);
  if (!root) {
    return platform::err(fmt::format(
        "Racine du workspace introuvable (pas de {} [workspace] depuis le répertoire courant ou "
        "le chemin de l'exécutable). Lancez Central depuis la racine du dépôt ou placez "
        "amberlode-server dans le même dossier que l'exécutable.",
        kWorkspaceManifest));
  }
  const std::string profile = build_profile(context);
  platform::log::info(kLogTarget, "Construction de {}, {} (profile: {})...", kRequiredPackages[0],
                      kRequiredPackages[1], profile);

  const std::string build_dir = "target/" + profile;
  if (!has_metadata(*root / build_dir / "CMakeCache.txt")) {
    std::vector<std::string> args = {
        "-S", ".", "-B", build_dir,
        profile == "release" ? "-DCMAKE_BUILD_TYPE=Release" : "-DCMAKE_BUILD_TYPE=Debug"};
    std::string text = context.build_tool;
    for (const auto& a : args) text += " " + a;
    if (auto configured = run_build_step(context, *root, args, text); !configured) {
      return configured;
    }
  }
  if (auto built = run_build_step(context, *root,
                                  {"--build", build_dir, "--target", std::string(kBuildTarget)},
                                  build_command_text(context.build_tool, profile));
      !built) {
    return built;
  }
  platform::log::info(kLogTarget, "Packages construits avec succès.");

  if (!find_executable(context)) {
    return platform::err(fmt::format(
        "{} a été construit mais l'exécutable amberlode-server est toujours introuvable. "
        "Vérifiez target/{}.",
        kRequiredPackages[1], profile));
  }
  return {};
}

bool is_reachable(std::string_view address, std::chrono::milliseconds timeout) {
  if (platform::net::can_connect(address, timeout)) {
    platform::log::debug(kLogTarget, "Amberlode is reachable at {}", address);
    return true;
  }
  platform::log::debug(kLogTarget, "Amberlode is not reachable at {}", address);
  return false;
}

platform::Result<AmberlodeStatus, std::string> ensure_running(const Context& context) {
  const StartSettings settings = read_start_settings();
  platform::log::info(kLogTarget, "Checking if Amberlode is running at {}", settings.address);
  // An address the probe cannot use would start a service that can never be reached.
  if (!platform::net::parse_socket_address(settings.address)) {
    return logged_error(
        fmt::format("Invalid Amberlode address '{}': expected a numeric socket address such as {}",
                    platform::log::escape_control(settings.address),
                    service_manager::kDefaultAmberlodeAddress));
  }
  if (is_reachable(settings.address, context.connect_timeout)) {
    platform::log::info(kLogTarget, "Amberlode is already running at {}", settings.address);
    return AmberlodeStatus{AlreadyRunning{}};
  }

  auto child = start_and_wait(context, settings);
  if (!child) return platform::err(std::move(child).error());
  return AmberlodeStatus{Launched{std::move(*child)}};
}

platform::Result<platform::process::Child, std::string> launch(const Context& context) {
  return start_and_wait(context, read_start_settings());
}

}  // namespace central::amberlode_launcher
