/*
 * Suspends coroutines on a clock that moves only when fire_until is called. sleep files a weak
 * reference under its due time; fire_until marks due sleepers as fired and cancels their timers to
 * resume them.
 */
#include "virtual_clock.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace ui::detail {

boost::asio::awaitable<void> VirtualClock::sleep(Duration delay) {
  auto sleeper = std::make_shared<Sleeper>(co_await boost::asio::this_coro::executor);
  // Never expires by itself: fire_until cancels the wait to wake it.
  sleeper->timer.expires_at(std::chrono::steady_clock::time_point::max());
  // A negative delay counts as zero, yet still waits for the next fire_until.
  sleepers_.emplace(now_ + std::max(delay, Duration::zero()), sleeper);
  co_await sleeper->timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  // A wait ended by anything but fire_until surfaces as operation_aborted.
  if (!sleeper->fired) {
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  }
}

std::optional<Duration> VirtualClock::next_due() {
  for (auto it = sleepers_.begin(); it != sleepers_.end();) {
    // The sleeping coroutine is gone, so its due time no longer counts.
    if (it->second.expired()) {
      it = sleepers_.erase(it);
    } else {
      return it->first;
    }
  }
  return std::nullopt;
}

void VirtualClock::fire_until(Duration at) {
  if (at > now_) now_ = at;
  while (!sleepers_.empty() && sleepers_.begin()->first <= now_) {
    std::shared_ptr<Sleeper> s = sleepers_.begin()->second.lock();
    sleepers_.erase(sleepers_.begin());
    if (s) {
      s->fired = true;
      s->timer.cancel();
    }
  }
}

}  // namespace ui::detail
