/*
 * Builds the confirmation question as an element tree, either bare or wrapped in an overlay and a
 * card, along with the inline styles these share. No state is kept here: a key press or click only
 * runs the caller's `cancel` or `confirm`, and taking the question off the page is left to them.
 */
#include "components/confirm_question.h"

#include <fmt/format.h>

#include <utility>

namespace central::components {

// `border` is a whole CSS value, such as "none" or "1px solid" and a colour; all three texts are
// inserted as given.
std::string window_button_style(std::string_view background, std::string_view colour,
                                std::string_view border) {
  return fmt::format(
      "padding: 8px 16px; background: {}; color: {}; border: {}; border-radius: 4px; "
      "cursor: pointer; font-size: 13px;",
      background, colour, border);
}

std::string window_overlay_style() {
  return "position: fixed; inset: 0; z-index: 1000; display: flex; align-items: center; "
         "justify-content: center; background: rgba(0,0,0,0.6);";
}

// In CSS min-width wins over max-width, so below a 400px wide viewport (90% of it is 360px) the
// card stays 360px wide.
std::string window_card_style(const ThemePalette& pal) {
  return fmt::format(
      "background: {}; border-radius: 8px; padding: 24px; min-width: 360px; max-width: 90vw; "
      "border: 1px solid {}; box-shadow: 0 8px 32px rgba(0,0,0,0.4);",
      pal.bg_panel, pal.border);
}

// The handlers run long after this returns, so they capture copies of the callbacks, never
// references to the parameters.
ui::Element confirm_question(const ThemePalette& pal, const ConfirmQuestion& q,
                             std::function<void()> cancel, std::function<void()> confirm) {
  return ui::div(
      // Modal: the page keeps Tab and Shift-Tab inside it while it is open.
      {ui::role("alertdialog"), ui::aria_label(q.name), ui::attr("aria-modal", "true"),
       ui::style("display: flex; flex-direction: column; gap: 12px;"),
       ui::on_keydown([cancel](ui::Event& e) {
         // Other keys travel on untouched, Tab among them, which the page needs to see.
         if (e.key() != "Escape") return;
         e.stop_propagation();
         cancel();
       })},
      {ui::p({ui::style(fmt::format("font-size: 14px; color: {};", pal.text_primary))},
             {q.question}),
       ui::div({ui::style("display: flex; gap: 12px; justify-content: flex-end; flex-wrap: wrap;")},
               {ui::button({ui::style(window_button_style(pal.bg_raised, pal.text_primary,
                                                          fmt::format("1px solid {}", pal.border))),
                            ui::on_click([cancel] { cancel(); }), ui::autofocus()},
                           {"Annuler"}),
                ui::button({ui::style(window_button_style(pal.danger, "white", "none")),
                            ui::on_click([confirm] { confirm(); })},
                           {q.confirm})})});
}

ui::Element confirm_dialog(const ThemePalette& pal, const ConfirmQuestion& q,
                           std::function<void()> cancel, std::function<void()> confirm) {
  // A click on either button bubbles up to the card and stops there; without that, confirming
  // would also reach the overlay's handler and cancel. `cancel` is copied because the overlay and
  // the question both use it, while `confirm` has a single user and is moved.
  return ui::div({ui::style(window_overlay_style()), ui::on_click([cancel] { cancel(); })},
                 {ui::div({ui::style(window_card_style(pal)),
                           // Only the dark area around the card cancels.
                           ui::on_click([](ui::Event& e) { e.stop_propagation(); })},
                          {confirm_question(pal, q, cancel, std::move(confirm))})});
}

}  // namespace central::components
