// The executor of a spawned task: the UI io_context's executor, plus the task's state. Every
// resumption of the task passes through `execute`; once the task is dropped (its component
// left the page) the resumption is discarded, which destroys the coroutine frames without
// running any more of the task's code. That is what makes "a dropped task writes nothing" hold
// even when a task catches its own cancellation.
// Thread rule: UI thread only.
#pragma once

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>

#include <memory>
#include <type_traits>
#include <utility>

#include "ui/task.h"

namespace ui::detail {

struct TaskState {
  bool dropped = false;
  boost::asio::cancellation_signal cancel;
  std::shared_ptr<Clock> clock;
};

// The task whose code is running on this thread right now (null outside tasks).
TaskState* current_task();

class CurrentTaskGuard {
 public:
  explicit CurrentTaskGuard(TaskState* task);
  ~CurrentTaskGuard();
  CurrentTaskGuard(const CurrentTaskGuard&) = delete;
  CurrentTaskGuard& operator=(const CurrentTaskGuard&) = delete;

 private:
  TaskState* previous_;
};

template <typename F>
struct GuardedStep {
  std::shared_ptr<TaskState> state;
  F step;
  void operator()() {
    if (state->dropped) return;  // `step` (and the frames it owns) is destroyed unrun
    CurrentTaskGuard guard(state.get());
    std::move(step)();
  }
};

template <typename Inner>
class TaskExecutor {
 public:
  TaskExecutor(Inner inner, std::shared_ptr<TaskState> state) noexcept
      : inner_(std::move(inner)), state_(std::move(state)) {}

  template <typename Property>
  auto query(const Property& p) const noexcept
      -> decltype(boost::asio::query(std::declval<const Inner&>(), p)) {
    return boost::asio::query(inner_, p);
  }

  template <typename Property>
  auto require(const Property& p) const -> TaskExecutor<
      std::decay_t<decltype(boost::asio::require(std::declval<const Inner&>(), p))>> {
    return {boost::asio::require(inner_, p), state_};
  }

  template <typename Property>
  auto prefer(const Property& p) const -> TaskExecutor<
      std::decay_t<decltype(boost::asio::prefer(std::declval<const Inner&>(), p))>> {
    return {boost::asio::prefer(inner_, p), state_};
  }

  template <typename F>
  void execute(F&& f) const {
    inner_.execute(GuardedStep<std::decay_t<F>>{state_, std::forward<F>(f)});
  }

  friend bool operator==(const TaskExecutor& a, const TaskExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.state_ == b.state_;
  }
  friend bool operator!=(const TaskExecutor& a, const TaskExecutor& b) noexcept {
    return !(a == b);
  }

 private:
  Inner inner_;
  std::shared_ptr<TaskState> state_;
};

}  // namespace ui::detail
