// Blocking work off the UI thread. In a task:
//
//   auto hash = [password] { return hash_password(password); };
//   std::string digest = co_await ui::blocking(std::move(hash));
//   co_await ui::blocking([] { std::this_thread::sleep_for(1s); });   // void results too
//
// GCC 12: a lambda that captures anything must be named in a statement of its own, as above.
// Written inside the co_await expression (`co_await ui::blocking([password] {…})`) its captures
// are destroyed twice (GCC 12 miscompiles closure temporaries in co_await expressions), which
// corrupts the heap. A lambda without captures, a function pointer or a named object is safe.
//
// `fn` runs on a small worker pool and the awaiting task resumes on its own executor (the UI
// thread) with fn's result; an exception thrown by `fn` is rethrown in the task. The UI thread
// goes on handling events meanwhile. The wait is cancelled with its task like any other: a
// task dropped while `fn` runs never resumes and its result goes nowhere, though `fn` itself
// runs to its end on the pool.
//
// The pool belongs to the awaiting task's io_context (the runtime's, the test host's): made on
// first use, a few threads, stopped and joined when that io_context is destroyed (waiting for a
// running `fn` to return). Long work takes a std::stop_token (`[](std::stop_token stop) {…}`):
// stop is requested when that io_context is destroyed, that is when the program ends (window
// closed, SIGINT/SIGTERM), so the work can give up early and its process end promptly. The test
// host's virtual clock plays no part; TestHost::wait_until waits for the result in real time.
// Thread rule: `fn` runs on a worker thread and must not touch signals or anything else of the
// UI thread; it gets copies, returns a value, and the task writes the signals. `fn` is moved
// into the job, which lets it go on the worker thread once it ran.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <utility>

namespace ui {

namespace detail {

// Runs `job` on the worker pool of the calling coroutine's execution context, then resumes the
// coroutine through its executor. Throws operation_aborted (boost::system::system_error) when
// the wait is cancelled first.
boost::asio::awaitable<void> run_blocking(std::function<void(std::stop_token)> job);

template <typename R>
struct BlockingOutcome {
  std::optional<R> value;
  std::exception_ptr error;
};
template <>
struct BlockingOutcome<void> {
  std::exception_ptr error;
};

// The work handed to the pool: runs `fn` once, keeps its outcome, and lets `fn` go right after
// (on the worker). A named type: GCC 12 mishandles some lambdas inside coroutines.
template <typename F, typename R>
struct BlockingJob {
  std::shared_ptr<F> fn;
  std::shared_ptr<BlockingOutcome<R>> outcome;

  void operator()(std::stop_token stop) {
    try {
      if constexpr (std::is_invocable_v<F&, std::stop_token>) {
        if constexpr (std::is_void_v<R>) {
          std::invoke(*fn, std::move(stop));
        } else {
          outcome->value.emplace(std::invoke(*fn, std::move(stop)));
        }
      } else if constexpr (std::is_void_v<R>) {
        std::invoke(*fn);
      } else {
        outcome->value.emplace(std::invoke(*fn));
      }
    } catch (...) {
      outcome->error = std::current_exception();
    }
    fn.reset();
  }
};

// What `fn` gives, called with a stop token when it takes one.
template <typename F>
struct BlockingResult {
  using type = std::invoke_result_t<F&>;
};
template <typename F>
requires std::is_invocable_v<F&, std::stop_token>
struct BlockingResult<F> {
  using type = std::invoke_result_t<F&, std::stop_token>;
};

}  // namespace detail

template <typename F>
boost::asio::awaitable<typename detail::BlockingResult<F>::type> blocking(F fn) {
  using R = typename detail::BlockingResult<F>::type;
  static_assert(!std::is_reference_v<R>, "ui::blocking: return a value, not a reference");
  auto outcome = std::make_shared<detail::BlockingOutcome<R>>();
  // Only the job holds `fn`, so that it is released on the worker once it ran. Built in a
  // statement of its own: GCC 12 miscompiles this temporary inside the co_await expression (the
  // job's outcome is not the one read below).
  std::function<void(std::stop_token)> job =
      detail::BlockingJob<F, R>{std::make_shared<F>(std::move(fn)), outcome};
  co_await detail::run_blocking(std::move(job));
  if (outcome->error) std::rethrow_exception(outcome->error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*outcome->value);
}

}  // namespace ui
