// Keyboard use of the elements that act on a click but are not buttons (tabs, service cards):
// they take the focus in the page's order, and Enter or Space on them acts like the click.
#pragma once

#include <ui/element.h>

namespace central::components {

inline ui::Attr focusable() { return ui::attr("tabindex", "0"); }

inline bool is_activation_key(const ui::Event& e) { return e.key() == "Enter" || e.key() == " "; }

}  // namespace central::components
