// RiteEntree: the onboarding dialogue: Tuvi's three account steps, sign-up, then the questionnaire, in one card. No props; reads AppContext through its accessors. UI thread only.
#pragma once

#include "ui/element.h"
#include "ui/scope.h"

namespace central::screens {

ui::Element RiteEntree(ui::Scope& cx);

}  // namespace central::screens
