/*
 * Ties a component's hooks, contexts, effects and tasks to one Scope. Hooks are identified by call
 * order: next_slot() returns the slot at the current index or, during the first render, null, and
 * the caller then builds the state and hands it to add_slot(). Destroying the scope detaches its
 * observer and drops its tasks.
 */
#include "ui/scope.h"

#include <platform/log.h>

#include <cstdio>
#include <cstdlib>

#include "core.h"

namespace ui {

namespace detail {
// The text is printed with an explicit length because a string_view need not end in a null
// character.
[[noreturn]] void fatal(std::string_view what) {
  platform::log::error("ui", "programming error: {}", what);
  // Also where a crash is looked for, whatever the log filter lets through.
  std::fprintf(stderr, "ui: programming error: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}
}  // namespace detail

Scope::Scope(detail::Core& core, detail::Fiber& fiber, Scope* parent)
    : core_(core),
      fiber_(fiber),
      parent_(parent),
      depth_(parent == nullptr ? 0 : parent->depth_ + 1),
      observer_(std::make_shared<detail::RenderObserver>(core, *this)),
      life_(std::make_shared<detail::ScopeLife>()) {
  life_->core = &core;
}

Scope::~Scope() {
  // Others may still hold the shared observer after the scope is gone, so its pointer back is
  // cleared.
  observer_->scope = nullptr;
  core_.drop_tasks(*life_);
}

Scope::HookSlot* Scope::next_slot(const std::type_info& type) {
  // After a first render with two hooks, a third call in a later render finds index 2 past the end
  // and is fatal below.
  if (hook_index_ < hooks_.size()) {
    if (*hook_types_[hook_index_] != type) {
      detail::fatal("hooks were called in a different order than at the first render");
    }
    return hooks_[hook_index_++].get();
  }
  if (first_render_done_) detail::fatal("a hook was called that the first render did not call");
  pending_type_ = &type;
  return nullptr;
}

Scope::HookSlot* Scope::add_slot(std::unique_ptr<HookSlot> slot) {
  // Recorded only now: an initialiser that threw leaves no half-made hook behind.
  hook_types_.push_back(pending_type_);
  hooks_.push_back(std::move(slot));
  ++hook_index_;
  return hooks_.back().get();
}

// The search starts at this scope and goes outwards, so the nearest value of a type hides those
// further up.
const void* Scope::find_context(const std::type_info& type) const {
  for (const Scope* s = this; s != nullptr; s = s->parent_) {
    auto it = s->contexts_.find(std::type_index(type));
    if (it != s->contexts_.end()) return it->second.get();
  }
  return nullptr;
}

// The effect is created once; later renders only replace its body, so its next run uses the newest
// captures. The cast holds because next_slot() has compared the slot's type.
void Scope::use_effect(std::function<void()> body) {
  HookSlot* slot = next_slot(typeid(detail::EffectSlot));
  if (slot == nullptr) {
    add_slot(std::make_unique<detail::EffectSlot>(core_.add_effect(*this, std::move(body))));
  } else {
    static_cast<detail::EffectSlot*>(slot)->effect->body = std::move(body);
  }
}

void Scope::spawn(boost::asio::awaitable<void> task) {
  if (life_->alive) core_.start_task(*life_, std::move(task));
}

void Spawner::spawn(boost::asio::awaitable<void> task) const {
  // A Spawner can outlive its component, so it holds the life weakly, and `core` is used only once
  // `alive` is confirmed.
  std::shared_ptr<detail::ScopeLife> life = life_.lock();
  if (life && life->alive) life->core->start_task(*life, std::move(task));
}

}  // namespace ui
