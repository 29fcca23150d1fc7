// Connexion: the sign-in screen: the remembered profile's card or the e-mail form, and the key. No props; reads AppContext through its accessors. UI thread only.
#pragma once

#include "ui/element.h"
#include "ui/scope.h"

namespace central::screens {

ui::Element Connexion(ui::Scope& cx);

}  // namespace central::screens
