#include "ui/blocking.h"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <optional>
#include <thread>

namespace ui::detail {
namespace {

// Argon2id, an extraction and a process start may overlap; more threads would only compete
// with the UI for a desktop's cores.
constexpr unsigned kMinWorkers = 2;
constexpr unsigned kMaxWorkers = 4;

unsigned worker_count() {
  return std::clamp(std::thread::hardware_concurrency(), kMinWorkers, kMaxWorkers);
}

// The worker pool of one execution context (the UI io_context), made on first use. The context
// shuts it down before its own scheduler: jobs not yet started are dropped, running ones are
// waited for.
class BlockingPool final : public boost::asio::execution_context::service {
 public:
  static boost::asio::execution_context::id id;

  explicit BlockingPool(boost::asio::execution_context& context)
      : service(context), pool_(worker_count()) {}

  template <typename F>
  void post(F&& f) {
    boost::asio::post(pool_, std::forward<F>(f));
  }

  std::stop_token stop_token() const { return stop_.get_token(); }

 private:
  void shutdown() override {
    // Running jobs that watch the token end early, so the join does not hold the program's end.
    stop_.request_stop();
    pool_.stop();
    pool_.join();
  }

  std::stop_source stop_;
  boost::asio::thread_pool pool_;
};

boost::asio::execution_context::id BlockingPool::id;

// One wait in progress. Its handler is taken exactly once, on the awaiting coroutine's thread:
// by the job's completion or by a cancellation, whichever comes first.
template <typename Handler>
struct PendingWait {
  explicit PendingWait(Handler h) : handler(std::move(h)) {}
  std::optional<Handler> handler;
  boost::asio::cancellation_slot slot;
};

// Resumes the awaiting coroutine (on its executor's thread).
template <typename Handler>
void resume(Handler handler, boost::asio::cancellation_slot slot, std::exception_ptr error) {
  if (slot.is_connected()) slot.clear();
  std::move(handler)(error);
}

struct StartWait {
  BlockingPool* pool;

  template <typename Handler>
  void operator()(Handler handler, std::function<void(std::stop_token)> job) const {
    auto executor = boost::asio::get_associated_executor(handler);
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    auto wait = std::make_shared<PendingWait<Handler>>(std::move(handler));
    if (slot.is_connected()) {
      wait->slot = slot;
      std::weak_ptr<PendingWait<Handler>> weak = wait;
      slot.assign([weak, executor](boost::asio::cancellation_type) {
        auto w = weak.lock();
        if (!w || !w->handler) return;
        // The handler leaves the wait now and resumes through the executor, never inside the
        // emitter. A dropped task's executor discards that step: the handler, and the task's
        // frames with it, go at once instead of when the job ends.
        boost::asio::post(executor, [h = std::move(*w->handler), s = w->slot]() mutable {
          resume(std::move(h), s,
                 std::make_exception_ptr(
                     boost::system::system_error(boost::asio::error::operation_aborted)));
        });
        w->handler.reset();
      });
    }
    // The awaiting context keeps running (it has work) until the result is back.
    pool->post([wait, executor, job = std::move(job), stop = pool->stop_token(),
                work = boost::asio::make_work_guard(executor)]() mutable {
      job(std::move(stop));
      job = nullptr;
      boost::asio::post(executor, [wait] {
        if (!wait->handler) return;
        Handler h = std::move(*wait->handler);
        wait->handler.reset();
        resume(std::move(h), wait->slot, nullptr);
      });
      work.reset();
    });
  }
};

}  // namespace

boost::asio::awaitable<void> run_blocking(std::function<void(std::stop_token)> job) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto& context = boost::asio::query(executor, boost::asio::execution::context);
  BlockingPool& pool = boost::asio::use_service<BlockingPool>(context);
  co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>,
                                       void(std::exception_ptr)>(
      StartWait{&pool}, boost::asio::use_awaitable, std::move(job));
}

}  // namespace ui::detail
