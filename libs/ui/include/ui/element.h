// Elements: the values a component's render returns. A builder API for element nodes (tag,
// attributes from an allow-list, inline style, the properties `value`/`checked`, boolean
// `disabled`, event handlers, children, optional key), text nodes, fragments, "nothing" and
// component nodes. Elements are immutable once built and cheap to copy (one shared node).
// Thread rule: build and use them on the UI thread (handlers run there).
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace ui {

class Scope;
class Element;
class Attrs;
class Children;
namespace detail {
Element build_tag(std::string_view tag, Attrs&& attrs, Children&& children);
}

enum class EventType : std::uint8_t { Click, Input, KeyDown, MouseEnter };
inline constexpr int kEventTypeCount = 4;
// "click", "input", "keydown", "mouseenter": the names on the wire.
std::string_view event_type_name(EventType type);

// One event as handlers see it while it bubbles from its target towards the root.
class Event {
 public:
  Event(EventType type, std::string value, std::string key)
      : type_(type), value_(std::move(value)), key_(std::move(key)) {}
  EventType type() const { return type_; }
  // input: the field's value after the change (a select: the chosen option's value; a
  // checkbox: "true" or "false", its checked state, for clicks too); empty for other types.
  const std::string& value() const { return value_; }
  // keydown: KeyboardEvent.key ("Enter", "a", "ArrowUp"…); empty for other types.
  const std::string& key() const { return key_; }
  // Handlers of ancestors are not called for this event.
  void stop_propagation() { stopped_ = true; }
  bool propagation_stopped() const { return stopped_; }

 private:
  EventType type_;
  std::string value_;
  std::string key_;
  bool stopped_ = false;
};

using Handler = std::function<void(Event&)>;

namespace detail {

enum class AttrKind : std::uint8_t { Attribute, Value, Checked, Disabled, Handler, Refused };
enum class NodeKind : std::uint8_t { None, Text, Tag, Fragment, Component };

// Per props type: how to compare two props records and how to call the render function.
struct ComponentOps {
  bool (*props_equal)(const void* a, const void* b);
  Element (*render)(void (*fn)(), Scope& scope, const void* props);
};

template <typename Props>
struct ComponentOpsFor {
  static bool equal(const void* a, const void* b) {
    return *static_cast<const Props*>(a) == *static_cast<const Props*>(b);
  }
  static Element render(void (*fn)(), Scope& scope, const void* props);
  static constexpr ComponentOps ops{&equal, &render};
};

struct NoProps {
  bool operator==(const NoProps&) const = default;
};

struct VNode;

}  // namespace detail

// One entry of an element's attribute list. Made by the functions below, never by hand.
class Attr {
 public:
  detail::AttrKind kind() const { return kind_; }
  const std::string& name() const { return name_; }
  const std::string& text() const { return text_; }
  bool flag() const { return flag_; }
  EventType event() const { return event_; }
  const Handler& handler() const { return handler_; }

  static Attr make(detail::AttrKind kind, std::string name, std::string text, bool flag = false);
  static Attr make_handler(EventType event, Handler handler);

 private:
  friend Element detail::build_tag(std::string_view tag, Attrs&& attrs, Children&& children);
  detail::AttrKind kind_ = detail::AttrKind::Refused;
  std::string name_;
  std::string text_;
  bool flag_ = false;
  EventType event_ = EventType::Click;
  Handler handler_;
};

// Attribute `name` with `value`. Names come from an allow-list (class, id, style, role, title,
// type, placeholder, name, for, tabindex, alt, lang, dir, aria-*, data-*, form-control and table
// attributes…); `on*`, `href`, `src`, `srcdoc`, `checked`, `disabled` and anything else are
// refused: the attribute is left out and a warning logged (a programming error). `value` is
// allowed on `option` only (what the option stands for); elsewhere use ui::value.
Attr attr(std::string_view name, std::string value);
Attr style(std::string css);
Attr class_name(std::string classes);
Attr id(std::string id);
Attr role(std::string role);
Attr aria_label(std::string label);
Attr title(std::string text);
Attr placeholder(std::string text);
Attr type(std::string type);
// DOM properties of fields (input, textarea, select; checked: a checkbox). The runtime sets
// them when its value changes and puts its value back when the person's change is not taken
// (the input handler did not store it, or stored something else); a value chosen before the
// person's latest input never overwrites that input (see bridge.h). A select's value is set
// after its options exist. On an `option`, ui::value is the plain `value` attribute.
Attr value(std::string text);
Attr checked(bool on);
// A disabled element carries the `disabled` attribute and gets no handler: events on it or
// inside it are dropped (they do not bubble either), as browsers do for disabled controls.
Attr disabled(bool on);
// The element takes the keyboard focus once, when it is first put on the page (the first
// button of a question that appears, so that Escape and Enter reach it at once); one made
// before any page was attached takes it on the first page that shows it. A page reloaded later
// shows it without moving the focus.
Attr autofocus();

template <typename F>
concept EventCallback = std::invocable<F&, Event&> || std::invocable<F&>;

namespace detail {
template <EventCallback F>
Handler to_handler(F&& f) {
  if constexpr (std::invocable<F&, Event&>) {
    return Handler(std::forward<F>(f));
  } else {
    return [g = std::forward<F>(f)](Event&) mutable { g(); };
  }
}
}  // namespace detail

template <EventCallback F>
Attr on_click(F&& f) {
  return Attr::make_handler(EventType::Click, detail::to_handler(std::forward<F>(f)));
}
// Input events carry the field's new value in Event::value(); a select fires one when the
// person picks an option, a checkbox when it is clicked.
template <EventCallback F>
Attr on_input(F&& f) {
  return Attr::make_handler(EventType::Input, detail::to_handler(std::forward<F>(f)));
}
template <EventCallback F>
Attr on_keydown(F&& f) {
  return Attr::make_handler(EventType::KeyDown, detail::to_handler(std::forward<F>(f)));
}
// Does not bubble: only the element's own handler runs.
template <EventCallback F>
Attr on_mouseenter(F&& f) {
  return Attr::make_handler(EventType::MouseEnter, detail::to_handler(std::forward<F>(f)));
}

// An attribute list: `{ui::style(...), ui::on_click(...)}` or a vector built in code.
class Attrs {
 public:
  Attrs() = default;
  // Braced items are moved in (an initializer_list would copy every one).
  template <typename... A>
  requires(sizeof...(A) > 0 && (std::same_as<std::remove_cvref_t<A>, Attr> && ...))
      Attrs(A&&... items) {
    items_.reserve(sizeof...(A));
    (items_.push_back(std::forward<A>(items)), ...);
  }
  Attrs(std::vector<Attr> items) : items_(std::move(items)) {}
  std::vector<Attr>& items() { return items_; }

 private:
  std::vector<Attr> items_;
};

// A node description. Default: nothing. A string converts to a text node.
class Element {
 public:
  Element() = default;
  Element(std::string text);
  Element(const char* text) : Element(std::string(text)) {}
  explicit Element(std::shared_ptr<const detail::VNode> node, detail::NodeKind kind)
      : node_(std::move(node)), kind_(kind) {}

  // Identity among siblings: a keyed child keeps its state (and its DOM nodes) when its
  // position changes. Keys should be unique among siblings; a repeated key mounts a fresh node.
  Element key(std::string k) && {
    key_ = std::move(k);
    has_key_ = true;
    return std::move(*this);
  }
  Element key(std::string k) const& { return Element(*this).key(std::move(k)); }
  template <std::integral I>
  Element key(I k) && {
    return std::move(*this).key(std::to_string(k));
  }
  template <std::integral I>
  Element key(I k) const& {
    return Element(*this).key(std::to_string(k));
  }

  bool has_key() const { return has_key_; }
  const std::string& key_text() const { return key_; }
  const std::shared_ptr<const detail::VNode>& node() const { return node_; }
  detail::NodeKind kind() const { return kind_; }

 private:
  std::shared_ptr<const detail::VNode> node_;  // null: nothing
  detail::NodeKind kind_ = detail::NodeKind::None;
  std::string key_;
  bool has_key_ = false;
};

// A child list: `{ui::text("a"), ui::span(...)}` or a vector built in code (lists).
class Children {
 public:
  Children() = default;
  // Braced items are moved in; strings become text nodes.
  template <typename... E>
  requires(sizeof...(E) > 0 && (std::constructible_from<Element, E&&> && ...))
      Children(E&&... items) {
    items_.reserve(sizeof...(E));
    (items_.emplace_back(std::forward<E>(items)), ...);
  }
  Children(std::vector<Element> items) : items_(std::move(items)) {}
  std::vector<Element>& items() { return items_; }

 private:
  std::vector<Element> items_;
};

// Text node: the content is always text on the page (textContent), never markup.
Element text(std::string content);
Element none();
Element fragment(Children children);
// Element with `tag` from the tag allow-list (no script, iframe, object, embed, base, meta,
// link, form, a, img); a refused tag gives nothing and logs a warning.
Element element(std::string_view tag, Attrs attrs = {}, Children children = {});

#define UI_TAG_BUILDER(name)                                                \
  inline Element name(Attrs attrs = {}, Children children = {}) {           \
    return detail::build_tag(#name, std::move(attrs), std::move(children)); \
  }
UI_TAG_BUILDER(div)
UI_TAG_BUILDER(span)
UI_TAG_BUILDER(p)
UI_TAG_BUILDER(h1)
UI_TAG_BUILDER(h2)
UI_TAG_BUILDER(h3)
UI_TAG_BUILDER(h4)
UI_TAG_BUILDER(button)
UI_TAG_BUILDER(input)
UI_TAG_BUILDER(textarea)
UI_TAG_BUILDER(select)
UI_TAG_BUILDER(option)
UI_TAG_BUILDER(label)
UI_TAG_BUILDER(ul)
UI_TAG_BUILDER(ol)
UI_TAG_BUILDER(li)
UI_TAG_BUILDER(main)
UI_TAG_BUILDER(header)
UI_TAG_BUILDER(footer)
UI_TAG_BUILDER(nav)
UI_TAG_BUILDER(section)
UI_TAG_BUILDER(aside)
UI_TAG_BUILDER(strong)
UI_TAG_BUILDER(em)
UI_TAG_BUILDER(small)
UI_TAG_BUILDER(pre)
UI_TAG_BUILDER(table)
UI_TAG_BUILDER(tr)
UI_TAG_BUILDER(td)
UI_TAG_BUILDER(th)
#undef UI_TAG_BUILDER
// A `style` element holding a style sheet of ours (text content, never markup).
Element style_sheet(std::string css);

namespace detail {
Element make_component(void (*fn)(), const ComponentOps* ops, std::shared_ptr<const void> props);
}

// A component node: `fn` renders it with its scope and props. At the same place, the same
// function keeps its state; equal props (==) skip its render unless its own signals changed.
template <typename Props>
requires std::equality_comparable<Props> && std::copy_constructible<Props> Element
component(Element (*fn)(Scope&, const Props&), Props props) {
  return detail::make_component(reinterpret_cast<void (*)()>(fn),
                                &detail::ComponentOpsFor<Props>::ops,
                                std::make_shared<const Props>(std::move(props)));
}
// A component without props.
Element component(Element (*fn)(Scope&));

template <typename Props>
Element detail::ComponentOpsFor<Props>::render(void (*fn)(), Scope& scope, const void* props) {
  return reinterpret_cast<Element (*)(Scope&, const Props&)>(fn)(scope,
                                                                 *static_cast<const Props*>(props));
}

// Maps each item of `items` to an element (usually keyed): `ui::each(rows, [](auto& r) {...})`.
template <typename Range, typename F>
std::vector<Element> each(const Range& items, F&& f) {
  std::vector<Element> out;
  for (const auto& item : items) out.push_back(f(item));
  return out;
}

}  // namespace ui
