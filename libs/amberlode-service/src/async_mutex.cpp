/*
 * Hands one lock to coroutines in arrival order, suspending those that wait instead of blocking
 * their threads. A waiter queues either for the lock itself or with a job to be run under it, and
 * whichever thread holds the lock may run queued jobs for their owners. `state_` guards only
 * `locked_` and the queue, and is dropped before a job runs or a handler is posted. While anyone
 * is queued `locked_` stays set, so newcomers cannot overtake.
 */
#include <amberlode/async_mutex.h>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <optional>

namespace amberlode {

namespace asio = boost::asio;

bool AsyncMutex::try_lock() {
  std::lock_guard lock(state_);
  if (locked_) return false;
  locked_ = true;
  return true;
}

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  if (!try_lock()) {
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this](auto handler) {
          // Looking again under `state_` closes a gap: a release after the failed try_lock finds
          // no waiter, so queueing blindly could leave this coroutine suspended for good.
          std::unique_lock lock(state_);
          if (!locked_) {
            // Released between try_lock and here: take it and resume through the executor.
            locked_ = true;
            lock.unlock();
            asio::any_io_executor ex = asio::get_associated_executor(handler);
            asio::post(ex, [h = std::move(handler)]() mutable { std::move(h)(); });
            return;
          }
          asio::any_io_executor ex = asio::get_associated_executor(handler);
          waiters_.push_back(Waiter{std::move(ex), std::move(handler)});
        },
        asio::use_awaitable);
  }
  co_return Guard(this);
}

void AsyncMutex::unlock() {
  std::unique_lock lock(state_);
  if (waiters_.empty()) {
    locked_ = false;
    return;
  }
  // Ownership passes straight to the first waiter; locked_ stays set.
  auto next = std::move(waiters_.front());
  waiters_.pop_front();
  lock.unlock();
  hand_over(std::move(next));
}

void AsyncMutex::Job::perform() noexcept {
  try {
    call(work);
  } catch (...) {
    // The job may be running on another waiter's thread, so its exception is kept for run_job to
    // rethrow in the coroutine that submitted it.
    error = std::current_exception();
  }
}

// Call with `locked_` set and `state_` free: the lock passes to `next` without ever looking open.
void AsyncMutex::hand_over(Waiter next) {
  if (!next.job) {
    asio::post(next.executor, [h = std::move(next.handler)]() mutable { std::move(h)(); });
    return;
  }
  asio::post(next.executor,
             [this, ex = next.executor, job = next.job, h = std::move(next.handler)]() mutable {
               job->perform();
               run_queued_and_release(ex);
               std::move(h)();
             });
}

// Entered holding the lock. With job B and then a plain waiter C queued, it runs B's job here,
// posts B's handler, hands C the lock and stops.
void AsyncMutex::run_queued_and_release(const asio::any_io_executor& here) {
  std::optional<std::chrono::steady_clock::time_point> began;  // read at the first piece only
  for (;;) {
    std::unique_lock lock(state_);
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    if (began && waiters_.front().job &&
        std::chrono::steady_clock::now() - *began >= kRunForOthersFor) {
      // This thread's own task goes first, then the queue again, still holding the lock: handing
      // it to another thread would leave it idle until that thread woke.
      lock.unlock();
      asio::post(here, [this, here] { run_queued_and_release(here); });
      return;
    }
    auto next = std::move(waiters_.front());
    waiters_.pop_front();
    lock.unlock();
    if (!next.job) {
      hand_over(std::move(next));
      return;
    }
    if (!began) began = std::chrono::steady_clock::now();
    next.job->perform();
    // Posted only after the job is done: `job` lives in the suspended run_job frame, which may be
    // gone once the handler runs.
    asio::post(next.executor, [h = std::move(next.handler)]() mutable { std::move(h)(); });
  }
}

asio::awaitable<void> AsyncMutex::run_job(Job job) {
  if (try_lock()) {
    job.perform();
    run_queued_and_release(co_await asio::this_coro::executor);
  } else {
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this, &job](auto handler) {
          std::unique_lock lock(state_);
          asio::any_io_executor ex = asio::get_associated_executor(handler);
          if (!locked_) {
            // Released between try_lock and here: take it, and run through the executor.
            locked_ = true;
            lock.unlock();
            hand_over(Waiter{std::move(ex), std::move(handler), &job});
            return;
          }
          waiters_.push_back(Waiter{std::move(ex), std::move(handler), &job});
        },
        asio::use_awaitable);
  }
  if (job.error) std::rethrow_exception(job.error);
}

}  // namespace amberlode
