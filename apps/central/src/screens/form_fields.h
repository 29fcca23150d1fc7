// What the account screens' forms share: the field and main-button styles, the questionnaire's
// titles and labels, and text fields and choice lists bound both ways to a text signal (they show
// the signal's value and store every input at once, untrimmed). UI thread only.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ui/element.h"
#include "ui/signal.h"

namespace central::screens::form {

// The field style, followed by `tail` (e.g. " margin-bottom: 8px;").
std::string field_style(std::string_view tail = {});
// The enabled main button, followed by `tail`.
std::string primary_button_style(std::string_view tail = {});

// Leading and trailing white space (Unicode White_Space) removed; bytes that are not UTF-8 become
// U+FFFD first.
std::string trimmed(std::string_view text);

// Empties text signals when the component holding it (through use_hook) leaves the page, so a
// typed key does not outlive its screen in the component's state.
class ClearOnUnmount {
 public:
  explicit ClearOnUnmount(std::vector<ui::Signal<std::string>> signals)
      : signals_(std::move(signals)) {}
  ClearOnUnmount(ClearOnUnmount&&) noexcept = default;  // the moved-from list is empty
  ClearOnUnmount& operator=(ClearOnUnmount&&) = delete;
  ~ClearOnUnmount() {
    for (const auto& s : signals_) s.set(std::string());
  }

 private:
  std::vector<ui::Signal<std::string>> signals_;
};

// The full-height page of the onboarding and sign-in screens: one card, at most `max_width` wide,
// centred both ways, holding `content`.
ui::Element centred_card(std::string_view max_width, ui::Element content);

// The paragraph "— Tuvi" that signs the assistant's words.
ui::Element tuvi_signature();

// A questionnaire category's title and a question's label.
ui::Element category_title(std::string text);
ui::Element label(std::string text);

// An input of `type`, with `extra` attributes; no placeholder attribute when `placeholder` is
// empty. Reads `value` (the calling render subscribes to it).
ui::Element bound_field(std::string_view type, std::string_view placeholder,
                        ui::Signal<std::string> value, std::string style,
                        std::vector<ui::Attr> extra = {});

// Enter pressed in a field runs `action`, the screen's main button's. The action checks itself
// that the button is enabled, on the values of the moment the key was pressed.
ui::Attr on_enter(std::function<void()> action);

struct Choice {
  std::string_view value;
  std::string_view label;
};
// A `select` of `choices`, showing and storing the chosen option's value, with `extra`
// attributes.
ui::Element choice_list(std::span<const Choice> choices, ui::Signal<std::string> value,
                        std::string style, std::vector<ui::Attr> extra = {});

}  // namespace central::screens::form
