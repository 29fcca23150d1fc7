// Tasks and time: the clock that `ui::sleep` waits on. A runtime has one clock: real time
// (optionally scaled, for demos and browser tests) or a virtual one driven by the test host.
// Thread rule: UI thread only; tasks run on the runtime's io_context.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>

namespace ui {

using Duration = std::chrono::steady_clock::duration;

class Clock {
 public:
  virtual ~Clock() = default;
  // Completes after `delay` as this clock counts it; throws operation_aborted (a
  // boost::system::system_error) when the awaiting task is cancelled first.
  virtual boost::asio::awaitable<void> sleep(Duration delay) = 0;
};

// Real time, every delay multiplied by `scale` (1: as asked; 0.1: ten times shorter).
std::shared_ptr<Clock> real_clock(double scale = 1.0);

// Waits on the clock of the runtime that runs the calling task (see Scope::spawn). Outside a
// runtime's task it waits in real time. A cancelled task does not resume after it.
boost::asio::awaitable<void> sleep(Duration delay);

}  // namespace ui
