#include "screens/profile_window.h"

namespace central::screens {

// Stands until the account screens land.
ui::Element ProfileWindow(ui::Scope&) { return ui::div({}, {ui::text("ProfileWindow")}); }

}  // namespace central::screens
