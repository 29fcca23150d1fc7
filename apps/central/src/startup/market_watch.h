// The installed hub's own market while the hub runs. MarketWatch starts the package's market
// server on the socket the hub reserved, then a thread of its own waits for that server to end,
// logs one WARN line and starts it again on the same socket (at most kMaxRestarts times in
// kRestartWindow, then it waits). While no server of its own answers, the market's gate is closed
// with words a person can act on; the socket stays the hub's all along, so nothing else can take
// the port meanwhile. start, stop and the destructor are called from the main thread.
#pragma once

#include "clients/market_client.h"
#include "startup/own_market.h"

#include <platform/process.h>
#include <platform/unique_fd.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace central::own_market {

inline constexpr int kMaxRestarts = 3;
inline constexpr std::chrono::seconds kRestartWindow{60};

class MarketWatch {
 public:
  // `hub_dir` holds the server and its packages; `gate` is the market tasks'. Tests shorten the
  // window and the wait for an answer.
  MarketWatch(std::filesystem::path hub_dir, std::shared_ptr<market_client::Gate> gate,
              std::chrono::milliseconds restart_window = kRestartWindow,
              std::chrono::milliseconds ready_timeout = kReadyTimeout);
  ~MarketWatch();  // stop()
  MarketWatch(const MarketWatch&) = delete;
  MarketWatch& operator=(const MarketWatch&) = delete;

  // Starts the server on `market` and logs "Marché lancé sur <url> (PID: <pid>)." , then watches
  // it. When it does not answer: one WARN line "… : le marché reste indisponible" and the gate
  // closed; the socket is kept. Once only.
  void start(Reservation market);

  // Ends the watch and stops the server it holds ("Marché arrêté."). Safe to call more than once.
  void stop();

  // The server's pid while one runs; -1 otherwise (the watch thread's view; for tests).
  pid_t pid();

 private:
  void run();
  // Blocks until the child ends (true) or stop() asks to end (false).
  bool wait_for_end();
  // Waits until `until` unless stop() asks to end first (false).
  bool pause_until(std::chrono::steady_clock::time_point until);
  void fail(const Failure& failure);

  const std::filesystem::path hub_dir_;
  const std::shared_ptr<market_client::Gate> gate_;
  const std::chrono::milliseconds restart_window_;
  const std::chrono::milliseconds ready_timeout_;
  platform::UniqueFd stop_;  // an eventfd, written by stop()
  Reservation market_;       // set by start(), then read only
  std::mutex mutex_;
  platform::process::Child child_;                              // guarded by mutex_
  std::deque<std::chrono::steady_clock::time_point> restarts_;  // the watch thread's only
  std::thread thread_;                                          // the main thread's only
};

}  // namespace central::own_market
