/*
 * Builds the node tree that describes a screen. Attribute builders return Attr values tagged with
 * a kind, and build_tag() sorts those of one element into fields of its VNode and attributes that
 * stay in the item list. A tag or attribute name that is not on the lists is logged and turned
 * into an empty Element or a Refused entry, so building goes on around it. Components are only
 * recorded here, as a function pointer with its ops and props; nothing in this code renders them.
 */
#include "ui/element.h"

#include <platform/log.h>

#include <algorithm>
#include <array>

#include "vnode.h"

namespace ui {
namespace {

using detail::AttrKind;
using detail::NodeKind;
using detail::VNode;

// Tags a screen may use. Anything that loads or runs outside content (script, iframe, object,
// embed, link, base, meta, img), navigates (a, form) or is not needed is left out.
constexpr std::array<std::string_view, 48> kTags = {
    "div",   "span",       "p",     "h1",       "h2",     "h3",       "h4",      "h5",
    "h6",    "button",     "input", "textarea", "select", "option",   "label",   "ul",
    "ol",    "li",         "main",  "header",   "footer", "nav",      "section", "article",
    "aside", "strong",     "em",    "small",    "b",      "i",        "u",       "pre",
    "code",  "blockquote", "table", "thead",    "tbody",  "tfoot",    "tr",      "td",
    "th",    "caption",    "br",    "hr",       "style",  "fieldset", "legend",  "progress"};

// Attributes a screen may set. No event handler attributes, no URLs (href, src, action…),
// no srcdoc; `value`, `checked` and `disabled` have their own builders.
constexpr std::array<std::string_view, 39> kAttributes = {
    "class",     "id",       "style",        "role",       "title",     "type",      "placeholder",
    "name",      "for",      "tabindex",     "alt",        "lang",      "dir",       "hidden",
    "readonly",  "required", "autocomplete", "spellcheck", "maxlength", "minlength", "min",
    "max",       "step",     "rows",         "cols",       "colspan",   "rowspan",   "size",
    "multiple",  "selected", "draggable",    "width",      "height",    "inputmode", "pattern",
    "translate", "open",     "scope",        "autofocus"};

// The ASCII ranges are spelled out, so the result does not depend on the locale; capitals, dots,
// colons and underscores all fail.
bool is_custom_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

// aria-* and data-* with lower-case letters, digits and dashes after the prefix.
bool is_custom_attribute(std::string_view name) {
  // The name must be longer than the prefix: `data-` alone fails, `data-x1` passes, and `data-X`
  // has the prefix but fails on its capital.
  for (std::string_view prefix : {std::string_view("aria-"), std::string_view("data-")}) {
    if (name.size() > prefix.size() && name.substr(0, prefix.size()) == prefix) {
      return std::all_of(name.begin() + prefix.size(), name.end(), is_custom_name_char);
    }
  }
  return false;
}

// Both tests are exact and case-sensitive, so `Class` is refused although `class` is listed.
bool is_allowed_attribute(std::string_view name) {
  return std::find(kAttributes.begin(), kAttributes.end(), name) != kAttributes.end() ||
         is_custom_attribute(name);
}

// Returns a pointer into kTags, or null when the tag is not listed. The entry lives as long as the
// program, which build_tag() relies on; the characters passed in may belong to a temporary.
const std::string_view* find_tag(std::string_view tag) {
  auto it = std::find(kTags.begin(), kTags.end(), tag);
  return it == kTags.end() ? nullptr : &*it;
}

}  // namespace

// These names travel both ways: PatchWriter sends them with listen and unlisten, and
// parse_event_message() finds the type by comparing with them. A new EventType needs a case here
// and an entry in that parser's list.
std::string_view event_type_name(EventType type) {
  switch (type) {
    case EventType::Click:
      return "click";
    case EventType::Input:
      return "input";
    case EventType::KeyDown:
      return "keydown";
    case EventType::MouseEnter:
      return "mouseenter";
  }
  return "click";
}

// Checks nothing, so callers must pass a name already known to be allowed. What `flag` means
// depends on the kind: on or off for Checked and Disabled, and for Value that it came through
// attr().
Attr Attr::make(AttrKind kind, std::string name, std::string text, bool flag) {
  Attr a;
  a.kind_ = kind;
  a.name_ = std::move(name);
  a.text_ = std::move(text);
  a.flag_ = flag;
  return a;
}

// An empty handler becomes Refused, so an entry of kind Handler holds something that can be
// called.
Attr Attr::make_handler(EventType event, Handler handler) {
  Attr a;
  // Tested before the move below, which may leave `handler` empty.
  a.kind_ = handler ? AttrKind::Handler : AttrKind::Refused;
  a.event_ = event;
  a.handler_ = std::move(handler);
  return a;
}

// `value` is handled before the allow-list, which does not contain it and would refuse it. The
// flag set here lets build_tag() tell attr("value", …) from value(…).
Attr attr(std::string_view name, std::string value) {
  // An option's value is markup; every other element's is live state (see build_tag).
  if (name == "value") return Attr::make(AttrKind::Value, "value", std::move(value), true);
  // A refused name still yields an Attr, which build_tag() passes over. The name is escaped for
  // the log because it can hold arbitrary characters.
  if (!is_allowed_attribute(name)) {
    platform::log::warn("ui", "attribute `{}` is not allowed; left out",
                        platform::log::escape_control(name));
    return Attr::make(AttrKind::Refused, {}, {});
  }
  return Attr::make(AttrKind::Attribute, std::string(name), std::move(value));
}

// Names known to be allowed skip the allow-list search.
Attr style(std::string css) { return Attr::make(AttrKind::Attribute, "style", std::move(css)); }
Attr class_name(std::string classes) {
  return Attr::make(AttrKind::Attribute, "class", std::move(classes));
}
Attr id(std::string id) { return Attr::make(AttrKind::Attribute, "id", std::move(id)); }
Attr role(std::string role) { return Attr::make(AttrKind::Attribute, "role", std::move(role)); }
Attr aria_label(std::string label) {
  return Attr::make(AttrKind::Attribute, "aria-label", std::move(label));
}
Attr title(std::string text) { return Attr::make(AttrKind::Attribute, "title", std::move(text)); }
Attr placeholder(std::string text) {
  return Attr::make(AttrKind::Attribute, "placeholder", std::move(text));
}
Attr type(std::string type) { return Attr::make(AttrKind::Attribute, "type", std::move(type)); }
// Leaves the flag unset, so build_tag() takes the text as the live value of a field. On an option
// it becomes a plain attribute all the same.
Attr value(std::string text) { return Attr::make(AttrKind::Value, "value", std::move(text)); }
// checked(false) is not the same as leaving it out: build_tag() sets has_checked in both states.
Attr checked(bool on) { return Attr::make(AttrKind::Checked, "checked", {}, on); }
// disabled(false) adds no attribute, while disabled(true) makes build_tag() append one with an
// empty value.
Attr disabled(bool on) { return Attr::make(AttrKind::Disabled, "disabled", {}, on); }

Attr autofocus() { return attr("autofocus", {}); }

// The kind is kept in the handle as well as in the node, and the two must agree.
Element::Element(std::string content) {
  auto node = std::make_shared<VNode>();
  node->kind = NodeKind::Text;
  node->text = std::move(content);
  node_ = std::move(node);
  kind_ = NodeKind::Text;
}

Element text(std::string content) { return Element(std::move(content)); }

// The same empty Element that element() returns for a refused tag.
Element none() { return Element(); }

Element fragment(Children children) {
  auto node = std::make_shared<VNode>();
  node->kind = NodeKind::Fragment;
  node->children = std::move(children.items());
  return Element(std::move(node), NodeKind::Fragment);
}

// A refused tag takes its attributes and children with it: element("script", …) gives the same
// result as none().
Element element(std::string_view tag, Attrs attrs, Children children) {
  const std::string_view* known = find_tag(tag);
  if (known == nullptr) {
    platform::log::warn("ui", "tag `{}` is not allowed; rendered as nothing",
                        platform::log::escape_control(tag));
    return Element();
  }
  return detail::build_tag(*known, std::move(attrs), std::move(children));
}

namespace detail {
// `tag` has static storage: an allow-list entry or a builder's literal.
Element build_tag(std::string_view tag, Attrs&& attrs, Children&& children) {
  // The order of the steps matters: entries of kind Value are reclassified before they are counted
  // and copied, repeats are refused after that, and `disabled` is appended last.
  auto node = std::make_shared<VNode>();
  node->kind = NodeKind::Tag;
  node->tag = tag;
  node->items = std::move(attrs.items());
  const bool is_option = tag == "option";
  std::size_t attributes = 0;
  for (Attr& a : node->items) {
    if (a.kind_ == AttrKind::Value && is_option) {
      // What the option stands for, not something the person edits: a plain attribute.
      a.kind_ = AttrKind::Attribute;
    } else if (a.kind_ == AttrKind::Value && a.flag_) {
      platform::log::warn("ui",
                          "attribute `value` is allowed on option only (ui::value sets a "
                          "field's value); left out");
      // Has to happen before the switch, or the text would become the field's live value. On an
      // input, attr("value", "x") therefore leaves has_value as it was.
      a.kind_ = AttrKind::Refused;
    }
    switch (a.kind_) {
      case AttrKind::Attribute:
        // Counted so that the search for repeats is skipped when there are fewer than two plain
        // attributes.
        ++attributes;
        if (a.name_ == "autofocus") node->autofocus = true;
        break;
      case AttrKind::Value:
        // Repeated values overwrite each other here, so the last one wins. has_value keeps
        // value("") apart from no value at all.
        node->value = a.text_;
        node->has_value = true;
        break;
      case AttrKind::Checked:
        node->checked = a.flag_;
        node->has_checked = true;
        break;
      case AttrKind::Disabled:
        // Needs no companion flag, since false and absent mean the same; disabled(true) followed
        // by disabled(false) ends up enabled.
        node->disabled = a.flag_;
        break;
      default:
        break;
    }
  }
  // A repeated attribute: the last one wins, as in the DOM.
  if (attributes > 1) {
    // Each attribute looks only ahead for its own name. With class=a, id=x, class=b, the entry at
    // 0 finds the one at 2 and is refused, and the other two stay. Marking instead of erasing
    // keeps the indexes valid during the loops.
    for (std::size_t i = 0; i < node->items.size(); ++i) {
      Attr& a = node->items[i];
      if (a.kind_ != AttrKind::Attribute) continue;
      for (std::size_t j = i + 1; j < node->items.size(); ++j) {
        if (node->items[j].kind_ == AttrKind::Attribute && node->items[j].name_ == a.name_) {
          a.kind_ = AttrKind::Refused;
          break;
        }
      }
    }
  }
  // Appended after the loops because push_back may move the items they refer to. It cannot repeat
  // an entry, as attr() does not let `disabled` through.
  if (node->disabled) node->items.push_back(Attr::make(AttrKind::Attribute, "disabled", {}));
  node->children = std::move(children.items());
  return Element(std::move(node), NodeKind::Tag);
}
}  // namespace detail

// The CSS becomes a text child of the style element, not an attribute.
Element style_sheet(std::string css) { return element("style", {}, {text(std::move(css))}); }

namespace detail {
// The function's real type is erased, and only `ops` knows how to cast it back. `fn`, `ops` and
// `props` must therefore belong together.
Element make_component(void (*fn)(), const ComponentOps* ops, std::shared_ptr<const void> props) {
  auto node = std::make_shared<VNode>();
  node->kind = NodeKind::Component;
  node->fn = fn;
  node->ops = ops;
  node->props = std::move(props);
  return Element(std::move(node), NodeKind::Component);
}
}  // namespace detail

// C++ guarantees that a function pointer cast to another function type and back is unchanged, but
// it may be called only through its real type. The adapter does that cast back before the call.
Element component(Element (*fn)(Scope&)) {
  struct Adapter {
    static Element render(void (*fn)(), Scope& scope, const void*) {
      return reinterpret_cast<Element (*)(Scope&)>(fn)(scope);
    }
  };
  // Static because the node keeps a bare pointer to the table. One table serves all functions
  // passed here, since the function itself is stored in the node.
  static constexpr detail::ComponentOps kOps{&detail::ComponentOpsFor<detail::NoProps>::equal,
                                             &Adapter::render};
  // Created at the first call and then shared, so a component without props costs no allocation
  // for them.
  static const auto kNoProps = std::make_shared<const detail::NoProps>();
  return detail::make_component(reinterpret_cast<void (*)()>(fn), &kOps, kNoProps);
}

}  // namespace ui
