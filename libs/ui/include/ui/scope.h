// Scope: what a component's render receives. It holds the component's hooks (called in the
// same order at every render), the contexts it provides and the tasks it owns. Tasks are
// Boost.Asio awaitables run on the UI thread; when the component leaves the page they are
// cancelled and never resumed, so a dropped task writes nothing.
// Thread rule: UI thread only.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <concepts>
#include <functional>
#include <memory>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ui/signal.h"

namespace ui {

namespace detail {
class Core;
struct ScopeLife;
struct Fiber;
class RenderObserver;

struct HookSlot {
  virtual ~HookSlot() = default;
};
template <typename T>
struct ValueSlot final : HookSlot {
  explicit ValueSlot(T v) : value(std::move(v)) {}
  T value;
};

// Stops the program, the reason on standard error and in the log: hooks out of order or a
// missing context are programming errors.
[[noreturn]] void fatal(std::string_view what);

template <typename F>
boost::asio::awaitable<void> run_held(std::shared_ptr<F> f) {
  co_await (*f)();
}

// A callable that, given `Args` by value, makes a task.
template <typename F, typename... Args>
concept TaskFunction =
    sizeof...(Args) > 0 && std::invocable<F&, Args&&...>&& std::same_as<
                               std::invoke_result_t<F&, Args&&...>, boost::asio::awaitable<void>>;
}  // namespace detail

// A handle that spawns tasks in a scope from outside its render (an event handler). Spawning
// through it after the component left the page does nothing.
class Spawner {
 public:
  Spawner() = default;
  void spawn(boost::asio::awaitable<void> task) const;
  template <typename F>
  requires std::invocable<F&>
  void spawn(F&& make_task) const {
    spawn(detail::run_held(std::make_shared<std::decay_t<F>>(std::forward<F>(make_task))));
  }
  // Runs `fn(args...)`: see Scope::spawn.
  template <typename F, typename... Args>
  requires detail::TaskFunction<F, Args...>
  void spawn(F fn, Args... args) const { spawn(std::invoke(fn, std::move(args)...)); }

 private:
  friend class Scope;
  explicit Spawner(std::weak_ptr<detail::ScopeLife> life) : life_(std::move(life)) {}
  std::weak_ptr<detail::ScopeLife> life_;
};

class Scope {
 public:
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;
  ~Scope();

  // A value made by `init()` on the first render and kept; returns it by reference.
  template <typename F>
  auto use_hook(F&& init) -> std::invoke_result_t<F&>& {
    using T = std::invoke_result_t<F&>;
    HookSlot* slot = next_slot(typeid(T));
    if (slot == nullptr) slot = add_slot(std::make_unique<detail::ValueSlot<T>>(std::invoke(init)));
    return static_cast<detail::ValueSlot<T>*>(slot)->value;
  }

  // A signal created on the first render with `init()` (or with `initial`).
  template <typename F>
  requires std::invocable<F&>
  auto use_signal(F&& init) -> Signal<std::invoke_result_t<F&>> {
    using T = std::invoke_result_t<F&>;
    return use_hook([&] { return Signal<T>(std::invoke(init)); });
  }
  template <typename T>
  requires(!std::invocable<T&>) Signal<T> use_signal(T initial) {
    return use_hook([&] { return Signal<T>(std::move(initial)); });
  }

  // Runs `body` after the commit of the first render, and again after a flush in which any
  // signal it read last time was written (several writes: one run). The latest render's body
  // is the one that runs.
  void use_effect(std::function<void()> body);

  // Makes `value` the context of type T for this component and everything below it.
  template <typename T>
  void provide_context(T value) {
    contexts_[std::type_index(typeid(T))] = std::make_shared<T>(std::move(value));
  }
  // The nearest context of type T (own scope first, then ancestors), by value. A missing
  // context stops the program (a programming error).
  template <typename T>
  T use_context() const {
    const void* found = find_context(typeid(T));
    if (found == nullptr)
      detail::fatal("use_context: no context of the asked type above this component");
    return *static_cast<const T*>(found);
  }
  // Null when no ancestor provides T.
  template <typename T>
  const T* try_context() const {
    return static_cast<const T*>(find_context(typeid(T)));
  }

  // Runs `task` on the UI thread as a task owned by this component.
  void spawn(boost::asio::awaitable<void> task);
  // Calls `make_task()` (for example a coroutine lambda) and keeps the callable alive while the
  // task runs, so its captures stay valid.
  template <typename F>
  requires std::invocable<F&>
  void spawn(F&& make_task) {
    spawn(detail::run_held(std::make_shared<std::decay_t<F>>(std::forward<F>(make_task))));
  }
  // Runs `fn(args...)` as a task owned by this component: `fn` is a named coroutine function
  // taking its arguments by value (they live in its frame), e.g.
  //   cx.spawn(load_profile, store, profile_id);
  // Prefer it to a coroutine lambda with init-captures (`[u = x.peek()]() -> awaitable<void>`),
  // which GCC 12 can crash on.
  template <typename F, typename... Args>
  requires detail::TaskFunction<F, Args...>
  void spawn(F fn, Args... args) { spawn(std::invoke(fn, std::move(args)...)); }
  // For spawning from event handlers.
  Spawner spawner() const { return Spawner(life_); }

 private:
  friend class detail::Core;
  using HookSlot = detail::HookSlot;
  Scope(detail::Core& core, detail::Fiber& fiber, Scope* parent);

  HookSlot* next_slot(const std::type_info& type);
  HookSlot* add_slot(std::unique_ptr<HookSlot> slot);
  const void* find_context(const std::type_info& type) const;

  detail::Core& core_;
  detail::Fiber& fiber_;
  Scope* parent_;  // nearest ancestor component, null for the root
  std::vector<std::unique_ptr<HookSlot>> hooks_;
  std::vector<const std::type_info*> hook_types_;
  const std::type_info* pending_type_ = nullptr;  // of the hook being created
  std::size_t hook_index_ = 0;
  bool first_render_done_ = false;
  bool dirty_ = false;
  int depth_ = 0;
  std::unordered_map<std::type_index, std::shared_ptr<void>> contexts_;
  std::shared_ptr<detail::RenderObserver> observer_;
  std::shared_ptr<detail::ScopeLife> life_;  // tasks; outlived by Spawner handles (weakly)
};

}  // namespace ui
