#include "screens/connexion.h"

namespace central::screens {

// Stands until the account screens land.
ui::Element Connexion(ui::Scope&) { return ui::div({}, {ui::text("Connexion")}); }

}  // namespace central::screens
