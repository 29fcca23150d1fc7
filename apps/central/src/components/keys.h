// Keyboard use of the elements that act on a click but are not buttons (tabs, service cards,
// market cards): they take the focus in the page's order, carry a role (the page keeps Space on
// them from scrolling), and Enter or Space on them acts like the click. UI thread only.
#pragma once

#include <ui/element.h>

#include <utility>

namespace central::components {

inline ui::Attr focusable() { return ui::attr("tabindex", "0"); }

inline bool is_activation_key(const ui::Event& e) { return e.key() == "Enter" || e.key() == " "; }

// Enter or Space on the element runs `act`, as its click does.
template <typename F>
ui::Attr on_activation_key(F act) {
  return ui::on_keydown([act = std::move(act)](ui::Event& e) {
    if (is_activation_key(e)) act();
  });
}

// Escape on the element or inside it runs `act`: it closes a window or leaves a page.
template <typename F>
ui::Attr on_escape_key(F act) {
  return ui::on_keydown([act = std::move(act)](ui::Event& e) {
    if (e.key() == "Escape") act();
  });
}

}  // namespace central::components
