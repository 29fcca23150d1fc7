#include "service_manager/launcher.h"

#include "service_manager/confinement.h"
#include "service_manager/service_database.h"

#include <platform/log.h>
#include <platform/unicode.h>

#include <fmt/format.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace central::service_manager::launcher {

namespace fs = std::filesystem;

std::string service_address() {
  const char* value = std::getenv("AMBERLODE_LISTEN_ADDR");
  if (value != nullptr && platform::unicode::is_valid_utf8(value)) return value;
  return std::string(kDefaultAmberlodeAddress);
}

std::string format_elapsed(std::chrono::nanoseconds elapsed) {
  struct Unit {
    std::uint64_t nanos;
    int digits;
    const char* suffix;
  };
  static constexpr Unit kUnits[] = {
      {1'000'000'000, 9, "s"}, {1'000'000, 6, "ms"}, {1'000, 3, "µs"}, {1, 0, "ns"}};
  std::uint64_t n = elapsed.count() > 0 ? static_cast<std::uint64_t>(elapsed.count()) : 0;
  for (const Unit& u : kUnits) {
    if (n < u.nanos && u.nanos != 1) continue;
    std::string text = std::to_string(n / u.nanos);
    std::uint64_t rest = n % u.nanos;
    if (rest != 0) {
      std::string fraction = fmt::format("{:0{}}", rest, u.digits);
      fraction.erase(fraction.find_last_not_of('0') + 1);
      text += "." + fraction;
    }
    return text + u.suffix;
  }
  return "0ns";
}

bool is_running(ServiceLauncher& launcher, std::string_view id) {
  std::lock_guard lock(launcher.mutex);
  return launcher.running.contains(std::string(id));
}

namespace {

// Creates a folder the service needs; a failure is a warning and the launch goes on.
void make_folder(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    platform::log::warn(kLauncherLogTarget, "Impossible de créer le répertoire de données: {}",
                        ec.message());
  }
}

}  // namespace

platform::Result<void, std::string> launch(ServiceLauncher& launcher,
                                           const velmora::InstalledService& service,
                                           std::string_view profile_id,
                                           const LaunchOptions& launch_options) {
  const std::string& id = service.manifest.id;
  {
    std::lock_guard lock(launcher.mutex);
    if (launcher.running.contains(id)) {
      return platform::err(fmt::format("Service '{}' déjà en cours d'exécution", id));
    }
  }
  struct stat st;
  if (::stat(service.binary_path.c_str(), &st) != 0) {
    return platform::err(fmt::format("Binaire introuvable : {}", service.binary_path.string()));
  }
  fs::path data_dir = service.install_dir / "data";
  make_folder(data_dir);
  platform::log::info(kLauncherLogTarget, "Lancement du service '{}' depuis {}", id,
                      service.binary_path.string());
  // The database address the service is given, if any: its companion operator's own port.
  auto database = service_database::address_for(id, service_address());
  if (!database) return platform::err(std::move(database).error());
  const std::optional<std::string> database_address = std::move(*database);
  auto plan = confinement::prepare(service.install_dir, data_dir, launch_options.without_landlock);
  if (!plan) {
    return platform::err(
        fmt::format("Échec du lancement de '{}': confinement : {}", id, plan.error()));
  }

  platform::process::SpawnOptions options;
  options.program = service.binary_path;
  options.env = {
      {"VELMORA_SERVICE_ID", id},
      {"VELMORA_DATA_DIR", platform::unicode::from_utf8_lossy(data_dir.string())},
      {"VELMORA_PROFILE_ID", std::string(profile_id)},
  };
  if (database_address) options.env.emplace_back("AMBERLODE_LISTEN_ADDR", *database_address);
  if (plan->ruleset) {
    const fs::path temp = confinement::temp_dir(data_dir);
    make_folder(temp);
    options.env.emplace_back("TMPDIR", platform::unicode::from_utf8_lossy(temp.string()));
    options.before_exec = [&ruleset = *plan->ruleset] { return confinement::apply(ruleset); };
  } else {
    platform::log::warn(kLauncherLogTarget,
                        "Confinement indisponible ({}) : le service '{}' démarre sans confinement",
                        plan->unavailable, id);
  }
  auto child = platform::process::spawn(options);
  if (!child) {
    return platform::err(fmt::format("Échec du lancement de '{}': {}{}", id,
                                     child.error().in_hook ? "confinement : " : "",
                                     child.error().message));
  }
  platform::log::info(kLauncherLogTarget, "Service '{}' lancé (PID: {})", id, child->pid());

  std::lock_guard lock(launcher.mutex);
  launcher.running.insert_or_assign(
      id, RunningService{std::move(*child), std::chrono::steady_clock::now()});
  return {};
}

platform::Result<void, std::string> stop(ServiceLauncher& launcher, std::string_view id) {
  std::lock_guard lock(launcher.mutex);
  auto it = launcher.running.find(std::string(id));
  if (it == launcher.running.end()) {
    return platform::err(fmt::format("Service '{}' non en cours d'exécution", id));
  }
  RunningService service = std::move(it->second);
  launcher.running.erase(it);
  platform::log::info(kLauncherLogTarget, "Arrêt du service '{}' (durée: {})", id,
                      format_elapsed(std::chrono::steady_clock::now() - service.started_at));
  service.child.kill();
  return {};
}

}  // namespace central::service_manager::launcher
