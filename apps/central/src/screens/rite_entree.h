// RiteEntree: the onboarding dialogue: Tuvi's three account steps (name, e-mail, key), the
// sign-up, then the questionnaire in the same card. App keeps this one component on screen while
// either first_run or questionnaire_pending is set, so its local state (the questionnaire's
// answers and the profile just created) survives the sign-up. No props; reads AppContext through
// its accessors. UI thread only.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "ui/element.h"
#include "ui/scope.h"

namespace central::screens {

ui::Element RiteEntree(ui::Scope& cx);

namespace rite_entree {

// The address rule of the e-mail step, on a trimmed text: at least 5 bytes, an "@" whose
// following text holds a "." but does not start with one, and no "." at the very end.
bool is_valid_email(std::string_view trimmed);

// The sign-up's own checks before the store is asked, on the trimmed e-mail and the key and
// confirmation as typed: the text to show, or none.
std::optional<std::string> sign_up_refusal(std::string_view email, std::string_view key,
                                           std::string_view confirmation);

}  // namespace rite_entree
}  // namespace central::screens
