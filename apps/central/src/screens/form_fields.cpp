/*
 * Builds the style strings and elements that the account screens compose into their forms. The
 * style functions append the caller's tail to a fixed base, and the elements take their colours
 * from kPalette. bound_field and choice_list close a loop through a text signal: rendering reads
 * it into the element, and each input event writes the element's text back. The text is stored as
 * typed, so callers pass it through trimmed when they use it.
 */
#include "screens/form_fields.h"

#include <fmt/format.h>

#include <vector>

#include <platform/unicode.h>

#include "theme.h"

namespace central::screens::form {

// Only valid UTF-8 reaches trim. U+FFFD is not white space, so a bad byte at the end also keeps
// the space before it: "a", space, 0xFF becomes "a", space, U+FFFD.
std::string trimmed(std::string_view text) {
  if (platform::unicode::is_valid_utf8(text)) return platform::unicode::trim(text);
  return platform::unicode::trim(platform::unicode::from_utf8_lossy(text));
}

// The tail lands after the last semicolon, so it must consist of whole declarations; in CSS it
// wins over an earlier one of the same property.
std::string field_style(std::string_view tail) {
  return fmt::format(
      "width: 100%; padding: 12px; background: {}; border: 1px solid {}; border-radius: 4px; "
      "color: {}; font-size: 14px; box-sizing: border-box;{}",
      kPalette.bg_card, kPalette.border, kPalette.text_primary, tail);
}

// The base already sets a top margin and the pointer cursor; a tail that names either property
// replaces it.
std::string primary_button_style(std::string_view tail) {
  return fmt::format(
      "margin-top: 24px; padding: 10px 24px; background: {}; color: white; border: none; "
      "border-radius: 4px; cursor: pointer; font-size: 14px;{}",
      kPalette.accent, tail);
}

// `max_width` goes into the CSS unchanged, so it needs its unit, as in "420px". Three nested boxes
// share the work: the outer one fills the window and centres, the middle one limits the width, the
// inner one draws the panel.
ui::Element centred_card(std::string_view max_width, ui::Element content) {
  return ui::div(
      {ui::style(fmt::format("display: flex; flex-direction: column; align-items: center; "
                             "justify-content: center; min-height: 100vh; background: {}; color: "
                             "{}; padding: 24px;",
                             kPalette.bg_darkest, kPalette.text_primary))},
      {ui::div({ui::style(fmt::format("max-width: {}; width: 100%;", max_width))},
               {ui::div({ui::style(fmt::format("background: {}; border-radius: 8px; padding: "
                                               "32px; border: 1px solid {};",
                                               kPalette.bg_panel, kPalette.border))},
                        {std::move(content)})})});
}

ui::Element tuvi_signature() {
  return ui::p({ui::style(fmt::format("font-size: 18px; margin-bottom: 24px; color: {};",
                                      kPalette.text_primary))},
               {"— Tuvi"});
}

ui::Element category_title(std::string text) {
  return ui::p({ui::style(fmt::format("font-size: 13px; font-weight: 600; color: {}; "
                                      "margin-bottom: 8px;",
                                      kPalette.text_white))},
               {std::move(text)});
}

ui::Element label(std::string text) {
  return ui::p({ui::style(fmt::format("font-size: 12px; color: {}; margin-bottom: 8px;",
                                      kPalette.text_secondary))},
               {std::move(text)});
}

ui::Element bound_field(std::string_view type, std::string_view placeholder,
                        ui::Signal<std::string> value, std::string style,
                        std::vector<ui::Attr> extra) {
  // The caller's attributes come first in the list, followed by the field's own.
  std::vector<ui::Attr> attrs = std::move(extra);
  attrs.push_back(ui::type(std::string(type)));
  if (!placeholder.empty()) attrs.push_back(ui::placeholder(std::string(placeholder)));
  attrs.push_back(ui::style(std::move(style)));
  attrs.push_back(ui::value(value.read()));
  // The handler holds its own copy of the signal handle, as it runs long after this call has
  // returned.
  attrs.push_back(ui::on_input([value](ui::Event& e) { value.set(e.value()); }));
  return ui::input(ui::Attrs(std::move(attrs)));
}

// Looks at the key's name alone and leaves the event to go on, so other keys keep their usual
// effect in the field.
ui::Attr on_enter(std::function<void()> action) {
  return ui::on_keydown([action = std::move(action)](ui::Event& e) {
    if (e.key() == "Enter") action();
  });
}

ui::Element choice_list(std::span<const Choice> choices, ui::Signal<std::string> value,
                        std::string style, std::vector<ui::Attr> extra) {
  std::vector<ui::Element> options;
  // Value and label are copied into the options, so the span needs to live only for this call. The
  // two may differ: the option may store "Non" while it shows "Non merci".
  for (const Choice& c : choices) {
    options.push_back(ui::option({ui::value(std::string(c.value))}, {std::string(c.label)}));
  }
  std::vector<ui::Attr> attrs = std::move(extra);
  attrs.push_back(ui::style(std::move(style)));
  // An empty signal selects the choice whose value is "", if the list has one.
  attrs.push_back(ui::value(value.read()));
  attrs.push_back(ui::on_input([value](ui::Event& e) { value.set(e.value()); }));
  return ui::select(ui::Attrs(std::move(attrs)), std::move(options));
}

}  // namespace central::screens::form
