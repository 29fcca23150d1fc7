#include "services/home.h"

namespace central::services {

// Stands until the home view and the assistant land.
ui::Element HomeView(ui::Scope&) { return ui::div({}, {ui::text("Salon de Tuvi")}); }

}  // namespace central::services
