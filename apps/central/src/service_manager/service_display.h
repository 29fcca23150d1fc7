// A service's own display: a listening socket made at its launch in a hub folder of its install
// folder (.vsp-display), shown in its view as /tmp/.X11-unix/X<n>, handed at its first connection
// to the display keeper (velmora-display), which runs a nested X server titled with its name; the
// keeper outlives the hub (its `keeper` record lets a restarted hub take it back) and ends with the
// service. Displays is safe from any thread: its map is guarded by its mutex, one watcher thread
// of its own polls the sockets and the services' ends; close blocks until the keeper has ended.
#pragma once

#include "service_manager/run_record.h"
#include "service_manager/service_folders.h"

#include <platform/process.h>
#include <platform/result.h>
#include <platform/unique_fd.h>

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace central::service_manager::service_display {

inline constexpr const char* kLogTarget = "velmora_central::service_manager::service_display";

// In the install folder, under the installer's reserved prefix: no package can write it.
inline constexpr const char* kFolderName = ".vsp-display";
inline constexpr const char* kKeeperRecord = "keeper";
// Where the service finds its display.
inline constexpr const char* kViewFolder = "/tmp/.X11-unix";
// X clients try the abstract socket of their display's name before the path one, and give up when
// that try fails otherwise than for want of a listener: Landlock refuses (EPERM) a listener
// outside the sandbox. So a service's display number is one no abstract socket of the machine
// bears, looked for from here on (X servers number theirs from 0).
inline constexpr int kFirstDisplayNumber = 1000;
inline constexpr int kDisplayNumbersTried = 1000;
inline constexpr const char* kKeeperName = "velmora-display";
inline constexpr const char* kServerName = "Xephyr";

// What the hub's own display offers its services: none without a display (the browser host on
// a machine without one), or the programs that make theirs.
struct Host {
  std::filesystem::path server;  // Xephyr
  std::filesystem::path keeper;  // velmora-display
};

// Whether a display answers at `display` (a DISPLAY value for a local server: its path socket or,
// failing that, its abstract one). Blocking for one connect.
bool answers(std::string_view display);

// The host of this hub: DISPLAY names a local server that answers, Xephyr is found once in PATH
// and `keeper` exists. Otherwise none, with the French reason for the hub's one log line.
platform::Result<Host, std::string> find_host(const std::filesystem::path& keeper);

// The keeper program beside the running program (/proc/self/exe).
std::filesystem::path keeper_beside_self();

// The first display number from kFirstDisplayNumber whose abstract socket nothing listens on;
// none when every one tried is taken.
std::optional<int> free_display_number();

// One launch's display: its listening socket X<number>, in the folder the service's view shows.
struct Offer {
  int number = 0;
  std::string variable() const { return ":" + std::to_string(number); }
  platform::UniqueFd listener;
  std::filesystem::path folder;  // the display folder, as the hub names it
  std::filesystem::path real;    // the same without links, for the view's bind
  service_folders::Identity identity;
};

// Makes the display folder in the service's install folder (reached from `install`, never through
// a link) and a fresh listening socket in it, replacing any other. Error: "affichage : <system
// text>", or "affichage : aucun numéro libre".
platform::Result<Offer, std::string> offer(const service_folders::Folder& install);

class Displays {
 public:
  // The host is looked for at the first call of available(), with `keeper` (by default the
  // program beside this one).
  explicit Displays(std::optional<std::filesystem::path> keeper = std::nullopt);
  ~Displays();
  Displays(const Displays&) = delete;
  Displays& operator=(const Displays&) = delete;

  // Whether services get displays. The first call looks for the host and, when there is none,
  // writes one log line saying why (INFO without a display that answers or without the keeper,
  // WARN without Xephyr).
  bool available();

  // After the service's launch: its socket is watched until the service connects, then handed
  // to a keeper. `title` is the window's title (the registry's name).
  void watch(const std::string& id, Offer offer, const std::string& title,
             const run_record::Record& service, const std::filesystem::path& install_dir);

  // At start-up, for a service taken back through its run record: its keeper, when the folder's
  // record names a live one, is its display's again; otherwise a fresh socket is watched in its
  // display folder (the view binds the folder, so the service finds it there). Nothing for a
  // service launched without a display.
  void adopt(const std::string& id, const std::filesystem::path& install_dir,
             const std::string& title, const run_record::Record& service);

  // Ends the display of `id`, if any: its socket, or its keeper with its server (SIGTERM, up to
  // the keeper's grace, then SIGKILL), and returns once they have ended.
  void close(const std::string& id);

  // Whether `id` has a keeper now (its display was started). For tests.
  bool has_keeper(const std::string& id);

 private:
  struct Entry {
    platform::UniqueFd listener;  // until the first connection
    platform::UniqueFd service;   // pidfd of the service's first process
    std::filesystem::path folder;
    std::string title;
    run_record::Record record;
    platform::process::Child keeper_child;  // a keeper this hub started
    pid_t keeper_pid = 0;
    platform::UniqueFd keeper;  // pidfd of the keeper, started here or taken back
  };
  void ensure_thread();  // call with mutex_ held
  void run();
  void hand_over(const std::string& id, Entry& entry);  // call with mutex_ held
  void wake();

  std::optional<std::filesystem::path> keeper_program_;
  std::mutex mutex_;
  std::optional<platform::Result<Host, std::string>> host_;  // guarded by mutex_, set once
  std::map<std::string, Entry> entries_;                     // guarded by mutex_
  bool stopping_ = false;                                    // guarded by mutex_
  platform::UniqueFd wake_;                                  // eventfd
  std::thread thread_;
};

}  // namespace central::service_manager::service_display
