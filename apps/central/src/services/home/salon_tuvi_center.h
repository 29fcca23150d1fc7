// SalonTuviCenter: the salon's middle column: the assistant's figure on a starry glow, its name
// and "Compagnon ULV de" the visitor's name. No props; reads AppState. UI thread only.
#pragma once

#include "ui/element.h"
#include "ui/scope.h"

namespace central::services::home {

ui::Element SalonTuviCenter(ui::Scope& cx);

}  // namespace central::services::home
