// The onboarding key step's advice: which of the five key criteria a typed key meets, its score,
// and `PasswordStrengthIndicator`, the bar, label and criteria drawn under the key field. Advice
// only: the profile store decides with rules of its own. Pure functions; the component is drawn on
// the UI thread.
#pragma once

#include <string>
#include <string_view>

#include "ui/element.h"
#include "ui/scope.h"

namespace central::screens {

struct KeyCriteria {
  bool length = false;   // at least 8 bytes of UTF-8
  bool capital = false;  // A to Z
  bool small = false;    // a to z
  bool digit = false;    // 0 to 9
  bool symbol = false;   // anything else: punctuation, space, every non-ASCII character
};

KeyCriteria key_criteria(std::string_view key);
// The number of criteria met, 0 to 5; 0 only for the empty key.
int strength_score(const KeyCriteria& criteria);

struct PasswordStrengthProps {
  std::string password;  // the key as typed
  bool operator==(const PasswordStrengthProps&) const = default;
};

// Nothing for the empty key.
ui::Element PasswordStrengthIndicator(ui::Scope& cx, const PasswordStrengthProps& props);

}  // namespace central::screens
