// The test host's clock: sleeps wait on virtual time that only moves when the test says so, so
// timer-driven components are tested without real waiting.
// Thread rule: the test thread only (the one running the test host's io_context).
#pragma once

#include <boost/asio/steady_timer.hpp>

#include <map>
#include <memory>
#include <optional>

#include "ui/task.h"

namespace ui::detail {

class VirtualClock final : public Clock {
 public:
  boost::asio::awaitable<void> sleep(Duration delay) override;

  Duration now() const { return now_; }
  // The earliest due time of a sleep still waiting, if any.
  std::optional<Duration> next_due();
  // Sets the time to `at` and wakes every sleep due by then.
  void fire_until(Duration at);

 private:
  struct Sleeper {
    explicit Sleeper(const boost::asio::any_io_executor& ex) : timer(ex) {}
    boost::asio::steady_timer timer;
    bool fired = false;
  };
  Duration now_{};
  std::multimap<Duration, std::weak_ptr<Sleeper>> sleepers_;
};

}  // namespace ui::detail
