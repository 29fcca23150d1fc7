// `RiteCatSituation`: the onboarding questionnaire's category "Situation personnelle": the
// relationship status, the partner block when the status calls for it, whether there are
// children, and the children block. The questionnaire owns the six answers and hands their
// signals in; this component only draws them and stores the person's input. UI thread only.
#pragma once

#include <optional>
#include <string>

#include "ui/callback.h"
#include "ui/element.h"
#include "ui/scope.h"
#include "ui/signal.h"

namespace central::screens {

struct RiteCatSituationProps {
  ui::Signal<std::string> statut_marital;
  ui::Signal<std::string> partenaire_genre;
  ui::Signal<std::string> partenaire_nom;
  ui::Signal<std::optional<bool>> has_children;  // none: not answered yet
  ui::Signal<std::string> enfants_nombre;        // as the number field reports it
  ui::Signal<std::string> enfants_noms;
  ui::Callback<void()> on_enter;  // Enter in a field: the questionnaire's main button
  bool operator==(const RiteCatSituationProps&) const = default;
};

// A fragment: the questionnaire places it in its page.
ui::Element RiteCatSituation(ui::Scope& cx, const RiteCatSituationProps& props);

}  // namespace central::screens
