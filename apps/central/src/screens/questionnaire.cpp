/*
 * Leads a new profile through optional questions, one category per page, and stores the answers at
 * the end. The fields write into the signals of Answers, which outlive the page changes, while
 * `category` selects the page that questionnaire_page draws. advance_category moves on by one page
 * and submits after the last; skip_all submits at once. Submission takes the pending profile out
 * of its signal, so that it happens once, copies the given answers into it, saves it and makes it
 * current in AppState.
 */
#include "screens/questionnaire.h"

#include <fmt/format.h>
#include <platform/log.h>

#include <charconv>
#include <functional>
#include <vector>

#include "screens/form_fields.h"
#include "screens/rite_cat_situation.h"
#include "theme.h"

namespace central::screens::rite_entree {
namespace {

constexpr std::string_view kLogTarget = "velmora_central::screens::rite_entree";

// The first choice has the empty value, which matches a fresh answer signal. Picking it again
// withdraws the answer, since empty text is not copied to the profile.
constexpr std::array<form::Choice, 4> kGenre{
    {{"", "— Choisir —"}, {"Masculin", "Masculin"}, {"Féminin", "Féminin"}, {"Neutre", "Neutre"}}};
constexpr std::array<form::Choice, 8> kLangue{{{"", "— Choisir —"},
                                               {"Français", "Français"},
                                               {"Anglais", "Anglais"},
                                               {"Espagnol", "Espagnol"},
                                               {"Allemand", "Allemand"},
                                               {"Arabe", "Arabe"},
                                               {"Portugais", "Portugais"},
                                               {"Autre", "Autre"}}};
// The signal receives the first text of each pair and the page shows the second:
// "Occasionnellement" on screen is held as "Occasionnelles".
constexpr std::array<form::Choice, 4> kRappels{{{"", "— Choisir —"},
                                                {"Oui, toutes", "Oui, toutes"},
                                                {"Occasionnelles", "Occasionnellement"},
                                                {"Non", "Non merci"}}};

// Each category's first field is keyed apart, so that it is a new one and takes the focus;
// `next` is the main button's action, for Enter in a field.
std::vector<ui::Element> identite(const Answers& a, const std::function<void()>& next) {
  // Each on_enter takes its own copy of `next`, so the handlers do not depend on the reference
  // passed in.
  return {form::category_title("Identité"), form::label("Comment te sens-tu le mieux défini ?"),
          form::choice_list(kGenre, a.genre, form::field_style(" margin-bottom: 12px;"),
                            {ui::autofocus(), form::on_enter(next)})
              .key("genre"),
          form::label("Date de naissance"),
          form::bound_field("date", "", a.date_naissance,
                            form::field_style(" margin-bottom: 16px;"), {form::on_enter(next)})};
}

// One signal per part of the address, so each part can be left out without affecting the others.
std::vector<ui::Element> localisation(const Answers& a, const std::function<void()>& next) {
  return {form::category_title("Localisation"),
          form::label("Où habites-tu ?"),
          form::bound_field("text", "Ville", a.ville, form::field_style(" margin-bottom: 12px;"),
                            {ui::autofocus(), form::on_enter(next)})
              .key("ville"),
          form::label("Adresse postale (optionnel)"),
          form::bound_field("text", "N° de voie", a.numero_voie,
                            form::field_style(" margin-bottom: 8px;"), {form::on_enter(next)}),
          form::bound_field("text", "Nom de la rue", a.rue,
                            form::field_style(" margin-bottom: 8px;"), {form::on_enter(next)}),
          form::bound_field("text", "Code postal", a.code_postal,
                            form::field_style(" margin-bottom: 16px;"), {form::on_enter(next)})};
}

// This is the last page, so Enter in one of its fields submits the questionnaire.
std::vector<ui::Element> contexte(const Answers& a, const std::function<void()>& next) {
  return {form::category_title("Contexte"),
          form::label("Quelle est ta profession ou activité ?"),
          form::bound_field("text", "Profession / activité", a.profession,
                            form::field_style(" margin-bottom: 12px;"),
                            {ui::autofocus(), form::on_enter(next)})
              .key("profession"),
          form::label("Quelle est ta langue maternelle ?"),
          form::choice_list(kLangue, a.langue_maternelle,
                            form::field_style(" margin-bottom: 12px;"), {form::on_enter(next)}),
          form::label("Rappels et notifications ?"),
          form::choice_list(kRappels, a.rappels, form::field_style(" margin-bottom: 16px;"),
                            {form::on_enter(next)})};
}

ui::Element situation(const Answers& a, const std::function<void()>& next) {
  // A component with props, where the other categories are plain lists of elements. It receives
  // the signals themselves, so what is entered there lands in the same Answers. The props are
  // positional and several share a type, so their order has to match the struct.
  return ui::component(
      RiteCatSituation,
      RiteCatSituationProps{a.statut_marital, a.partenaire_genre, a.partenaire_nom, a.has_children,
                            a.enfants_nombre, a.enfants_noms, ui::Callback<void()>(next)});
}

ui::Element progress_row(std::uint8_t category) {
  std::vector<ui::Element> segments;
  // Segments up to and including the current category are lit: category 1 lights segments 0 and 1.
  // The count comes from the category table, so the row follows its length.
  for (unsigned i = 0; i < QUESTIONNAIRE_CATEGORIES.size(); ++i) {
    segments.push_back(
        ui::div({ui::style(fmt::format("width: 40px; height: 4px; background: {}; border-radius: "
                                       "2px; transition: all 0.3s;",
                                       i <= category ? kPalette.accent : kPalette.bg_raised))})
            .key(i));
  }
  return ui::div({ui::style("display: flex; align-items: center; justify-content: center; gap: "
                            "6px; margin-bottom: 16px;")},
                 std::move(segments));
}

// White space alone counts as no answer. The field then keeps what it held, so this function can
// fill or replace a value but not erase one.
void set_if_given(std::optional<std::string>& field, const ui::Signal<std::string>& answer) {
  std::string text = form::trimmed(answer.peek());
  if (!text.empty()) field = std::move(text);
}

}  // namespace

// Each call to `text` makes a new signal. Braced initialisers run from left to right, so the hooks
// are called in the same order at each render, and that order must match the fields of Answers.
// The one optional<bool> starts empty, which keeps "not answered" apart from "no".
Answers use_answers(ui::Scope& cx) {
  auto text = [&cx] { return cx.use_signal(std::string()); };
  Answers a{text(), text(), text(), text(), text(),
            text(), text(), text(), text(), cx.use_signal(std::optional<bool>()),
            text(), text(), text(), text(), text()};
  return a;
}

ui::Element questionnaire_page(const Questionnaire& q) {
  // Read, not peeked, so that advancing the category redraws the page.
  const std::uint8_t category = q.category.read();
  // Holds a copy of `q`, as the key handlers run after this render has ended. Enter, the forward
  // button and "Passer" all lead to advance_category, and no answer is required to move on.
  const std::function<void()> next = [q] { advance_category(q); };
  ui::Element content;
  switch (category) {
    case 0:
      content = ui::fragment(identite(q.answers, next));
      break;
    case 1:
      content = ui::fragment(localisation(q.answers, next));
      break;
    case 2:
      content = situation(q.answers, next);
      break;
    // Takes category 3 and also any higher number, so `content` is filled in every case. The `>=`
    // below treats such a number as the last page in the same way.
    default:
      content = ui::fragment(contexte(q.answers, next));
      break;
  }
  const bool last = category >= kLastCategory;
  ui::Element forward =
      last ? ui::button({ui::style(fmt::format(
                             "flex: 1; padding: 10px; background: {}; border: none; "
                             "border-radius: 4px; color: white; cursor: pointer; font-size: "
                             "13px; font-weight: 600;",
                             kPalette.success)),
                         ui::on_click([q] { advance_category(q); })},
                        {"✨ Entrer dans mon ULV"})
           : ui::button({ui::style(fmt::format(
                             "flex: 1; padding: 10px; background: {}; border: none; "
                             "border-radius: 4px; color: white; cursor: pointer; font-size: "
                             "13px; font-weight: 500;",
                             kPalette.accent)),
                         ui::on_click([q] { advance_category(q); })},
                        {"Suivant →"});
  // The link that skips everything appears on the first page only; later pages are passed one at a
  // time. `content` and `forward` are moved into the tree, so neither can be used after this.
  return ui::fragment(
      {progress_row(category), form::tuvi_signature(),
       ui::p({ui::style(fmt::format("font-size: 14px; margin-bottom: 20px; color: {}; "
                                    "line-height: 1.5;",
                                    kPalette.text_secondary))},
             {"Pour que je te connaisse un peu mieux, peux-tu me répondre à quelques questions ? "
              "Tu peux passer celles que tu ne veux pas partager."}),
       std::move(content),
       ui::div({ui::style("display: flex; gap: 12px; margin-top: 12px;")},
               {ui::button({ui::style(fmt::format(
                                "flex: 1; padding: 10px; background: transparent; border: 1px "
                                "solid {}; border-radius: 4px; color: {}; cursor: pointer; "
                                "font-size: 13px;",
                                kPalette.border, kPalette.text_muted)),
                            ui::on_click([q] { advance_category(q); })},
                           {"Passer"}),
                std::move(forward)}),
       category == 0
           ? ui::button({ui::style(fmt::format(
                             "width: 100%; padding: 8px; background: transparent; border: none; "
                             "color: {}; cursor: pointer; font-size: 11px; margin-top: 8px;",
                             kPalette.text_muted)),
                         ui::on_click([q] { skip_all(q); })},
                        {"Passer toutes les questions et entrer directement"})
           : ui::none()});
}

// Starting at 0, each call adds one until kLastCategory is reached; the call made there submits
// and leaves the category as it is. The cast is needed because adding 1 to a uint8_t yields an
// int.
void advance_category(const Questionnaire& q) {
  const std::uint8_t category = q.category.peek();
  if (category < kLastCategory) {
    q.category.set(static_cast<std::uint8_t>(category + 1));
  } else {
    submit_questionnaire(q);
  }
}

// Submits from the current page, without a visit to the others. Text already entered is still
// applied, and untouched answers leave their profile fields alone.
void skip_all(const Questionnaire& q) { submit_questionnaire(q); }

void submit_questionnaire(const Questionnaire& q) {
  // A copy, taken before the signal is emptied two lines below.
  std::optional<velmora::Profile> taken = q.pending_profile.peek();
  if (!taken) return;  // already submitted
  // Emptied before any other work, so that a second click or Enter finds no profile and returns
  // above instead of storing again.
  q.pending_profile.set(std::nullopt);
  velmora::Profile profile = std::move(*taken);
  apply_answers(profile, q.answers);
  // A failed save is logged and goes no further: the user still enters, and the profile in memory
  // carries the answers even though the store does not.
  if (auto stored = velmora::db::update_profile(q.auth_db.peek(), profile); !stored) {
    platform::log::warn(kLogTarget, "update_profile infos rite: {}", stored.error().display());
  }
  // Both fields change in one update, so no reader finds the new profile current with the
  // questionnaire still pending. The move is possible because the store has finished with
  // `profile`.
  q.app_state.update([&](AppState& s) {
    s.current_profile = std::move(profile);
    s.questionnaire_pending = false;
  });
}

// Reads with `peek`, as it runs on submission and not in a render. The texts go into the profile
// trimmed, but otherwise unchecked.
void apply_answers(velmora::Profile& p, const Answers& a) {
  set_if_given(p.genre, a.genre);
  set_if_given(p.date_naissance, a.date_naissance);
  set_if_given(p.ville, a.ville);
  set_if_given(p.numero_voie, a.numero_voie);
  set_if_given(p.rue, a.rue);
  set_if_given(p.code_postal, a.code_postal);
  set_if_given(p.statut_marital, a.statut_marital);
  set_if_given(p.partenaire_genre, a.partenaire_genre);
  set_if_given(p.partenaire_nom, a.partenaire_nom);
  // Only a whole number above zero is taken over: "2" and "+2" give 2, while "0", "-1", "deux" and
  // an empty field leave the profile's number as it was.
  if (auto n = parse_i32(form::trimmed(a.enfants_nombre.peek())); n && *n > 0) {
    p.enfants_nombre = *n;
  }
  set_if_given(p.enfants_noms, a.enfants_noms);
  set_if_given(p.profession, a.profession);
  set_if_given(p.langue_maternelle, a.langue_maternelle);
}

std::optional<std::int32_t> parse_i32(std::string_view text) {
  // std::from_chars accepts a minus sign but no plus sign, so a single leading "+" is removed by
  // hand. Once it is gone, "+-3" would read as -3, hence the second test.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return std::nullopt;  // "+-3" is no number
  }
  std::int32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character that does not fit, so the end must be compared as
  // well: "3 ans" parses 3 but stops at the space and is refused. 2147483648 exceeds the range and
  // sets `ec`. A lone "+" has become empty by now and is refused too.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

}  // namespace central::screens::rite_entree
