// ProfileWindow: the profile window drawn over the main layout: the profile, the theme, the store reset. No props; reads AppContext through its accessors. UI thread only.
#pragma once

#include "ui/element.h"
#include "ui/scope.h"

namespace central::screens {

ui::Element ProfileWindow(ui::Scope& cx);

}  // namespace central::screens
