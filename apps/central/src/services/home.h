// HomeView: what the home tab shows: the salon in the SALON section (SalonView: the suggestion
// column, the assistant's figure and the chat panel on a night-sky gradient), the library grid
// "Ma bibliothèque" of the installed services in the SERVICES section. No props; reads AppState.
// UI thread only.
#pragma once

#include "ui/element.h"
#include "ui/scope.h"

namespace central::services {

ui::Element HomeView(ui::Scope& cx);

namespace home {

ui::Element SalonView(ui::Scope& cx);

}  // namespace home
}  // namespace central::services
