// The question a destructive action asks before it runs (the profile store's reset, a service's
// uninstall): the question, then "Annuler", which has the focus so that Enter or Escape right
// away keep everything, and the action's own button in the danger style. Escape inside it
// cancels and goes no further: the window or page around it stays. UI thread only.
#pragma once

#include <functional>
#include <string>

#include "theme.h"
#include "ui/element.h"

namespace central::components {

struct ConfirmQuestion {
  std::string name;      // accessible name of the question
  std::string question;  // the text asked
  std::string confirm;   // the danger button's label
};

// The question in place, inside a window that already frames it.
ui::Element confirm_question(const ThemePalette& pal, const ConfirmQuestion& q,
                             std::function<void()> cancel, std::function<void()> confirm);

// The same question in a window of its own over the page, the profile window's card on its dark
// overlay; a click on the overlay cancels too.
ui::Element confirm_dialog(const ThemePalette& pal, const ConfirmQuestion& q,
                           std::function<void()> cancel, std::function<void()> confirm);

// The style of the profile window's buttons and of the question's two.
std::string window_button_style(std::string_view background, std::string_view colour,
                                std::string_view border);

// The dark overlay and the card of a modal window (the profile window's look).
std::string window_overlay_style();
std::string window_card_style(const ThemePalette& pal);

}  // namespace central::components
