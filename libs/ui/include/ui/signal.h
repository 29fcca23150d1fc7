// Signals: single-threaded reactive cells behind cheap copyable handles. Reading a signal with
// `read` inside a render or an effect subscribes that render or effect; `peek` (and every read
// from a handler or a task) does not. Every `set`/`update` notifies, even with an equal value.
// Thread rule: UI thread only; the tracking context (which render or effect is running) is kept
// per thread by the runtime.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace ui {

namespace detail {

// A render or an effect that reads signals; told when one of them is written.
class Observer : public std::enable_shared_from_this<Observer> {
 public:
  virtual ~Observer() = default;
  // A signal read during the observer's current run was written.
  virtual void notify() = 0;
  // Bumped at the start of every run: subscriptions from earlier runs are stale.
  std::uint64_t epoch = 0;
};

// Sets the observer that reads subscribe, for the lifetime of the guard (nests).
class TrackingGuard {
 public:
  explicit TrackingGuard(Observer* observer);
  ~TrackingGuard();
  TrackingGuard(const TrackingGuard&) = delete;
  TrackingGuard& operator=(const TrackingGuard&) = delete;

 private:
  Observer* previous_;
};

class SignalCore {
 public:
  // Subscribes the running observer, if any.
  void track();
  // Tells every current subscriber; they subscribe again when they run.
  void notify();

 private:
  struct Subscription {
    Observer* raw;  // identity only
    std::weak_ptr<Observer> observer;
    std::uint64_t epoch;
  };
  std::vector<Subscription> subscribers_;
};

}  // namespace detail

template <typename T>
class Signal {
 public:
  Signal() requires std::default_initializable<T> : Signal(T{}) {}
  explicit Signal(T initial) : cell_(std::make_shared<Cell>(std::move(initial))) {}

  // The value, subscribing the running render or effect. Valid until the next write.
  const T& read() const {
    cell_->core.track();
    return cell_->value;
  }
  // The value without subscribing.
  const T& peek() const { return cell_->value; }
  void set(T value) const {
    cell_->value = std::move(value);
    cell_->core.notify();
  }
  // Changes the value in place through `f(T&)`, then notifies.
  template <typename F>
  void update(F&& f) const {
    std::invoke(std::forward<F>(f), cell_->value);
    cell_->core.notify();
  }
  // Handles are equal when they name the same signal.
  friend bool operator==(const Signal& a, const Signal& b) { return a.cell_ == b.cell_; }

 private:
  struct Cell {
    explicit Cell(T v) : value(std::move(v)) {}
    T value;
    detail::SignalCore core;
  };
  std::shared_ptr<Cell> cell_;
};

}  // namespace ui
