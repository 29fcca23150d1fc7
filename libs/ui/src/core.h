// The runtime's core: the mounted tree (fibers), the keyed diff that turns renders into patch
// operations, the flush cycle, effects, tasks and event dispatch. Implements Bridge.
// Thread rule: UI thread only; every method runs there.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "patch_writer.h"
#include "task_executor.h"
#include "ui/bridge.h"
#include "ui/element.h"
#include "ui/runtime.h"
#include "ui/scope.h"
#include "ui/signal.h"
#include "vnode.h"

namespace ui::detail {

// One mounted node: what the page holds for it and, for a component, its scope.
struct Fiber {
  NodeKind kind = NodeKind::None;
  Fiber* parent = nullptr;
  std::size_t index = 0;  // position among the parent's children
  std::string key;
  bool keyed = false;
  std::shared_ptr<const VNode> vnode;            // as last rendered
  std::vector<std::unique_ptr<Fiber>> children;  // Tag, Fragment; Component: its rendered root
  NodeId id = 0;                                 // Tag, Text
  // The `value`/`checked` the page holds as far as we know: the last one we sent or the one an
  // event reported.
  std::string live_value;
  bool has_live_value = false;
  bool live_checked = false;
  bool has_live_checked = false;
  std::uint8_t listened = 0;     // event types the page forwards
  std::unique_ptr<Scope> scope;  // Component
};

class RenderObserver final : public Observer {
 public:
  RenderObserver(Core& core, Scope& scope) : core(&core), scope(&scope) {}
  void notify() override;
  Core* core;
  Scope* scope;  // null once the component left the page
};

class Effect final : public Observer {
 public:
  void notify() override;
  Core* core = nullptr;
  Scope* scope = nullptr;  // null once the component left the page
  std::function<void()> body;
  std::uint64_t order = 0;  // creation order: effects run in it
  bool queued = false;
};

struct EffectSlot final : HookSlot {
  explicit EffectSlot(std::shared_ptr<Effect> e) : effect(std::move(e)) {}
  ~EffectSlot() override { effect->scope = nullptr; }
  std::shared_ptr<Effect> effect;
};

// A scope's tasks, shared weakly with Spawner handles.
struct ScopeLife {
  Core* core = nullptr;
  bool alive = true;
  std::vector<std::shared_ptr<TaskState>> tasks;
};

class Core final : public Bridge {
 public:
  Core(boost::asio::io_context& io, Element root, RuntimeOptions options);
  ~Core() override;

  void attach(PatchSink sink) override;
  void detach() override;
  void deliver(std::string_view event_json) override;

  void mark_dirty(Scope& scope, const std::shared_ptr<RenderObserver>& observer);
  void queue_effect(const std::shared_ptr<Effect>& effect);
  std::shared_ptr<Effect> add_effect(Scope& scope, std::function<void()> body);
  void start_task(ScopeLife& life, boost::asio::awaitable<void> task);
  void drop_tasks(ScopeLife& life);

  // Renders done so far (for tests and the benchmark).
  std::uint64_t render_count() const { return renders_; }

 private:
  std::unique_ptr<Fiber> create(const Element& element, Fiber* parent);
  void update(Fiber& fiber, const Element& element, NodeId dom_parent, NodeId ref);
  void update_tag(Fiber& fiber, const std::shared_ptr<const VNode>& next);
  void reconcile_children(Fiber& parent, const std::vector<Element>& elements, NodeId dom_parent,
                          NodeId ref_after);
  Element run_render(Fiber& fiber);
  void rerender(Fiber& fiber, NodeId dom_parent, NodeId ref);
  void unmount(std::unique_ptr<Fiber> fiber);
  void forget(Fiber& fiber);
  void insert_dom(Fiber& fiber, NodeId dom_parent, NodeId ref);
  void remove_dom(Fiber& fiber);
  void emit_tree(Fiber& fiber, NodeId dom_parent);
  void emit_element(Fiber& fiber);
  void emit_props(Fiber& fiber);
  void restore_field(NodeId id);
  static NodeId first_dom(const Fiber& fiber);
  static NodeId dom_parent_of(const Fiber& fiber);
  static NodeId next_dom_after(const Fiber& fiber);
  static Scope* nearest_scope(Fiber* fiber);

  void schedule_flush();
  void flush();
  void render_dirty();
  void run_effects();
  void send_batch();
  void dispatch(Fiber& target, Event& event);

  boost::asio::io_context& io_;
  std::shared_ptr<Clock> clock_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);  // posted work checks it weakly
  PatchWriter writer_;
  PatchSink sink_;
  std::unique_ptr<Fiber> root_;
  std::unordered_map<NodeId, Fiber*> nodes_;  // element and text fibers by page id
  NodeId next_id_ = 1;
  // The number of the last page event that reported a field's state (see bridge.h), sent with
  // every `value`/`checked` so the page can tell a value chosen before its latest input.
  std::uint64_t last_seq_ = 0;
  // Elements created with autofocus since the last batch sent to a page: focused once they are
  // on one.
  std::vector<NodeId> focus_after_insert_;
  std::vector<std::weak_ptr<RenderObserver>> dirty_;
  std::vector<std::shared_ptr<Effect>> effects_;
  std::uint64_t next_effect_order_ = 0;
  std::uint64_t renders_ = 0;
  bool flushing_ = false;
  bool flush_posted_ = false;
};

}  // namespace ui::detail
