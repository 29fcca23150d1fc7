// Where a new connection is served: on a lane whose thread is free (no long work holding it),
// among those the one with the fewest open connections. Shared by every accept loop of a server.
// Safe from any thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

namespace amberlode {

class Runtime;

class LaneChoice {
 public:
  // `held(i)` tells how many threads of lane i are inside long work now; none: every lane free.
  explicit LaneChoice(std::vector<boost::asio::any_io_executor> lanes,
                      std::function<int(std::size_t)> held = {});
  // The lanes of `runtime`, which must outlive the choice.
  static std::shared_ptr<LaneChoice> of(Runtime& runtime);

  // Picks a lane and counts one more connection on it; left() gives the place back.
  std::size_t pick();
  void left(std::size_t lane) { connections_[lane].fetch_sub(1, std::memory_order_relaxed); }
  const boost::asio::any_io_executor& executor(std::size_t lane) const { return lanes_[lane]; }
  const std::vector<boost::asio::any_io_executor>& executors() const { return lanes_; }

 private:
  std::vector<boost::asio::any_io_executor> lanes_;
  std::function<int(std::size_t)> held_;
  std::unique_ptr<std::atomic<std::size_t>[]> connections_;  // open connections per lane
};

}  // namespace amberlode
