// HomeView: what the home tab shows: the salon in the SALON section, the library grid in the
// SERVICES section. No props; reads AppState. UI thread only.
#pragma once

#include "ui/element.h"
#include "ui/scope.h"

namespace central::services {

ui::Element HomeView(ui::Scope& cx);

}  // namespace central::services
