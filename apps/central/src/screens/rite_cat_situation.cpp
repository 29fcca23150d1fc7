/*
 * Builds the questions on relationship and children from signals handed in by the questionnaire,
 * and writes each answer straight back into them. RiteCatSituation reads the status and the
 * children answer on each render and derives from them which follow-up blocks appear;
 * answer_button and the form helpers only connect controls to signals. Hiding a block leaves its
 * signals as they were, so text typed earlier shows again if the block comes back.
 */
#include "screens/rite_cat_situation.h"

#include <fmt/format.h>

#include <array>

#include "screens/form_fields.h"
#include "theme.h"

namespace central::screens {
namespace {

// The first entry pairs the empty string with the prompt, so an unanswered status stays empty.
// RiteCatSituation compares against "Célibataire" literally: change the spelling in both places
// together.
constexpr std::array<form::Choice, 4> kStatus{{{"", "Choisir"},
                                               {"Célibataire", "Célibataire"},
                                               {"En couple", "En couple"},
                                               {"Marié-e", "Marié-e"}}};
constexpr std::array<form::Choice, 4> kPartnerGenre{
    {{"", "Choisir"}, {"Homme", "Homme"}, {"Femme", "Femme"}, {"Autre", "Autre"}}};

// The click handler runs after this call has returned, so it holds its own copies of the signal
// and the value. A click sets yes or no; neither button returns the answer to none.
ui::Element answer_button(std::string text, bool chosen, ui::Signal<std::optional<bool>> answer,
                          bool value) {
  return ui::button(
      {ui::style(fmt::format("padding: 8px 16px; background: {}; color: white; border: none; "
                             "border-radius: 4px; cursor: pointer; font-size: 12px;",
                             chosen ? kPalette.accent : kPalette.bg_raised)),
       ui::on_click([answer, value] { answer.set(value); })},
      {std::move(text)});
}

}  // namespace

ui::Element RiteCatSituation(ui::Scope&, const RiteCatSituationProps& props) {
  const std::string& status = props.statut_marital.read();
  // Both "" and "Célibataire" give false; "En couple" and "Marié-e" give true, as would a status
  // added to kStatus later.
  const bool partner = !status.empty() && status != "Célibataire";
  const std::optional<bool> children = props.has_children.read();

  // Called once per field for a new handler each time. The handler copies on_enter because it
  // outlives this render, while the reference to props is used only during it.
  auto enter = [&props] { return form::on_enter([next = props.on_enter] { next(); }); };
  std::vector<ui::Element> out;
  out.push_back(form::category_title("Situation personnelle"));
  out.push_back(form::label("Statut relationnel"));
  out.push_back(form::choice_list(kStatus, props.statut_marital,
                                  form::field_style(" margin-bottom: 12px;"),
                                  {ui::autofocus(), enter()})
                    .key("statut"));
  if (partner) {
    out.push_back(form::label("Genre de ton/sa partenaire"));
    out.push_back(form::choice_list(kPartnerGenre, props.partenaire_genre,
                                    form::field_style(" margin-bottom: 8px;"), {enter()}));
    out.push_back(form::label("Prénom du ou de la partenaire"));
    out.push_back(form::bound_field("text", "Prénom du ou de la partenaire", props.partenaire_nom,
                                    form::field_style(" margin-bottom: 12px;"), {enter()}));
  }
  out.push_back(form::label("As-tu des enfants"));
  out.push_back(ui::div({ui::style("display: flex; gap: 12px; margin-bottom: 12px;")},
                        {answer_button("Oui", children == true, props.has_children, true),
                         answer_button("Non", children == false, props.has_children, false)}));
  // An unanswered optional equals neither true nor false: before the first click neither button is
  // lit and this block stays hidden.
  if (children == true) {
    // The bounds are the web view's own constraints; the text is converted only at submission.
    out.push_back(form::bound_field("number", "Combien", props.enfants_nombre,
                                    form::field_style(" margin-bottom: 8px;"),
                                    {ui::attr("min", "1"), ui::attr("max", "20"), enter()}));
    out.push_back(form::bound_field("text", "Prénoms (séparés par des virgules)",
                                    props.enfants_noms, form::field_style(" margin-bottom: 16px;"),
                                    {enter()}));
  }
  return ui::fragment(std::move(out));
}

}  // namespace central::screens
