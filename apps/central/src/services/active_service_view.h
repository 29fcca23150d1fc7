// ActiveServiceView: the content of the main layout's tab area: the home view for the home tab
// (and for an active index out of range), the market view for the market tab, the launch panel
// for any other service. No props; reads AppState. UI thread only.
#pragma once

#include "ui/element.h"
#include "ui/scope.h"

namespace central::services {

ui::Element ActiveServiceView(ui::Scope& cx);

}  // namespace central::services
