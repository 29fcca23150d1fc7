// Starting installed services as child processes and stopping them. ServiceLauncher is the map
// of running services: those this hub started, and those a run record shows still running from
// an earlier run of the hub. Every function here takes its mutex itself, and never holds it while
// a service is being ended. launch is called with the service manager's registry lock held; the
// map's lock is never held while the registry lock is taken. Blocking calls on the calling
// thread.
#pragma once

#include <velmora/installed_service.h>

#include "service_manager/confinement.h"
#include "service_manager/run_record.h"
#include "service_manager/service_display.h"
#include "service_manager/service_network.h"

#include <platform/process.h>
#include <platform/result.h>
#include <platform/unique_fd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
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
  // Not valid for a service found through its run record: not ours to wait for.
  platform::process::Child child;
  std::chrono::steady_clock::time_point started_at;
  run_record::Record record;  // pid 0 when it could not be read at the launch
  std::filesystem::path install_dir;
  std::filesystem::path binary;  // the program it was started from
  bool stopping = false;  // a stop is ending it; it counts as running until that stop returns
  // Ends its network's forwarder with it; none when it shares the machine's network.
  service_network::Watch network;
};

struct ServiceLauncher {
  std::mutex mutex;
  // A key is present from a successful launch (or from its run record at start-up) until a stop
  // of that id has ended it. A service this hub started stays even when its process ended by
  // itself meanwhile; one found through its record goes as soon as its process has ended.
  // Guarded by mutex.
  std::unordered_map<std::string, RunningService> running;
  std::condition_variable stopped;  // notified whenever a stop has removed its key
  // The services' own displays (service_manager/service_display.h), with their own lock.
  service_display::Displays displays;
  // Their filters, built at the first launch with a display. Guarded by mutex.
  std::optional<confinement::DisplayFilters> display_filters;
  // The user namespace every launch makes the service's own under
  // (service_manager/services_namespace.h); invalid: under the hub's own. Set before the first
  // launch and never changed after.
  platform::UniqueFd services_namespace;
};

namespace launcher {

// AMBERLODE_LISTEN_ADDR when set to valid UTF-8 (an empty value unchanged), else the default.
std::string service_address();

// "1.5s", "120s", "2.0005ms", "7µs", "0ns": the largest unit the duration reaches, the rest down to
// the nanosecond with trailing zeros removed.
std::string format_elapsed(std::chrono::nanoseconds elapsed);

// Whether the id is a key of the map; a service known from its run record is checked against
// /proc first, and dropped with its record when its process has ended.
bool is_running(ServiceLauncher& launcher, std::string_view id);

// At start-up: each installed service whose run record names its own live process (with its
// network's forwarder, watched again; a forwarder whose service has gone is ended)
// (run_record::is_service: the recorded start time, in the PID and user namespaces the hub made
// for it, whatever it runs; a record of an older hub, running a program of its install folder)
// is running (logged at INFO). A record whose process
// has ended is removed (INFO); one naming a live process that cannot be proven the service's (an
// older record without its namespace included) is removed with one WARN line "Enregistrement
// d'exécution du service '…' ignoré : le PID … n'est pas le sien". A service without a record is
// never taken for running, so nothing of it is ever signalled.
void adopt(ServiceLauncher& launcher, const velmora::ServiceRegistryData& installed);

struct LaunchOptions {
  // Tests only: the launch takes the path of a kernel without Landlock, with this reason.
  std::optional<std::string> without_landlock;
  // Tests only: Landlock at most at this ABI.
  std::optional<int> landlock_abi;
  // Tests only: the path of a kernel that refuses the namespaces, with this reason.
  std::optional<std::string> without_namespaces;
  // Tests only: the path of a kernel that refuses the private view, with this reason.
  std::optional<std::string> without_view;
  // Tests only: the path of a kernel that refuses the IPC namespace, with this reason.
  std::optional<std::string> without_ipc;
  // Tests only: the path of a machine without a network of its own, with this reason.
  std::optional<std::string> without_network;
  // Tests only: the forwarder's program instead of pasta's.
  std::optional<std::filesystem::path> pasta;
  // Tests only: the program that ends the forwarder after the hub, instead of the one beside it.
  std::optional<std::filesystem::path> forwarder_watch;
};

// What a successful launch has to tell the person besides its log lines.
struct Launched {
  // "Lancé sans base de données : {raison}" when the service was started without its companion
  // operator's database address; empty otherwise.
  std::string notice;
};

// Starts the entry's executable with no arguments and standard streams on the null device, in
// the sandbox of service_manager/confinement.h: in its data folder, with exactly the environment
// listed there (VELMORA_SERVICE_ID, VELMORA_DATA_DIR, VELMORA_PROFILE_ID, PATH, HOME, TMPDIR, the
// hub's locale and proxy variables, DISPLAY when it gets a display of its own:
// service_manager/service_display.h, and AMBERLODE_LISTEN_ADDR naming its companion operator's own
// port when it has one and the hub's trusted database service holds that port:
// service_manager/service_database.h; a service started without it for want of that gets the
// ERROR line "Service '…' lancé sans base de données : …" and the launch's notice). It gets a
// network of its own (service_manager/service_network.h), its forwarder recorded beside its run
// record. One WARN line for each layer the kernel or the machine lacks: no Landlock (it starts
// without the ruleset), no network of its own (what it can reach then: every TCP port of the
// machine, or 80 and 443 where Landlock has TCP rules), no namespaces (its own process group
// instead), no private view (it sees the machine's file names), no services' user namespace
// ("Plafonds communs des services indisponibles (…) : …").
// Errors: "Service '…' déjà en cours d'exécution", "Binaire introuvable : …", "Le service '…' a été
// modifié depuis son installation : réinstallez-le" (its install folder is no longer what its
// fingerprint lists: service_manager/install_fingerprint.h, or has none though its entry says it
// was installed with one; a folder without one, installed before they were kept, gets one at this
// launch and an INFO line), "Le service de base
// de données à … appartient à un autre compte", "Le service de base de données est indisponible" (a
// companion operator's service while the database service restarts), "Échec du lancement de '…': …"
// ("…: confinement : …" when the ruleset or the filter cannot be built or applied; nothing is left
// running then). Its run record is written once it runs (a failure is a WARN line: the service
// runs, a restarted hub will not know it).
platform::Result<Launched, std::string> launch(ServiceLauncher& launcher,
                                               const velmora::InstalledService& service,
                                               std::string_view profile_id,
                                               const LaunchOptions& options = {});

// Ends the service (service_manager/termination.h: SIGTERM, up to 3 s, SIGKILL, to its first
// process and its group; one found through its record only when it is still proven the
// service's right before) and its network's forwarder, then its display (its window closes, its
// server ends), then forgets the id and removes its run record. The map's lock is not
// held while it waits; meanwhile the service still counts as running and a second stop of the
// id waits for the first. Error: "Service '…' non en cours d'exécution".
platform::Result<void, std::string> stop(ServiceLauncher& launcher, std::string_view id);

}  // namespace launcher
}  // namespace central::service_manager
