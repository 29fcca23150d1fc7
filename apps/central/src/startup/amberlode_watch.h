// The hub's hold on its database service after start-up. check_at_start decides whether what
// answers at the address is the hub's own (service_manager/database_trust.h). AmberlodeWatch is
// the slot of the database service this run started (AMBERLODE_CHILD): a thread of its own waits
// for that child to end, logs one ERROR line, starts it again (at most kMaxRestarts times in
// kRestartWindow) and checks it before its address is given out again; meanwhile launches that
// need a database are refused. put and take may be called from any thread, take more than once.
#pragma once

#include "service_manager/database_trust.h"
#include "startup/amberlode_launcher.h"

#include <platform/process.h>
#include <platform/result.h>
#include <platform/unique_fd.h>

#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace central::amberlode_watch {

inline constexpr int kMaxRestarts = 3;
inline constexpr std::chrono::seconds kRestartWindow{60};

// Whether the database service of `status` at `address` is the hub's own: not another account's
// (service_database::check_own, whose text is the error then), and the child it started
// holds the listener, or the process found there runs the program ensure_built found, outside
// every service known from the registry's run records. Error: the banner's text.
platform::Result<service_manager::database_trust::Holder, std::string> check_at_start(
    const amberlode_launcher::AmberlodeStatus& status, const amberlode_launcher::Context& context,
    std::string_view address);

class AmberlodeWatch {
 public:
  // `context` and `address` serve each restart; tests shorten the window.
  AmberlodeWatch(amberlode_launcher::Context context, std::string address,
                 std::chrono::milliseconds restart_window = kRestartWindow);
  ~AmberlodeWatch();  // take(), without stopping the child it gave
  AmberlodeWatch(const AmberlodeWatch&) = delete;
  AmberlodeWatch& operator=(const AmberlodeWatch&) = delete;

  // Holds `child`, checked and trusted, and watches it from now on. Once only.
  void put(platform::process::Child child);

  // Stops watching (waiting for a restart in progress) and gives the child it holds, if any.
  std::optional<platform::process::Child> take();

 private:
  void run();
  // Blocks until the child ends (true) or take() asks to stop (false).
  bool wait_for_end();
  // One restart, after the pause the limit asks for: true once a checked child is held.
  bool restart();
  // Waits until `until` unless take() asks to stop first (false).
  bool pause_until(std::chrono::steady_clock::time_point until);

  const amberlode_launcher::Context context_;
  const std::string address_;
  const std::chrono::milliseconds restart_window_;
  platform::UniqueFd stop_;         // an eventfd, written by take()
  platform::process::Child child_;  // the watch thread's only, once started
  std::deque<std::chrono::steady_clock::time_point> restarts_;  // the thread's only
  std::mutex mutex_;                                            // serialises put and take
  std::thread thread_;                                          // guarded by mutex_
};

}  // namespace central::amberlode_watch
