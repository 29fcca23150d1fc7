// Callback: a callable handle that compares equal only to its own copies, so it can sit in a
// component's props (which are compared with ==). Make it once (in use_hook) to keep the
// child's props equal across renders.
// Thread rule: UI thread only, like the handlers it usually wraps.
#pragma once

#include <functional>
#include <memory>
#include <utility>

namespace ui {

template <typename Signature>
class Callback;

template <typename R, typename... Args>
class Callback<R(Args...)> {
 public:
  Callback() = default;
  template <typename F>
  requires std::invocable<F&, Args...>
  explicit Callback(F f) : fn_(std::make_shared<const std::function<R(Args...)>>(std::move(f))) {}

  // Calling an empty callback does nothing (and returns R{}).
  R operator()(Args... args) const {
    if (!fn_) return R();
    return (*fn_)(std::forward<Args>(args)...);
  }
  explicit operator bool() const { return fn_ != nullptr; }
  friend bool operator==(const Callback& a, const Callback& b) { return a.fn_ == b.fn_; }

 private:
  std::shared_ptr<const std::function<R(Args...)>> fn_;
};

}  // namespace ui
