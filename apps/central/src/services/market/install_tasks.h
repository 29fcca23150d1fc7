// The install and update tasks of the service detail page: download a package from the market
// server (its progress reported at most ten times a second; a `DownloadStop` ends it), check it
// against the checksum and signature its catalogue entry publishes, that it is the service and
// version asked for and that the disk has room, then install it (an update first stops the
// running service). Each step is reported in `install_status` of the market state, the only
// channel between a task and the page. The blocking part (checks, stop and installer) runs on
// the UI layer's worker pool. The page spawns a task in the hub's scope (install_registry.h), so
// leaving the page or the market neither ends a download nor cuts an operation off half-way; the
// hub's end drops a download, which then writes nothing more. UI thread only.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "clients/market_client.h"
#include "services/market/market_state.h"
#include "state.h"
#include "ui/scope.h"
#include "ui/signal.h"

namespace central::services::market::service_detail {

// The shortest time between two progress writes of one download.
inline constexpr std::chrono::milliseconds kProgressInterval{100};

// The page's handle on its running download: request() ends it at once (nothing is written, the
// status is cleared, INFO "Téléchargement annulé: <id>"). Shared by the page and its tasks; UI
// thread only.
class DownloadStop {
 public:
  // True from reset() until the download has ended: a second one of the same service waits.
  bool running() const { return running_; }
  // Called when a download is started, before its task is spawned.
  void reset() {
    requested_ = false;
    running_ = true;
  }
  // Called by the task once its download has ended, whichever way.
  void finished() { running_ = false; }
  // False when no download of this page runs: one left with an earlier page is gone already.
  bool request() {
    requested_ = true;
    if (auto timer = waiting_.lock()) timer->cancel();
    return running_;
  }

 private:
  friend boost::asio::awaitable<void> stop_requested(std::shared_ptr<DownloadStop> stop);
  bool requested_ = false;  // also catches a request made before the task began to wait
  bool running_ = false;
  std::weak_ptr<boost::asio::steady_timer> waiting_;  // the running download's stop wait
};

// Ends when `stop` is requested (or when it is cancelled).
boost::asio::awaitable<void> stop_requested(std::shared_ptr<DownloadStop> stop);

// Downloads `version` of `service_id` from the market server that VELMORA_ORIGIN_URL names (read
// when the task starts), checks it and installs it: install_status goes Downloading(received,
// total) while it comes, Installing once the bytes are in, then Done or Failed(text). Logs
// "Service installe: …" or one ERROR line. `limits` bound the market client's waits and
// answers; `stop`, when given, can end the download; `installed_changed`, when given, is called
// after a successful install (the market view checks its updates again). Progress figures are
// written only while the status still names this download; once the bytes are in, the rest runs
// through `finisher`.
boost::asio::awaitable<void> install_task(std::string service_id, std::string version,
                                          ui::Signal<MarketState> market_state,
                                          ServiceManager manager, ui::Spawner finisher,
                                          market_client::Limits limits = {},
                                          std::shared_ptr<DownloadStop> stop = {},
                                          std::function<void()> installed_changed = {});

// The same for an update to the catalogue `version`: a running service is stopped (and left
// stopped) only once the package has been verified; on success the service's entries leave
// `updates`.
boost::asio::awaitable<void> update_task(std::string service_id, std::string version,
                                         ui::Signal<MarketState> market_state,
                                         ServiceManager manager, ui::Spawner finisher,
                                         market_client::Limits limits = {},
                                         std::shared_ptr<DownloadStop> stop = {});

}  // namespace central::services::market::service_detail
