/*
 * Starts services in confinement, keeps track of those running, takes back ones that outlived an
 * earlier hub and stops them. The launcher's map, guarded by its mutex, is the shared state; a run
 * record in each install folder mirrors it on disk. A launch checks the folder, prepares a plan,
 * starts the child, writes the record and only then enters the service in the map. At a later
 * start, adoption reads those records back and rebuilds entries that have no child handle. Slow
 * work runs with the mutex released, so a stop in progress is marked by a flag on its entry.
 */
#include "service_manager/launcher.h"

#include "service_manager/confinement.h"
#include "service_manager/install_fingerprint.h"
#include "service_manager/service_database.h"
#include "service_manager/termination.h"

#include <platform/log.h>
#include <platform/unicode.h>

#include <fmt/format.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace central::service_manager::launcher {

namespace fs = std::filesystem;

// A value that is not valid UTF-8 is treated as if the variable were unset: the default address is
// returned and nothing is logged.
std::string service_address() {
  const char* value = std::getenv("AMBERLODE_LISTEN_ADDR");
  if (value != nullptr && platform::unicode::is_valid_utf8(value)) return value;
  return std::string(kDefaultAmberlodeAddress);
}

// Gives the duration in the largest unit that fits, with trailing zeros of the fraction dropped:
// 1'500'000'000 ns gives "1.5s", 2'000'000 ns gives "2ms" and 999 ns gives "999ns".
std::string format_elapsed(std::chrono::nanoseconds elapsed) {
  struct Unit {
    std::uint64_t nanos;
    int digits;
    const char* suffix;
  };
  static constexpr Unit kUnits[] = {
      {1'000'000'000, 9, "s"}, {1'000'000, 6, "ms"}, {1'000, 3, "µs"}, {1, 0, "ns"}};
  // A negative duration counts as zero; cast directly to unsigned it would become a huge number.
  std::uint64_t n = elapsed.count() > 0 ? static_cast<std::uint64_t>(elapsed.count()) : 0;
  for (const Unit& u : kUnits) {
    // The table runs from largest to smallest, so the first unit not above n wins. The nanosecond
    // entry is exempt from the test, which lets n = 0 come out as "0ns".
    if (n < u.nanos && u.nanos != 1) continue;
    std::string text = std::to_string(n / u.nanos);
    std::uint64_t rest = n % u.nanos;
    if (rest != 0) {
      // Padding to the unit's digits keeps the leading zeros that the remainder loses: 1'050'000
      // ns leaves 50'000, padded to "050000", trimmed to "05", giving "1.05ms". Since rest is not
      // zero, a digit other than '0' is always found. The nanosecond unit never gets here, as n %
      // 1 is 0.
      std::string fraction = fmt::format("{:0{}}", rest, u.digits);
      fraction.erase(fraction.find_last_not_of('0') + 1);
      text += "." + fraction;
    }
    return text + u.suffix;
  }
  // Not reached, because the last table entry always returns; it gives the function a value on its
  // closing path.
  return "0ns";
}

namespace {

// Whether the service of `it` still runs; one known from its record that has ended is dropped
// with its record. Call with the map's lock held.
bool still_running(ServiceLauncher& launcher,
                   std::unordered_map<std::string, RunningService>::iterator it) {
  const RunningService& service = it->second;
  // An entry with a child handle counts as running without asking the process. The stopping test
  // matters because stop() moves the handle out before it releases the lock: without it, the entry
  // could be erased here while that stop is still working on it.
  if (service.child.valid() || service.stopping) return true;
  if (run_record::is_live(service.record)) return true;
  platform::log::info(kLauncherLogTarget, "Service '{}' terminé (PID: {})", it->first,
                      service.record.pid);
  it->second.network.end();
  run_record::remove(service.install_dir);
  // Comes last because `service` refers into this entry, and its install_dir is needed just above.
  // After a false result the caller's iterator is no longer valid.
  launcher.running.erase(it);
  return false;
}

// The monotonic instant at which a process that started `start_time` clock ticks after boot
// started, for the duration in the stop line.
std::chrono::steady_clock::time_point started_at(std::uint64_t start_time) {
  const auto now = std::chrono::steady_clock::now();
  timespec boot{};
  const long ticks = ::sysconf(_SC_CLK_TCK);
  // With no usable boot clock or tick rate, the start is taken as now, so the duration shown at
  // the stop counts from the adoption.
  if (::clock_gettime(CLOCK_BOOTTIME, &boot) != 0 || ticks <= 0) return now;
  const auto since_boot =
      std::chrono::seconds(boot.tv_sec) + std::chrono::nanoseconds(boot.tv_nsec);
  const auto u_ticks = static_cast<std::uint64_t>(ticks);
  // Whole seconds and leftover ticks are converted apart, so only a remainder smaller than the
  // tick rate is multiplied by a billion. At 100 ticks a second, 12'345 ticks give 123 s plus 45
  // ticks, or 450 ms.
  const auto at = std::chrono::seconds(start_time / u_ticks) +
                  std::chrono::nanoseconds((start_time % u_ticks) * 1'000'000'000 / u_ticks);
  // A start later than the boot clock's own reading would give an instant in the future, and a
  // negative duration later on.
  if (at > since_boot) return now;
  return now - std::chrono::duration_cast<std::chrono::steady_clock::duration>(since_boot - at);
}

// The install folder is what the installer fingerprinted after checking the signature; one
// installed before fingerprints were kept gets its fingerprint now: nothing proves it changed.
// One installed with a fingerprint that has lost it has changed.
platform::Result<void, std::string> check_install_folder(const velmora::InstalledService& service) {
  const std::string& id = service.manifest.id;
  switch (install_fingerprint::check(service.install_dir)) {
    case install_fingerprint::State::Unchanged:
      return {};
    case install_fingerprint::State::Changed:
      return platform::err(fmt::format(
          "Le service '{}' a été modifié depuis son installation : réinstallez-le", id));
    case install_fingerprint::State::Missing:
      if (service.fingerprinted) {
        return platform::err(fmt::format(
            "Le service '{}' a été modifié depuis son installation : réinstallez-le", id));
      }
      break;
  }
  // Reached only for a folder without a fingerprint whose registry entry does not claim one. A
  // failure to record is logged but does not refuse the launch; the folder then still lacks a
  // fingerprint, and the next launch comes through here again.
  if (auto recorded = install_fingerprint::record(service.install_dir); !recorded) {
    platform::log::warn(kLauncherLogTarget,
                        "Empreinte du dossier d'installation du service '{}' impossible : {}", id,
                        recorded.error());
  } else {
    platform::log::info(kLauncherLogTarget,
                        "Empreinte du dossier d'installation du service '{}' enregistrée", id);
  }
  return {};
}

}  // namespace

// Not a pure query: asking about an adopted service that has ended erases its entry and removes
// its run record.
bool is_running(ServiceLauncher& launcher, std::string_view id) {
  std::lock_guard lock(launcher.mutex);
  auto it = launcher.running.find(std::string(id));
  return it != launcher.running.end() && still_running(launcher, it);
}

void adopt(ServiceLauncher& launcher, const velmora::ServiceRegistryData& installed) {
  std::lock_guard lock(launcher.mutex);
  for (const auto& [id, service] : installed.services) {
    // A service already in the map keeps its entry, record and forwarder, so a repeated call does
    // not disturb it.
    if (launcher.running.contains(id)) continue;
    auto record = run_record::read(service.install_dir);
    // The forwarder is the hub's own process: it goes unless its service is taken back.
    auto forwarder = service_network::read_record(service.install_dir);
    // Each branch that gives the service up calls this, and does nothing if no forwarder was
    // recorded. The one path that keeps the service hands the forwarder to a Watch instead.
    auto end_forwarder = [&] {
      if (forwarder) service_network::end_forwarder(service.install_dir, *forwarder);
    };
    if (!record) {
      // None, or one that cannot be read: no proof of anything, so nothing is ever signalled.
      run_record::remove(service.install_dir);
      end_forwarder();
      continue;
    }
    // Liveness is tested before identity, so a service that simply ended gets the plain log line
    // and not the warning about a PID that belongs to something else.
    if (!run_record::is_live(*record)) {
      platform::log::info(kLauncherLogTarget,
                          "Service '{}' arrêté depuis le dernier lancement (PID: {})", id,
                          record->pid);
      run_record::remove(service.install_dir);
      end_forwarder();
      continue;
    }
    if (!run_record::is_service(*record, service.install_dir, service.binary_path)) {
      // Live, but not provably the service: signalling it could end anyone's program.
      platform::log::warn(kLauncherLogTarget,
                          "Enregistrement d'exécution du service '{}' ignoré : le PID {} n'est pas "
                          "le sien",
                          id, record->pid);
      run_record::remove(service.install_dir);
      end_forwarder();
      continue;
    }
    platform::log::info(kLauncherLogTarget, "Service '{}' toujours en cours d'exécution (PID: {})",
                        id, record->pid);
    // The child handle is left empty because this hub did not start the process. That is what
    // makes still_running() rely on the record, and stop() end the service through
    // termination::end_recorded().
    RunningService adopted{platform::process::Child(), started_at(record->start_time), *record,
                           service.install_dir, service.binary_path};
    if (forwarder) {
      adopted.network = service_network::Watch(record->pid, service.install_dir, *forwarder);
    }
    launcher.running.insert_or_assign(id, std::move(adopted));
    launcher.displays.adopt(id, service.install_dir, service.manifest.name, *record);
  }
}

// Errors returned before confinement::start() leave no process behind, and no error path adds a
// map entry. A missing protection, display, database or run record does not fail the launch: it is
// logged, and the database case also reaches the caller as a notice.
platform::Result<Launched, std::string> launch(ServiceLauncher& launcher,
                                               const velmora::InstalledService& service,
                                               std::string_view profile_id,
                                               const LaunchOptions& launch_options) {
  const std::string& id = service.manifest.id;
  {
    // This scope gives the lock back before the file checks and the preparation. The mutex is
    // taken again below, so keeping it here would deadlock.
    std::lock_guard lock(launcher.mutex);
    if (auto it = launcher.running.find(id);
        it != launcher.running.end() && still_running(launcher, it)) {
      return platform::err(fmt::format("Service '{}' déjà en cours d'exécution", id));
    }
  }
  struct stat st;
  if (::stat(service.binary_path.c_str(), &st) != 0) {
    return platform::err(fmt::format("Binaire introuvable : {}", service.binary_path.string()));
  }
  if (auto checked = check_install_folder(service); !checked) return platform::err(checked.error());
  // Made by the plan, with its TMPDIR inside.
  fs::path data_dir = service.install_dir / "data";
  platform::log::info(kLauncherLogTarget, "Lancement du service '{}' depuis {}", id,
                      service.binary_path.string());
  // The database address the service is given, and the one database port it may reach: its
  // companion operator's own port.
  auto database = service_database::address_for(id, service_address());
  // Only a failed lookup ends the launch here. An address that comes with a `withheld` reason lets
  // it go on, and the reason is reported after the start.
  if (!database) return platform::err(std::move(database).error());
  confinement::Request request{.service_id = id,
                               .install_dir = service.install_dir,
                               .data_dir = data_dir,
                               .profile_id = std::string(profile_id),
                               .database_address = database->address,
                               .without_landlock = launch_options.without_landlock,
                               .landlock_abi = launch_options.landlock_abi,
                               .without_namespaces = launch_options.without_namespaces,
                               .without_view = launch_options.without_view,
                               .without_ipc = launch_options.without_ipc,
                               .parent_user_namespace = launcher.services_namespace.get(),
                               .without_network = launch_options.without_network};
  // Without an override, the request keeps its own default.
  if (launch_options.pasta) request.pasta = *launch_options.pasta;
  auto plan = confinement::prepare(request);
  if (!plan) {
    return platform::err(
        fmt::format("Échec du lancement de '{}': confinement : {}", id, plan.error()));
  }
  // A data folder that cannot be made only warns; the launch goes on.
  if (!plan->folders.data_unavailable.empty()) {
    platform::log::warn(kLauncherLogTarget, "Impossible de créer le répertoire de données: {}",
                        plan->folders.data_unavailable);
  }
  if (!plan->folders.temp_set_aside.empty()) {
    platform::log::warn(kLauncherLogTarget,
                        "Dossier temporaire du service '{}' remplacé : ce n'était pas un dossier",
                        id);
  }
  if (!plan->ruleset) {
    platform::log::warn(kLauncherLogTarget,
                        "Confinement indisponible ({}) : le service '{}' démarre sans confinement",
                        plan->landlock_unavailable, id);
  }
  // Its display's socket is there from the launch; its server starts at its first connection.
  std::optional<service_display::Offer> display;
  std::string no_display;  // why, when the hub has a display and the service gets none
  // When the hub has no display to offer, both `display` and `no_display` stay empty, so the
  // service starts without one and no warning is logged.
  if (launcher.displays.available()) {
    no_display = confinement::display_refused(*plan);
    std::optional<confinement::DisplayFilters> filters;
    if (no_display.empty()) {
      std::lock_guard lock(launcher.mutex);
      // Built at the first launch that needs them, then kept for later ones. A failed build is not
      // remembered, so the next launch tries again. The local copy is what the code uses once the
      // lock is released.
      if (!launcher.display_filters) {
        auto built = confinement::build_display_filters();
        if (built) {
          launcher.display_filters = std::move(*built);
        } else {
          no_display = built.error();
        }
      }
      if (launcher.display_filters) filters = launcher.display_filters;
    }
    // With no filters, the reason already found is wrapped as an error, so a refusal, a failed
    // build and a failed offer all end in the same branch below.
    auto offered =
        filters ? service_display::offer(plan->folders.install)
                : platform::Result<service_display::Offer, std::string>(platform::err(no_display));
    if (offered) {
      // Must come before confinement::start(), which works from this plan. The offer's fields are
      // read here, before it is moved into `display`.
      confinement::grant_display(
          *plan, *filters,
          private_view::OwnFolder{offered->folder, offered->real, offered->identity},
          service_display::kViewFolder, offered->variable());
      display = std::move(*offered);
      no_display.clear();
    } else {
      no_display = offered.error();
    }
  }
  // The result is examined only after the warnings that follow, so a launch that fails still logs
  // which protections were unavailable.
  auto child = confinement::start(*plan, service.binary_path);
  if (!plan->network_unavailable.empty()) {
    // Its own network is what keeps it off the machine's ports; without it, Landlock's TCP rules
    // alone, where the kernel has them.
    const bool tcp_rules = plan->ruleset && !plan->tcp_unavailable_abi;
    platform::log::warn(
        kLauncherLogTarget, "Réseau privé indisponible ({}) : le service '{}' peut joindre {}",
        plan->network_unavailable, id,
        tcp_rules ? "les ports TCP 80 et 443 de la machine" : "tous les ports TCP de la machine");
  }
  if (!plan->namespaces_unavailable.empty()) {
    platform::log::warn(kLauncherLogTarget,
                        "Isolation des processus indisponible ({}) : l'arrêt du service '{}' peut "
                        "laisser des processus",
                        plan->namespaces_unavailable, id);
  }
  if (!plan->view_unavailable.empty()) {
    platform::log::warn(kLauncherLogTarget,
                        "Vue privée indisponible ({}) : le service '{}' voit les noms des fichiers "
                        "de la machine",
                        plan->view_unavailable, id);
  }
  if (!plan->shared_caps_unavailable.empty()) {
    platform::log::warn(kLauncherLogTarget,
                        "Plafonds communs des services indisponibles ({}) : le service '{}' compte "
                        "seul contre les plafonds du compte",
                        plan->shared_caps_unavailable, id);
  }
  if (!plan->ipc_unavailable.empty()) {
    platform::log::warn(kLauncherLogTarget,
                        "Isolation IPC indisponible ({}) : le service '{}' partage les objets IPC "
                        "du compte",
                        plan->ipc_unavailable, id);
  }
  if (!child) {
    return platform::err(fmt::format("Échec du lancement de '{}': {}{}", id,
                                     child.error().in_hook ? "confinement : " : "",
                                     child.error().message));
  }
  platform::log::info(kLauncherLogTarget, "Service '{}' lancé (PID: {})", id, child->pid());
  if (!no_display.empty()) {
    platform::log::warn(kLauncherLogTarget, "Service '{}' lancé sans affichage : {}", id,
                        no_display);
  }
  Launched launched;
  if (!database->withheld.empty()) {
    platform::log::error(kLauncherLogTarget, "Service '{}' lancé sans base de données : {}", id,
                         database->withheld);
    launched.notice = fmt::format("Lancé sans base de données : {}", database->withheld);
  }

  // Read before anything reaps the child: even if it has already ended, its zombie holds it.
  run_record::Record record = run_record::of_process(child->pid()).value_or(run_record::Record{});
  auto written = record.pid > 0 ? run_record::write(service.install_dir, record)
                                : platform::Result<void, std::string>(
                                      platform::err(std::string("processus introuvable")));
  if (!written) {
    platform::log::warn(kLauncherLogTarget,
                        "Enregistrement de l'exécution du service '{}' impossible : {}", id,
                        written.error());
  }

  if (display && record.pid > 0) {
    launcher.displays.watch(id, std::move(*display), service.manifest.name, record,
                            service.install_dir);
  }
  // `child` is moved from here on; later code must use running.child.
  RunningService running{std::move(*child), std::chrono::steady_clock::now(), record,
                         service.install_dir, service.binary_path};
  if (plan->forwarder.pid > 0) {
    // Written to the install folder so that a later hub's adopt() can find this forwarder and
    // either take it back or end it. A failed write only warns.
    if (auto kept = service_network::write_record(service.install_dir, plan->forwarder); !kept) {
      platform::log::warn(kLauncherLogTarget,
                          "Enregistrement du relais réseau du service '{}' impossible : {}", id,
                          kept.error());
    }
    running.network =
        service_network::Watch(running.child.pid(), service.install_dir, plan->forwarder);
    // Without it, a service that ends while no hub runs leaves its forwarder until the next start.
    const fs::path outside =
        launch_options.forwarder_watch.value_or(service_network::outside_watch_beside_self());
    std::error_code ec;
    // The error code overload keeps a file-system error from throwing. When the watch program is
    // not there, this step is skipped without a log line.
    if (record.pid > 0 && fs::is_regular_file(outside, ec)) {
      if (auto watched = service_network::watch_outside(outside, record, plan->forwarder);
          !watched) {
        platform::log::warn(kLauncherLogTarget,
                            "Surveillance du relais réseau du service '{}' après Central "
                            "impossible : {}",
                            id, watched.error());
      }
    }
  }
  // Only from here does is_running() see the service.
  std::lock_guard lock(launcher.mutex);
  launcher.running.insert_or_assign(id, std::move(running));
  return launched;
}

// The first caller marks the entry, ends the processes with the lock released, then erases the
// entry. A caller that arrives meanwhile waits for that work and also gets success.
platform::Result<void, std::string> stop(ServiceLauncher& launcher, std::string_view id) {
  const std::string key(id);
  std::unique_lock lock(launcher.mutex);
  auto it = launcher.running.find(key);
  if (it == launcher.running.end()) {
    return platform::err(fmt::format("Service '{}' non en cours d'exécution", id));
  }
  if (it->second.stopping) {
    // Another stop is ending it: done once that one has.
    launcher.stopped.wait(lock, [&] {
      // Looked up afresh at each wake, since the entry may be gone. One that is present but not
      // stopping is a new launch of the same id, so the awaited stop is over.
      auto now = launcher.running.find(key);
      return now == launcher.running.end() || !now->second.stopping;
    });
    return {};
  }
  RunningService& service = it->second;
  // Set before the lock is released, so other callers see the entry as still running and a second
  // stop waits.
  service.stopping = true;
  platform::log::info(kLauncherLogTarget, "Arrêt du service '{}' (durée: {})", id,
                      format_elapsed(std::chrono::steady_clock::now() - service.started_at));
  // Everything needed later is moved or copied out now: once the lock is released, neither
  // `service` nor `it` may be used.
  platform::process::Child child = std::move(service.child);
  const run_record::Record record = service.record;
  const std::filesystem::path install_dir = service.install_dir;
  const std::filesystem::path binary = service.binary;
  service_network::Watch network = std::move(service.network);
  // Up to the grace period and more: renders that ask whether a service runs must not wait.
  lock.unlock();
  if (child.valid()) {
    termination::end_child(child);
  } else {
    termination::end_recorded(record, install_dir, binary);
  }
  network.end();
  launcher.displays.close(key);
  lock.lock();
  // Removed only after the service has been ended. If the hub dies during the wait above, the
  // record is still there for the next adopt() to find.
  run_record::remove(install_dir);
  // Erased by key because insertions made while the lock was free may have rehashed the map and
  // invalidated `it`.
  launcher.running.erase(key);
  lock.unlock();
  // The erase happened under the lock, so a waiter either sees it when it tests its condition or
  // is already waiting for this wake-up.
  launcher.stopped.notify_all();
  return {};
}

}  // namespace central::service_manager::launcher
