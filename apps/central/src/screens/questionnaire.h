// The onboarding questionnaire that follows sign-up in RiteEntree's card: its fifteen answers,
// its four categories with their navigation, and its submission into the profile just created.
// The answers are RiteEntree's own signals, so they live exactly as long as the dialogue.
// UI thread only.
#pragma once

#include <velmora/auth/db.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "state.h"
#include "ui/element.h"
#include "ui/scope.h"
#include "ui/signal.h"

namespace central::screens::rite_entree {

inline constexpr std::array<std::string_view, 4> QUESTIONNAIRE_CATEGORIES = {
    "Identité", "Localisation", "Situation personnelle", "Contexte"};
inline constexpr std::uint8_t kLastCategory = 3;

struct Answers {
  ui::Signal<std::string> genre;
  ui::Signal<std::string> date_naissance;
  ui::Signal<std::string> ville;
  ui::Signal<std::string> numero_voie;
  ui::Signal<std::string> rue;
  ui::Signal<std::string> code_postal;
  ui::Signal<std::string> statut_marital;
  ui::Signal<std::string> partenaire_genre;
  ui::Signal<std::string> partenaire_nom;
  ui::Signal<std::optional<bool>> has_children;  // decides what is shown; never stored
  ui::Signal<std::string> enfants_nombre;
  ui::Signal<std::string> enfants_noms;
  ui::Signal<std::string> profession;
  ui::Signal<std::string> langue_maternelle;
  ui::Signal<std::string> rappels;  // asked, kept on screen only
};

// Creates the fifteen answer signals (hooks, in this order), all empty and unanswered.
Answers use_answers(ui::Scope& cx);

// What the questionnaire's page and handlers work on.
struct Questionnaire {
  Answers answers;
  ui::Signal<std::uint8_t> category;
  ui::Signal<std::optional<velmora::Profile>> pending_profile;  // taken by the submission
  ui::Signal<velmora::AuthDb> auth_db;
  ui::Signal<AppState> app_state;
};

// The card's content for the category on screen (reads `category` and the answers).
ui::Element questionnaire_page(const Questionnaire& q);

// "Passer" and the forward button: the next category, or the submission after the last.
void advance_category(const Questionnaire& q);
// The submission at once, with the answers given so far.
void skip_all(const Questionnaire& q);
// Takes `pending_profile` (nothing happens when it is already taken), writes the answers into it,
// stores it (a store failure is logged and onboarding ends all the same), then makes it the
// current profile and ends the questionnaire in one write of AppState.
void submit_questionnaire(const Questionnaire& q);

// The stored answers, trimmed, written into `profile`: an empty answer leaves its field as it
// was; the number of children only when it reads as a positive 32-bit integer.
void apply_answers(velmora::Profile& profile, const Answers& answers);
// A trimmed text as a signed 32-bit decimal integer ("+" or "-" allowed), none otherwise.
std::optional<std::int32_t> parse_i32(std::string_view text);

}  // namespace central::screens::rite_entree
