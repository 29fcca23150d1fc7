/*
 * Keeps track of the task whose step runs on this thread and lets tasks sleep by their own clock.
 * CurrentTaskGuard sets the pointer around a step, and sleep() reads it to choose the clock.
 */
#include "ui/task.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cmath>

#include "task_executor.h"

namespace ui {

namespace detail {
namespace {
thread_local TaskState* t_current_task = nullptr;
}  // namespace

TaskState* current_task() { return t_current_task; }

CurrentTaskGuard::CurrentTaskGuard(TaskState* task) : previous_(t_current_task) {
  t_current_task = task;
}

// Puts back the earlier task instead of null, so nested guards unwind correctly.
CurrentTaskGuard::~CurrentTaskGuard() { t_current_task = previous_; }
}  // namespace detail

namespace {

class RealClock final : public Clock {
 public:
  // Zero, negative, infinite and NaN scales all become 1.0; NaN fails the first comparison.
  explicit RealClock(double scale) : scale_(scale > 0 && std::isfinite(scale) ? scale : 1.0) {}

  boost::asio::awaitable<void> sleep(Duration delay) override {
    // Scaled in floating point, then truncated to whole ticks: 5 ticks at 0.5 become 2.
    auto scaled =
        std::chrono::duration_cast<Duration>(std::chrono::duration<double, Duration::period>(
            static_cast<double>(delay.count()) * scale_));
    // The timer uses the awaiting coroutine's executor, so a task resumes through its own
    // TaskExecutor.
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, scaled);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }

 private:
  double scale_;
};

}  // namespace

std::shared_ptr<Clock> real_clock(double scale) { return std::make_shared<RealClock>(scale); }

boost::asio::awaitable<void> sleep(Duration delay) {
  // Taken before the first suspension, while the task's step is running.
  detail::TaskState* task = detail::current_task();
  // The local shared_ptr keeps the clock alive while the coroutine is suspended.
  std::shared_ptr<Clock> clock = task != nullptr && task->clock ? task->clock : real_clock(1.0);
  co_await clock->sleep(delay);
}

}  // namespace ui
