/*
 * Spreads connections over the runtime's lanes. pick() prefers the lane with the lowest held
 * count, then the one with the fewest connections counted here, then the lowest index, and counts
 * the new connection on it.
 */
#include <amberlode/lane_choice.h>
#include <amberlode/runtime.h>

namespace amberlode {

LaneChoice::LaneChoice(std::vector<boost::asio::any_io_executor> lanes,
                       std::function<int(std::size_t)> held)
    : lanes_(std::move(lanes)),
      held_(std::move(held)),
      connections_(std::make_unique<std::atomic<std::size_t>[]>(lanes_.size())) {}

std::shared_ptr<LaneChoice> LaneChoice::of(Runtime& runtime) {
  // The callback keeps a reference, so the runtime must outlive the LaneChoice.
  return std::make_shared<LaneChoice>(runtime.executors(),
                                      [&runtime](std::size_t lane) { return runtime.held(lane); });
}

std::size_t LaneChoice::pick() {
  // A busy lane is served by a standby meanwhile, but its processor is taken by the long work.
  std::size_t chosen = 0;
  int chosen_held = 0;
  std::size_t chosen_load = 0;
  for (std::size_t i = 0; i < lanes_.size(); ++i) {
    int held = held_ ? held_(i) : 0;
    std::size_t load = connections_[i].load(std::memory_order_relaxed);
    // With held counts 1, 0, 0 and loads 0, 5, 3, lane 2 wins: held outranks load.
    if (i == 0 || held < chosen_held || (held == chosen_held && load < chosen_load)) {
      chosen = i;
      chosen_held = held;
      chosen_load = load;
    }
  }
  connections_[chosen].fetch_add(1, std::memory_order_relaxed);
  return chosen;
}

}  // namespace amberlode
