/*
 * Rates a typed key and draws the result as a bar, a label and a list of criteria. key_criteria
 * walks the bytes once and sets flags, strength_score counts the flags, and the component turns
 * that count into both the bar's width and an entry of kLevels. The lookup relies on a score of 1
 * to 5, which holds because the empty key is turned away first and any byte sets at least one
 * flag.
 */
#include "screens/password_strength.h"

#include <fmt/format.h>

#include <array>

#include "theme.h"

namespace central::screens {
namespace {

// Holds views, not copies, so the text behind both must live as long as the program, as string
// literals do.
struct Level {
  std::string_view label;
  std::string_view colour;
};

// Indexed by score - 1.
constexpr std::array<Level, 5> kLevels{{{"Très faible", kPalette.danger},
                                        {"Faible", kPalette.danger},
                                        {"Moyen", kPalette.warning},
                                        {"Correct", kPalette.warning},
                                        {"Fort", kPalette.success}}};

// The mark changes along with the colour, so the state can be read without telling the colours
// apart.
ui::Element criterion(bool met, std::string_view name) {
  return ui::span({ui::style(fmt::format("font-size: 11px; color: {};",
                                         met ? kPalette.success : kPalette.text_muted))},
                  {fmt::format("{} {}", met ? "✓" : "○", name)});
}

}  // namespace

KeyCriteria key_criteria(std::string_view key) {
  KeyCriteria c;
  // Counts bytes, so four "é", at two bytes each in UTF-8, already reach 8.
  c.length = key.size() >= 8;
  // Bytes of a multi-byte character are all above 0x7f, so a byte walk counts every non-ASCII
  // character as a symbol, as a walk over characters would.
  for (unsigned char b : key) {
    // Plain ASCII ranges, independent of the locale. The four branches exclude each other, so each
    // byte sets one flag.
    if (b >= 'A' && b <= 'Z') {
      c.capital = true;
    } else if (b >= 'a' && b <= 'z') {
      c.small = true;
    } else if (b >= '0' && b <= '9') {
      c.digit = true;
    } else {
      c.symbol = true;
    }
  }
  return c;
}

// Each criterion weighs the same. "abc12345" has the length, small letters and digits, so it
// scores 3.
int strength_score(const KeyCriteria& c) {
  return int(c.length) + int(c.capital) + int(c.small) + int(c.digit) + int(c.symbol);
}

ui::Element PasswordStrengthIndicator(ui::Scope&, const PasswordStrengthProps& props) {
  // Keeps the index below from becoming -1, as the empty key alone scores 0.
  if (props.password.empty()) return ui::none();
  const KeyCriteria c = key_criteria(props.password);
  const int score = strength_score(c);
  // A score of 3 takes entry 2, "Moyen", and the bar below is drawn 3 * 20 = 60 % wide; the full
  // score of 5 fills it.
  const Level& level = kLevels[score - 1];
  return ui::div(
      {ui::style("margin-top: 8px; display: flex; flex-direction: column; gap: 6px;")},
      {ui::div({ui::style("display: flex; align-items: center; gap: 8px;")},
               {ui::div({ui::style(fmt::format("flex: 1; height: 4px; background: {}; "
                                               "border-radius: 2px; overflow: hidden;",
                                               kPalette.bg_raised))},
                        {ui::div({ui::style(fmt::format(
                            "width: {}%; height: 100%; background: {}; border-radius: 2px; "
                            "transition: all 0.3s;",
                            score * 20, level.colour))})}),
                ui::span({ui::style(fmt::format(
                             "font-size: 11px; color: {}; font-weight: 500; white-space: nowrap;",
                             level.colour))},
                         {std::string(level.label)})}),
       ui::div({ui::style("display: flex; flex-wrap: wrap; gap: 4px 12px;")},
               {criterion(c.length, "8 caractères"), criterion(c.capital, "Majuscule"),
                criterion(c.small, "Minuscule"), criterion(c.digit, "Chiffre"),
                criterion(c.symbol, "Symbole")})});
}

}  // namespace central::screens
