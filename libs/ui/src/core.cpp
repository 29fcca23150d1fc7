#include "core.h"

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include <platform/log.h>

#include <algorithm>
#include <exception>
#include <string_view>
#include <unordered_map>

#include "event_message.h"

namespace ui::detail {
namespace {

// Renders and effects that keep dirtying each other stop after this many rounds in one flush.
constexpr int kMaxPasses = 100;

bool compatible(const Fiber& fiber, const Element& element) {
  if (fiber.kind != element.kind()) return false;
  switch (fiber.kind) {
    case NodeKind::Tag:
      return fiber.vnode->tag == element.node()->tag;
    case NodeKind::Component:
      return fiber.vnode->fn == element.node()->fn && fiber.vnode->ops == element.node()->ops;
    default:
      return true;
  }
}

bool same_identity(const Fiber& fiber, const Element& element) {
  if (fiber.keyed != element.has_key()) return false;
  if (fiber.keyed && fiber.key != element.key_text()) return false;
  return compatible(fiber, element);
}

// Marks the positions of one longest increasing run of `source` (entries < 0 are skipped):
// those children keep their place; every other matched child moves.
std::vector<bool> longest_increasing(const std::vector<long>& source) {
  std::vector<bool> keep(source.size(), false);
  std::vector<std::size_t> tails;  // index of the smallest tail of each run length
  std::vector<long> prev(source.size(), -1);
  for (std::size_t i = 0; i < source.size(); ++i) {
    if (source[i] < 0) continue;
    auto pos = std::lower_bound(tails.begin(), tails.end(), source[i],
                                [&](std::size_t t, long v) { return source[t] < v; });
    if (pos != tails.begin()) prev[i] = static_cast<long>(*(pos - 1));
    if (pos == tails.end()) {
      tails.push_back(i);
    } else {
      *pos = i;
    }
  }
  for (long k = tails.empty() ? -1 : static_cast<long>(tails.back()); k >= 0; k = prev[k]) {
    keep[k] = true;
  }
  return keep;
}

std::string what(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return platform::log::escape_control(ex.what());
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

void RenderObserver::notify() {
  if (scope != nullptr) {
    core->mark_dirty(*scope, std::static_pointer_cast<RenderObserver>(shared_from_this()));
  }
}

void Effect::notify() {
  if (scope != nullptr) core->queue_effect(std::static_pointer_cast<Effect>(shared_from_this()));
}

Core::Core(boost::asio::io_context& io, Element root, RuntimeOptions options) : io_(io) {
  clock_ = options.clock ? std::move(options.clock) : real_clock(options.delay_scale);
  root_ = create(root, nullptr);
  flush();
  platform::log::info("ui", "runtime started");
}

Core::~Core() {
  alive_.reset();
  sink_ = nullptr;
  writer_.set_enabled(false);
  if (root_) unmount(std::move(root_));
}

// ---------------------------------------------------------------------------------------------
// Bridge

void Core::attach(PatchSink sink) {
  sink_ = std::move(sink);
  last_seq_ = 0;  // a new page numbers its events from 1
  writer_.set_enabled(true);
  writer_.reset();
  if (root_) emit_tree(*root_, 0);
  send_batch();
  platform::log::info("ui", "page attached");
  flush();
}

void Core::detach() {
  sink_ = nullptr;
  writer_.set_enabled(false);
  platform::log::info("ui", "page detached");
}

void Core::deliver(std::string_view event_json) {
  try {
    std::optional<EventMessage> message = parse_event_message(event_json);
    if (!message) {
      platform::log::debug("ui", "event dropped: malformed message");
      return;
    }
    last_seq_ = std::max(last_seq_, message->seq);
    auto it = nodes_.find(message->node);
    if (it == nodes_.end() || it->second->kind != NodeKind::Tag) {
      platform::log::debug("ui", "event dropped: unknown node {}", message->node);
      return;
    }
    Fiber& target = *it->second;
    // The field now holds what the person typed: a render asking for the same text must not
    // send it back (the page may already be further along). Taken even when no handler runs
    // (the field was disabled meanwhile): the page skipped the values decided before this
    // event, so it is answered below either way.
    if (message->type == EventType::Input && target.vnode->has_value) {
      target.live_value = message->value;
      target.has_live_value = true;
    }
    if (message->checked && target.vnode->has_checked) {
      target.live_checked = *message->checked;
      target.has_live_checked = true;
    }
    if ((target.listened & event_bit(message->type)) == 0) {
      platform::log::debug("ui", "event dropped: node {} has no {} handler", message->node,
                           event_type_name(message->type));
    } else {
      std::string value =
          message->checked ? (*message->checked ? "true" : "false") : std::move(message->value);
      Event event(message->type, std::move(value), std::move(message->key));
      dispatch(target, event);
      flush();
    }
    if (message->seq != 0) restore_field(message->node);
  } catch (const std::exception& e) {
    platform::log::error("ui", "event delivery failed: {}",
                         platform::log::escape_control(e.what()));
  }
}

// After the handlers and their renders: a field the runtime sets that still differs from what
// the runtime holds (the handler did not take the change, or changed it) gets the runtime's
// value, so that once input stops the page and the runtime agree.
void Core::restore_field(NodeId id) {
  auto it = nodes_.find(id);
  if (it == nodes_.end() || it->second->kind != NodeKind::Tag) return;
  Fiber& f = *it->second;
  const VNode& node = *f.vnode;
  if (node.has_value && f.live_value != node.value) {
    writer_.prop_value(f.id, node.value, last_seq_);
    f.live_value = node.value;
  }
  if (node.has_checked && f.live_checked != node.checked) {
    writer_.prop_checked(f.id, node.checked, last_seq_);
    f.live_checked = node.checked;
  }
  send_batch();
}

void Core::dispatch(Fiber& target, Event& event) {
  // The handlers along the path are taken before any runs; none re-renders until the flush.
  std::vector<std::shared_ptr<const VNode>> path;
  for (Fiber* f = &target; f != nullptr; f = f->parent) {
    if (f->kind != NodeKind::Tag) continue;
    // Inside a disabled control the browser fires nothing: neither do we.
    if (f->vnode->disabled) return;
    path.push_back(f->vnode);
    if (event.type() == EventType::MouseEnter) break;  // does not bubble
  }
  for (const auto& node : path) {
    for (const Attr& a : node->items) {
      if (a.kind() != AttrKind::Handler || a.event() != event.type()) continue;
      try {
        a.handler()(event);
      } catch (...) {
        platform::log::error("ui", "event handler failed: {}", what(std::current_exception()));
      }
    }
    if (event.propagation_stopped()) break;
  }
}

// ---------------------------------------------------------------------------------------------
// Mounting and the diff

std::unique_ptr<Fiber> Core::create(const Element& element, Fiber* parent) {
  auto f = std::make_unique<Fiber>();
  f->kind = element.kind();
  f->parent = parent;
  f->key = element.key_text();
  f->keyed = element.has_key();
  f->vnode = element.node();
  switch (f->kind) {
    case NodeKind::None:
      break;
    case NodeKind::Text:
      f->id = next_id_++;
      nodes_.emplace(f->id, f.get());
      writer_.text(f->id, f->vnode->text);
      break;
    case NodeKind::Tag: {
      f->id = next_id_++;
      nodes_.emplace(f->id, f.get());
      const VNode& node = *f->vnode;
      f->listened = node.listen_mask();
      emit_element(*f);
      if (node.autofocus) focus_after_insert_.push_back(f->id);
      f->children.reserve(node.children.size());
      for (std::size_t i = 0; i < node.children.size(); ++i) {
        auto child = create(node.children[i], f.get());
        child->index = i;
        insert_dom(*child, f->id, 0);
        f->children.push_back(std::move(child));
      }
      emit_props(*f);
      break;
    }
    case NodeKind::Fragment: {
      const VNode& node = *f->vnode;
      f->children.reserve(node.children.size());
      for (std::size_t i = 0; i < node.children.size(); ++i) {
        auto child = create(node.children[i], f.get());
        child->index = i;
        f->children.push_back(std::move(child));
      }
      break;
    }
    case NodeKind::Component: {
      f->scope.reset(new Scope(*this, *f, nearest_scope(parent)));
      Element out = run_render(*f);
      auto child = create(out, f.get());
      child->index = 0;
      f->children.push_back(std::move(child));
      break;
    }
  }
  return f;
}

void Core::emit_element(Fiber& f) {
  if (!writer_.enabled()) return;
  const VNode& node = *f.vnode;
  writer_.element(f.id, node.tag);
  for (const Attr& a : node.items) {
    if (a.kind() == AttrKind::Attribute) writer_.attr(f.id, a.name(), a.text());
  }
  for (int t = 0; t < kEventTypeCount; ++t) {
    if (f.listened & (1u << t)) writer_.listen(f.id, static_cast<EventType>(t));
  }
}

// After the children: a select takes only a value one of its options offers.
void Core::emit_props(Fiber& f) {
  const VNode& node = *f.vnode;
  if (node.has_value) {
    f.live_value = node.value;
    f.has_live_value = true;
    writer_.prop_value(f.id, node.value, last_seq_);
  }
  if (node.has_checked) {
    f.live_checked = node.checked;
    f.has_live_checked = true;
    writer_.prop_checked(f.id, node.checked, last_seq_);
  }
}

void Core::emit_tree(Fiber& f, NodeId dom_parent) {
  switch (f.kind) {
    case NodeKind::None:
      return;
    case NodeKind::Text:
      writer_.text(f.id, f.vnode->text);
      writer_.insert(dom_parent, f.id, 0);
      return;
    case NodeKind::Tag:
      emit_element(f);
      for (auto& child : f.children) emit_tree(*child, f.id);
      emit_props(f);
      writer_.insert(dom_parent, f.id, 0);
      return;
    default:
      for (auto& child : f.children) emit_tree(*child, dom_parent);
      return;
  }
}

void Core::update(Fiber& f, const Element& element, NodeId dom_parent, NodeId ref) {
  const std::shared_ptr<const VNode>& next = element.node();
  switch (f.kind) {
    case NodeKind::None:
      return;
    case NodeKind::Text:
      if (next != f.vnode) {
        if (next->text != f.vnode->text) writer_.settext(f.id, next->text);
        f.vnode = next;
      }
      return;
    case NodeKind::Tag:
      if (next != f.vnode) update_tag(f, next);
      return;
    case NodeKind::Fragment:
      if (next != f.vnode) {
        f.vnode = next;
        reconcile_children(f, next->children, dom_parent, ref);
      }
      return;
    case NodeKind::Component: {
      Scope& s = *f.scope;
      if (next != f.vnode && !next->ops->props_equal(next->props.get(), f.vnode->props.get())) {
        f.vnode = next;
        s.dirty_ = true;
      }
      if (s.dirty_) rerender(f, dom_parent, ref);
      return;
    }
  }
}

void Core::update_tag(Fiber& f, const std::shared_ptr<const VNode>& next) {
  const VNode& old = *f.vnode;
  const VNode& now = *next;
  // Attributes: usually the same names in the same order, so look at the same slot first.
  auto find_attribute = [](const VNode& in, std::size_t slot,
                           const std::string& name) -> const std::string* {
    if (slot < in.items.size() && in.items[slot].kind() == AttrKind::Attribute &&
        in.items[slot].name() == name) {
      return &in.items[slot].text();
    }
    for (const Attr& a : in.items) {
      if (a.kind() == AttrKind::Attribute && a.name() == name) return &a.text();
    }
    return nullptr;
  };
  for (std::size_t i = 0; i < now.items.size(); ++i) {
    const Attr& a = now.items[i];
    if (a.kind() != AttrKind::Attribute) continue;
    const std::string* before = find_attribute(old, i, a.name());
    if (before == nullptr || *before != a.text()) writer_.attr(f.id, a.name(), a.text());
  }
  for (std::size_t i = 0; i < old.items.size(); ++i) {
    const Attr& a = old.items[i];
    if (a.kind() == AttrKind::Attribute && find_attribute(now, i, a.name()) == nullptr) {
      writer_.rmattr(f.id, a.name());
    }
  }
  std::uint8_t wanted = now.listen_mask();
  if (wanted != f.listened) {
    for (int t = 0; t < kEventTypeCount; ++t) {
      std::uint8_t bit = static_cast<std::uint8_t>(1u << t);
      if ((wanted & bit) && !(f.listened & bit)) writer_.listen(f.id, static_cast<EventType>(t));
      if (!(wanted & bit) && (f.listened & bit)) writer_.unlisten(f.id, static_cast<EventType>(t));
    }
    f.listened = wanted;
  }
  f.vnode = next;  // `old` is not used below this line
  const std::size_t ops_before = writer_.count();
  reconcile_children(f, now.children, f.id, 0);
  // Changed options may have moved a select's selection on the page: its value goes again.
  const bool options_changed = now.tag == "select" && writer_.count() != ops_before;
  if (now.has_value && (options_changed || !f.has_live_value || f.live_value != now.value)) {
    writer_.prop_value(f.id, now.value, last_seq_);
    f.live_value = now.value;
    f.has_live_value = true;
  }
  if (now.has_checked && (!f.has_live_checked || f.live_checked != now.checked)) {
    writer_.prop_checked(f.id, now.checked, last_seq_);
    f.live_checked = now.checked;
    f.has_live_checked = true;
  }
}

void Core::reconcile_children(Fiber& parent, const std::vector<Element>& elements,
                              NodeId dom_parent, NodeId ref_after) {
  std::vector<std::unique_ptr<Fiber>>& old = parent.children;
  const std::size_t n = elements.size();
  const std::size_t m = old.size();

  // Same children in the same order (the common case): update in place, nothing moves.
  bool same = n == m;
  for (std::size_t i = 0; same && i < n; ++i) same = same_identity(*old[i], elements[i]);
  if (same) {
    NodeId ref = ref_after;
    for (std::size_t i = n; i-- > 0;) {
      update(*old[i], elements[i], dom_parent, ref);
      if (NodeId first = first_dom(*old[i])) ref = first;
    }
    return;
  }

  // Match new children to old ones: keyed by key, the others by their rank among unkeyed
  // siblings. A repeated key matches at most once; the repeat mounts fresh.
  std::unordered_map<std::string_view, std::size_t> by_key;
  std::vector<std::size_t> unkeyed;
  for (std::size_t j = 0; j < m; ++j) {
    if (old[j]->keyed) {
      by_key.try_emplace(old[j]->key, j);
    } else {
      unkeyed.push_back(j);
    }
  }
  std::vector<long> source(n, -1);
  std::vector<bool> used(m, false);
  std::size_t next_unkeyed = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const Element& e = elements[i];
    long j = -1;
    if (e.has_key()) {
      auto it = by_key.find(e.key_text());
      if (it != by_key.end() && !used[it->second]) j = static_cast<long>(it->second);
    } else if (next_unkeyed < unkeyed.size()) {
      j = static_cast<long>(unkeyed[next_unkeyed++]);
    }
    if (j >= 0 && compatible(*old[j], e)) {
      source[i] = j;
      used[j] = true;
    }
  }
  for (std::size_t j = 0; j < m; ++j) {
    if (!used[j]) unmount(std::move(old[j]));
  }

  // Walk backwards so that the node each child goes before is already in its final place.
  std::vector<bool> stays = longest_increasing(source);
  std::vector<std::unique_ptr<Fiber>> next(n);
  NodeId ref = ref_after;
  for (std::size_t i = n; i-- > 0;) {
    std::unique_ptr<Fiber> f;
    if (source[i] >= 0) {
      f = std::move(old[source[i]]);
      f->index = i;
      update(*f, elements[i], dom_parent, ref);
      if (!stays[i]) insert_dom(*f, dom_parent, ref);
    } else {
      f = create(elements[i], &parent);
      f->index = i;
      insert_dom(*f, dom_parent, ref);
    }
    if (NodeId first = first_dom(*f)) ref = first;
    next[i] = std::move(f);
  }
  old = std::move(next);
}

Element Core::run_render(Fiber& f) {
  Scope& s = *f.scope;
  s.dirty_ = false;
  s.hook_index_ = 0;
  ++s.observer_->epoch;
  ++renders_;
  Element out;
  bool ok = true;
  {
    TrackingGuard tracking(s.observer_.get());
    try {
      out = f.vnode->ops->render(f.vnode->fn, s, f.vnode->props.get());
    } catch (...) {
      ok = false;
      platform::log::error("ui", "component render failed: {}", what(std::current_exception()));
    }
  }
  if (ok && s.first_render_done_ && s.hook_index_ != s.hooks_.size()) {
    fatal("a render called fewer hooks than the first render");
  }
  // A render that threw may have stopped before its last hook: the hook list is complete only
  // after one that returned.
  if (ok) s.first_render_done_ = true;
  return out;
}

void Core::rerender(Fiber& f, NodeId dom_parent, NodeId ref) {
  Element out = run_render(f);
  if (!f.children.empty() && same_identity(*f.children[0], out)) {
    update(*f.children[0], out, dom_parent, ref);
    return;
  }
  if (!f.children.empty()) unmount(std::move(f.children[0]));
  f.children.clear();
  auto child = create(out, &f);
  child->index = 0;
  insert_dom(*child, dom_parent, ref);
  f.children.push_back(std::move(child));
}

void Core::unmount(std::unique_ptr<Fiber> fiber) {
  remove_dom(*fiber);
  forget(*fiber);
  fiber.reset();  // scopes go with it: their tasks are dropped, their effects die
}

void Core::forget(Fiber& f) {
  if (f.id != 0) nodes_.erase(f.id);
  for (auto& child : f.children) forget(*child);
}

void Core::insert_dom(Fiber& f, NodeId dom_parent, NodeId ref) {
  switch (f.kind) {
    case NodeKind::None:
      return;
    case NodeKind::Text:
    case NodeKind::Tag:
      writer_.insert(dom_parent, f.id, ref);
      return;
    default:
      for (auto& child : f.children) insert_dom(*child, dom_parent, ref);
  }
}

void Core::remove_dom(Fiber& f) {
  switch (f.kind) {
    case NodeKind::None:
      return;
    case NodeKind::Text:
    case NodeKind::Tag:
      writer_.remove(f.id);  // the page forgets the descendants with it
      return;
    default:
      for (auto& child : f.children) remove_dom(*child);
  }
}

NodeId Core::first_dom(const Fiber& f) {
  switch (f.kind) {
    case NodeKind::None:
      return 0;
    case NodeKind::Text:
    case NodeKind::Tag:
      return f.id;
    default:
      for (const auto& child : f.children) {
        if (NodeId id = first_dom(*child)) return id;
      }
      return 0;
  }
}

NodeId Core::dom_parent_of(const Fiber& f) {
  for (const Fiber* p = f.parent; p != nullptr; p = p->parent) {
    if (p->kind == NodeKind::Tag) return p->id;
  }
  return 0;
}

NodeId Core::next_dom_after(const Fiber& f) {
  for (const Fiber* cur = &f; cur->parent != nullptr; cur = cur->parent) {
    const Fiber* p = cur->parent;
    for (std::size_t j = cur->index + 1; j < p->children.size(); ++j) {
      if (NodeId id = first_dom(*p->children[j])) return id;
    }
    if (p->kind == NodeKind::Tag) return 0;
  }
  return 0;
}

Scope* Core::nearest_scope(Fiber* f) {
  for (; f != nullptr; f = f->parent) {
    if (f->kind == NodeKind::Component) return f->scope.get();
  }
  return nullptr;
}

// ---------------------------------------------------------------------------------------------
// The flush cycle

void Core::mark_dirty(Scope& scope, const std::shared_ptr<RenderObserver>& observer) {
  if (!scope.dirty_) {
    scope.dirty_ = true;
    dirty_.push_back(observer);
  }
  schedule_flush();
}

void Core::queue_effect(const std::shared_ptr<Effect>& effect) {
  if (!effect->queued) {
    effect->queued = true;
    effects_.push_back(effect);
  }
  schedule_flush();
}

std::shared_ptr<Effect> Core::add_effect(Scope& scope, std::function<void()> body) {
  auto effect = std::make_shared<Effect>();
  effect->core = this;
  effect->scope = &scope;
  effect->body = std::move(body);
  effect->order = next_effect_order_++;
  queue_effect(effect);
  return effect;
}

void Core::schedule_flush() {
  if (flushing_ || flush_posted_) return;
  flush_posted_ = true;
  boost::asio::post(io_, [this, alive = std::weak_ptr<int>(alive_)] {
    if (alive.expired()) return;
    flush_posted_ = false;
    flush();
  });
}

void Core::flush() {
  if (flushing_) return;
  flushing_ = true;
  int passes = 0;
  while (!dirty_.empty() || !effects_.empty()) {
    if (++passes > kMaxPasses) {
      platform::log::error("ui", "updates did not settle after {} rounds; the rest is dropped",
                           kMaxPasses);
      for (auto& weak : dirty_) {
        if (auto o = weak.lock(); o && o->scope != nullptr) o->scope->dirty_ = false;
      }
      dirty_.clear();
      for (auto& e : effects_) e->queued = false;
      effects_.clear();
      break;
    }
    render_dirty();
    send_batch();
    run_effects();
  }
  send_batch();
  flushing_ = false;
}

void Core::render_dirty() {
  std::vector<std::shared_ptr<RenderObserver>> pending;
  pending.reserve(dirty_.size());
  for (auto& weak : dirty_) {
    if (auto o = weak.lock(); o && o->scope != nullptr && o->scope->dirty_) pending.push_back(o);
  }
  dirty_.clear();
  // Parents first: a parent's render may re-render (or remove) a dirty child on its way.
  std::stable_sort(pending.begin(), pending.end(), [](const auto& a, const auto& b) {
    return a->scope->depth_ < b->scope->depth_;
  });
  for (auto& o : pending) {
    Scope* s = o->scope;
    if (s == nullptr || !s->dirty_) continue;
    Fiber& f = s->fiber_;
    rerender(f, dom_parent_of(f), next_dom_after(f));
  }
}

void Core::run_effects() {
  std::vector<std::shared_ptr<Effect>> list;
  list.swap(effects_);
  std::sort(list.begin(), list.end(),
            [](const auto& a, const auto& b) { return a->order < b->order; });
  for (auto& e : list) {
    e->queued = false;
    if (e->scope == nullptr || !e->body) continue;
    ++e->epoch;
    TrackingGuard tracking(e.get());
    try {
      e->body();
    } catch (...) {
      platform::log::error("ui", "effect failed: {}", what(std::current_exception()));
    }
  }
}

void Core::send_batch() {
  // An element made while no page is attached is first put on a page by the next attach (the
  // screen a page opens on): it takes the focus then.
  std::erase_if(focus_after_insert_, [this](NodeId id) { return !nodes_.contains(id); });
  if (sink_) {
    for (NodeId id : focus_after_insert_) writer_.focus(id);
    focus_after_insert_.clear();
  }
  if (writer_.empty()) return;
  std::string batch = writer_.take();
  if (!sink_) return;
  try {
    sink_(std::move(batch));
  } catch (...) {
    platform::log::error("ui", "page sink failed: {}", what(std::current_exception()));
  }
}

// ---------------------------------------------------------------------------------------------
// Tasks

namespace {

// The completion of a spawned task: logs a failure, and lends the task its cancellation slot.
// It has no executor of its own on purpose: then co_spawn forwards a cancellation to the task
// at once instead of dispatching it through the task's executor, which discards everything
// once the task is dropped and so would swallow the very cancellation that aborts its I/O.
struct TaskDone {
  using cancellation_slot_type = boost::asio::cancellation_slot;
  cancellation_slot_type slot;
  cancellation_slot_type get_cancellation_slot() const noexcept { return slot; }

  void operator()(std::exception_ptr e) const {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const boost::system::system_error& se) {
      if (se.code() == boost::asio::error::operation_aborted) return;
      platform::log::error("ui", "task failed: {}", platform::log::escape_control(se.what()));
    } catch (...) {
      platform::log::error("ui", "task failed: {}", what(std::current_exception()));
    }
  }
};

}  // namespace

void Core::start_task(ScopeLife& life, boost::asio::awaitable<void> task) {
  // Finished tasks are referenced only from here.
  std::erase_if(life.tasks, [](const auto& t) { return t.use_count() == 1; });
  auto state = std::make_shared<TaskState>();
  state->clock = clock_;
  life.tasks.push_back(state);
  TaskExecutor<boost::asio::io_context::executor_type> executor(io_.get_executor(), state);
  // The first step is posted, never run inline: spawned from a render or an effect on the UI
  // thread, it would otherwise run inside them and its signal reads would subscribe.
  boost::asio::post(io_, [executor, state, task = std::move(task)]() mutable {
    if (state->dropped) return;
    boost::asio::co_spawn(executor, std::move(task), TaskDone{state->cancel.slot()});
  });
}

void Core::drop_tasks(ScopeLife& life) {
  life.alive = false;
  std::vector<std::shared_ptr<TaskState>> tasks;
  tasks.swap(life.tasks);
  for (auto& t : tasks) {
    t->dropped = true;
    t->cancel.emit(boost::asio::cancellation_type::terminal);
  }
}

}  // namespace ui::detail
