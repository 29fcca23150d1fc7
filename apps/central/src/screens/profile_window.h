// ProfileWindow: the modal window over the main layout with the current profile (name, e-mail,
// role, id), the theme choice and the store reset that sends the hub back to the first-run
// onboarding. App draws it while profile_window_open is set. No props; reads AppContext through
// its accessors. UI thread only.
#pragma once

#include "ui/element.h"
#include "ui/scope.h"

namespace central::screens {

ui::Element ProfileWindow(ui::Scope& cx);

}  // namespace central::screens
