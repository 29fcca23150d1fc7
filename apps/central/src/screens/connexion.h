// Connexion: the sign-in screen. With a remembered profile it opens on a card with that profile
// and a greeting of Tuvi, else on the plain form (e-mail and key). A successful sign-in makes the
// profile current in AppState and remembers it in the store. No props; reads AppContext through
// its accessors. UI thread only.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "ui/element.h"
#include "ui/scope.h"

namespace central::screens {

ui::Element Connexion(ui::Scope& cx);

namespace connexion {

inline constexpr std::array<std::string_view, 3> CONNEXION_GREETINGS = {
    "Quelle bonne surprise. Entre donc avec ta clé et rejoins moi à l'intérieur.",
    "Te voilà de retour. Entre donc avec ta clé et rejoins moi à l'intérieur.",
    "J'étais si impatiente de te revoir. Entre donc avec ta clé et rejoins moi à l'intérieur."};

// The greeting drawn at `now`: nanoseconds since the UNIX epoch modulo 3; 0 before the epoch.
std::size_t greeting_index_at(std::chrono::system_clock::time_point now);
// The pseudonym when not empty, else the e-mail's part before its first "@" (all of it without).
std::string display_name(std::string_view email, std::string_view pseudonyme);

}  // namespace connexion
}  // namespace central::screens
