// Starting installed services as child processes and stopping them. ServiceLauncher is the map
// of started services (id to child and start instant); every function here takes its mutex
// itself. launch is called with the service manager's registry lock held; the map's lock is
// never held while the registry lock is taken. Blocking calls on the calling thread.
#pragma once

#include <velmora/installed_service.h>

#include <platform/process.h>
#include <platform/result.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace central::service_manager {

inline constexpr const char* kLauncherLogTarget = "velmora_central::service_manager::launcher";

// The database service's address when AMBERLODE_LISTEN_ADDR is unset or not valid UTF-8.
inline constexpr std::string_view kDefaultAmberlodeAddress = "127.0.0.1:50051";

struct RunningService {
  platform::process::Child child;
  std::chrono::steady_clock::time_point started_at;
};

struct ServiceLauncher {
  std::mutex mutex;
  // A key is present from a successful launch until a stop of that id, even when the process
  // ended by itself meanwhile. Guarded by mutex.
  std::unordered_map<std::string, RunningService> running;
};

namespace launcher {

// AMBERLODE_LISTEN_ADDR when set to valid UTF-8 (an empty value unchanged), else the default.
std::string service_address();

// "1.5s", "120s", "2.0005ms", "7µs", "0ns": the largest unit the duration reaches, the rest down to
// the nanosecond with trailing zeros removed.
std::string format_elapsed(std::chrono::nanoseconds elapsed);

bool is_running(ServiceLauncher& launcher, std::string_view id);

struct LaunchOptions {
  // Tests only: the launch takes the path of a kernel without Landlock, with this reason.
  std::optional<std::string> without_landlock;
};

// Starts the entry's executable with no arguments, standard streams on the null device and the
// hub's environment plus VELMORA_SERVICE_ID, VELMORA_DATA_DIR, VELMORA_PROFILE_ID and, when the
// service has a companion operator, AMBERLODE_LISTEN_ADDR naming that operator's own port
// (service_manager/service_database.h), confined (service_manager/confinement.h) with TMPDIR in
// its data folder. Without Landlock it starts unconfined after one WARN line. Errors: "Service '…'
// déjà en cours d'exécution", "Binaire introuvable : …", "Le service de base de données à …
// appartient à un autre compte", "Échec du lancement de '…': …" ("…: confinement : …" when the
// ruleset cannot be built or applied; nothing is left running then).
platform::Result<void, std::string> launch(ServiceLauncher& launcher,
                                           const velmora::InstalledService& service,
                                           std::string_view profile_id,
                                           const LaunchOptions& options = {});

// Forgets the id, kills its process and waits for it (failures of both ignored). Error: "Service
// '…' non en cours d'exécution".
platform::Result<void, std::string> stop(ServiceLauncher& launcher, std::string_view id);

}  // namespace launcher
}  // namespace central::service_manager
