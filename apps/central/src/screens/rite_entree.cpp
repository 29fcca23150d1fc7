#include "screens/rite_entree.h"

namespace central::screens {

// Stands until the account screens land.
ui::Element RiteEntree(ui::Scope&) { return ui::div({}, {ui::text("RiteEntree")}); }

}  // namespace central::screens
