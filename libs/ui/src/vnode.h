// The node behind an Element: what one render asked for. Immutable once built; shared between
// the element values that name it and the mounted fiber that last rendered it.
// Thread rule: UI thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ui/element.h"

namespace ui::detail {

struct VNode {
  NodeKind kind = NodeKind::None;
  std::string_view tag;  // Tag: points into the static tag allow-list
  std::string text;      // Text
  // Tag: the attribute list as built (moved in whole, no copy): entries of kind Attribute are
  // the element's attributes (a repeated name keeps its last entry; `disabled` appears as an
  // attribute), entries of kind Handler its handlers; other kinds are mirrored below.
  std::vector<Attr> items;
  std::string value;
  bool has_value = false;
  bool checked = false;
  bool has_checked = false;
  bool disabled = false;
  bool autofocus = false;         // also one of the attributes in `items`
  std::vector<Element> children;  // Tag, Fragment
  // Component
  void (*fn)() = nullptr;
  const ComponentOps* ops = nullptr;
  std::shared_ptr<const void> props;

  // Event types the page must forward for this element (none when disabled). A field whose
  // `value` or `checked` the runtime sets always reports its input, handler or not, so that
  // the runtime can put back what it holds when the person's change is not taken.
  std::uint8_t listen_mask() const {
    if (disabled) return 0;
    std::uint8_t mask = has_value || has_checked
                            ? static_cast<std::uint8_t>(1u << static_cast<int>(EventType::Input))
                            : 0;
    for (const Attr& a : items) {
      if (a.kind() == AttrKind::Handler) {
        mask |= static_cast<std::uint8_t>(1u << static_cast<int>(a.event()));
      }
    }
    return mask;
  }
};

inline std::uint8_t event_bit(EventType type) {
  return static_cast<std::uint8_t>(1u << static_cast<int>(type));
}

}  // namespace ui::detail
