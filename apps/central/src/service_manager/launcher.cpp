#include "service_manager/launcher.h"

#include "service_manager/confinement.h"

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
  // The database address the service is given, and the one database port it may reach.
  const std::optional<std::string> database_address = service_address();
  confinement::Request request{.service_id = id,
                               .install_dir = service.install_dir,
                               .data_dir = data_dir,
                               .profile_id = std::string(profile_id),
                               .database_address = database_address,
                               .without_landlock = launch_options.without_landlock,
                               .landlock_abi = launch_options.landlock_abi,
                               .without_namespaces = launch_options.without_namespaces};
  auto plan = confinement::prepare(request);
  if (!plan) {
    return platform::err(
        fmt::format("Échec du lancement de '{}': confinement : {}", id, plan.error()));
  }
  if (!plan->ruleset) {
    platform::log::warn(kLauncherLogTarget,
                        "Confinement indisponible ({}) : le service '{}' démarre sans confinement",
                        plan->landlock_unavailable, id);
  } else if (plan->tcp_unavailable_abi) {
    platform::log::warn(kLauncherLogTarget,
                        "Confinement réseau indisponible (ABI Landlock {}) : le service '{}' peut "
                        "joindre tous les ports TCP",
                        *plan->tcp_unavailable_abi, id);
  }
  make_folder(confinement::temp_dir(data_dir));

  auto child = confinement::start(*plan, service.binary_path);
  if (!plan->namespaces_unavailable.empty()) {
    platform::log::warn(kLauncherLogTarget,
                        "Isolation des processus indisponible ({}) : l'arrêt du service '{}' peut "
                        "laisser des processus",
                        plan->namespaces_unavailable, id);
  }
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
