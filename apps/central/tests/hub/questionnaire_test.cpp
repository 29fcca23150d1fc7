// The onboarding questionnaire after a real sign-up, its "Situation personnelle" category, and
// its submission into central.db.
#include <gtest/gtest.h>
#include <platform/log.h>

#include <string>
#include <vector>

#include "hub_fixture.h"
#include "screens/questionnaire.h"
#include "screens/rite_cat_situation.h"
#include "screens/rite_entree.h"

namespace central::test {
namespace {

using screens::RiteCatSituation;
using screens::RiteCatSituationProps;
using screens::rite_entree::Answers;
using screens::rite_entree::apply_answers;

constexpr const char* kKey = "Abcdef12!";
// Offered on the first category only, so its presence also tells sign_up that the questionnaire
// has been reached.
constexpr const char* kSkipAll = "Passer toutes les questions et entrer directement";

// Signs up through the dialogue; the questionnaire's first category is on screen afterwards.
void sign_up(ui::TestHost& host) {
  // An ASSERT needs a function returning void, and a failed one leaves this helper only: the
  // calling test goes on, and its later lookups may then fail as a consequence.
  ASSERT_TRUE(host.set_value(field(host, "Nom / pseudo"), "Zoé"));
  ASSERT_TRUE(host.click(button(host, "Continuer")));
  ASSERT_TRUE(host.set_value(field(host, "Adresse e-mail"), "zoe@exemple.fr"));
  ASSERT_TRUE(host.click(button(host, "Continuer")));
  ASSERT_TRUE(host.set_value(field(host, "Mot de passe"), kKey));
  ASSERT_TRUE(host.set_value(field(host, "Confirmer la clé"), kKey));
  ASSERT_TRUE(host.click(button(host, "🖋️ Signer")));
  // Sign-up need not be over when the click returns, so the first category is waited for instead
  // of being checked at once.
  ASSERT_TRUE(host.wait_until([&] { return static_cast<bool>(host.find_text(kSkipAll)); }));
}

// How many of the four progress segments are lit.
int lit_segments(const ui::TestHost& host) {
  // Segments carry no role or text, so they are recognised by a style that starts with their
  // width, and a lit one by its blue. Changing either style means changing this helper.
  int lit = 0;
  int segments = 0;
  for (const ui::TestNode& n : host.select_all("div")) {
    const std::string style = n.attr("style").value_or("");
    if (style.rfind("width: 40px;", 0) != 0) continue;
    ++segments;
    if (style.find("#1a9fff") != std::string::npos) ++lit;
  }
  // With a number of segments other than four the result is -1, which matches no expected count
  // and so fails the caller's check.
  return segments == 4 ? lit : -1;
}

// Reads the signed-in profile back from the database, so a current profile must be set. It returns
// a value and therefore cannot use ASSERT; an exception makes the test fail instead, on a read
// error as on a missing row.
velmora::Profile stored(const HubContext& world) {
  auto p = velmora::db::get_profile(world.db(), world.state().current_profile->id);
  if (!p || !*p) throw std::runtime_error("no stored profile");
  return **p;
}

TEST(Questionnaire, CategoriesInOrderWithTheirButtons) {
  HubContext world;
  ui::TestHost host(app_shell(world));
  sign_up(host);
  struct Step {
    const char* title;
    int lit;
    bool skip_all;
    const char* forward;
  };
  const Step steps[] = {{"Identité", 1, true, "Suivant →"},
                        {"Localisation", 2, false, "Suivant →"},
                        {"Situation personnelle", 3, false, "Suivant →"},
                        {"Contexte", 4, false, "✨ Entrer dans mon ULV"}};
  for (const Step& s : steps) {
    SCOPED_TRACE(s.title);
    EXPECT_TRUE(host.find_text(s.title));
    EXPECT_EQ(lit_segments(host), s.lit);
    EXPECT_EQ(static_cast<bool>(host.find_text(kSkipAll)), s.skip_all);
    EXPECT_TRUE(button(host, "Passer"));
    ASSERT_TRUE(button(host, s.forward));
    // The last category is told by its forward label. The loop presses nothing there, since either
    // button would submit, and so the checks after it still find the fourth category on screen.
    const bool last = std::string(s.forward) != "Suivant →";
    EXPECT_EQ(static_cast<bool>(button(host, "Suivant →")), !last);
    // "Passer" moves on exactly like the forward button, except on the last category.
    if (!last)
      host.click(button(host, std::string(s.title) == "Localisation" ? "Passer" : s.forward));
  }
  EXPECT_EQ(*button(host, "✨ Entrer dans mon ULV").attr("style"),
            "flex: 1; padding: 10px; background: #5ba32b; border: none; border-radius: 4px; "
            "color: white; cursor: pointer; font-size: 13px; font-weight: 600;");
  // Walking through the categories ends nothing: the questionnaire stays pending until it is
  // submitted.
  EXPECT_TRUE(world.state().questionnaire_pending);
  EXPECT_TRUE(host.dom_errors().empty());
}

TEST(Questionnaire, AnswersAreStoredTrimmedAndTheOnboardingEnds) {
  HubContext world;
  ui::TestHost host(app_shell(world));
  sign_up(host);
  // The card's node id is noted on the first category and compared on the last: the card must be
  // updated in place, not built anew at each step.
  const std::uint64_t card = host.find_text("— Tuvi").parent().id();

  // Identité
  ASSERT_TRUE(host.set_value(host.select("select"), "Féminin"));
  ASSERT_TRUE(host.set_value(host.select("input[type=date]"), "1990-04-12"));
  host.click(button(host, "Suivant →"));
  // Localisation: typed, then skipped with "Passer": kept all the same.
  host.type(field(host, "Ville"), "  Brest ");
  // Blanks alone count as no answer: this is stored as null, while "  Brest " above loses its
  // blanks and is stored as "Brest".
  host.set_value(field(host, "N° de voie"), "   ");
  host.set_value(field(host, "Nom de la rue"), "rue de Siam");
  host.click(button(host, "Passer"));
  // Situation: a partner named, then "Célibataire"; a count typed, then "Non".
  host.set_value(host.select("select"), "En couple");
  // The second list exists only once a status with a partner has been chosen, so the order of
  // these lines matters.
  host.set_value(host.select_all("select")[1], "Femme");
  host.type(field(host, "Prénom du ou de la partenaire"), "Anne");
  // The partner's fields disappear, but what was given in them is kept: "Femme" and "Anne" are
  // still expected in the stored profile.
  host.set_value(host.select("select"), "Célibataire");
  EXPECT_FALSE(field(host, "Prénom du ou de la partenaire"));
  host.click(button(host, "Oui"));
  // The field is there only after "Oui". The blanks and the plus sign are accepted, so " +3 " is
  // stored as the number 3.
  host.set_value(field(host, "Combien"), " +3 ");
  host.set_value(field(host, "Prénoms (séparés par des virgules)"), "Léa, Tom");
  // "Non" hides the count and the names without emptying them, so 3 and "Léa, Tom" are stored all
  // the same.
  host.click(button(host, "Non"));
  host.click(button(host, "Suivant →"));
  // Contexte
  host.set_value(field(host, "Profession / activité"), "Infirmière");
  std::vector<ui::TestNode> lists = host.select_all("select");
  ASSERT_EQ(lists.size(), 2u);
  host.set_value(lists[0], "Français");
  host.set_value(lists[1], "Occasionnelles");
  EXPECT_EQ(host.find_text("— Tuvi").parent().id(), card);  // the same card throughout
  host.click(button(host, "✨ Entrer dans mon ULV"));

  EXPECT_TRUE(host.find_text(kMainLayoutText));
  const AppState& st = world.state();
  EXPECT_FALSE(st.questionnaire_pending);
  EXPECT_FALSE(st.first_run);
  ASSERT_TRUE(st.current_profile);
  // A copy of the profile in the state is checked field by field, then compared whole with the row
  // read back, so the state and the store must agree on the fields not listed here too.
  velmora::Profile expected = *st.current_profile;
  EXPECT_EQ(expected.genre, "Féminin");
  EXPECT_EQ(expected.date_naissance, "1990-04-12");
  EXPECT_EQ(expected.ville, "Brest");
  EXPECT_EQ(expected.numero_voie, std::nullopt);
  EXPECT_EQ(expected.rue, "rue de Siam");
  EXPECT_EQ(expected.code_postal, std::nullopt);
  EXPECT_EQ(expected.statut_marital, "Célibataire");
  EXPECT_EQ(expected.partenaire_genre, "Femme");
  EXPECT_EQ(expected.partenaire_nom, "Anne");
  EXPECT_EQ(expected.enfants_nombre, 3);
  EXPECT_EQ(expected.enfants_noms, "Léa, Tom");
  EXPECT_EQ(expected.profession, "Infirmière");
  EXPECT_EQ(expected.langue_maternelle, "Français");
  EXPECT_EQ(expected.pseudonyme, "Zoé");
  EXPECT_EQ(stored(world), expected);
  // The reminders answer has no place anywhere.
  EXPECT_EQ(world.raw().value("SELECT count(*) FROM ulv_meta WHERE value LIKE 'Occasion%'"), "0");
}

TEST(Questionnaire, SkipAllStoresWhatWasGivenSoFar) {
  HubContext world;
  ui::TestHost host(app_shell(world));
  sign_up(host);
  host.set_value(host.select("select"), "Neutre");
  // Submits straight from the first category: the gender just chosen is kept, and the town, never
  // reached, stays null.
  host.click(button(host, kSkipAll));
  EXPECT_TRUE(host.find_text(kMainLayoutText));
  EXPECT_FALSE(world.state().questionnaire_pending);
  velmora::Profile p = stored(world);
  EXPECT_EQ(p.genre, "Neutre");
  EXPECT_EQ(p.ville, std::nullopt);
  EXPECT_EQ(p, *world.state().current_profile);
}

// With the dialogue kept on the page, a second submission finds the profile already taken.
TEST(Questionnaire, SubmitsOnceOnly) {
  HubContext world;
  ui::TestHost host(hosted(world.context(), [] { return ui::component(screens::RiteEntree); }));
  sign_up(host);
  // Three steps forward lead from the first category to the fourth, where "Passer" submits.
  for (int i = 0; i < 3; ++i) host.click(button(host, "Suivant →"));
  host.set_value(field(host, "Profession / activité"), "Marin");
  ASSERT_TRUE(host.click(button(host, "Passer")));  // on the last category: submits
  EXPECT_FALSE(world.state().questionnaire_pending);
  EXPECT_EQ(stored(world).profession, "Marin");

  const std::string id = world.state().current_profile->id;
  // The row is changed behind the application's back. A second submission that wrote anything
  // would put "Marin" back, so finding "Pilote" proves that none did.
  world.raw().exec("UPDATE central_profiles SET profession = 'Pilote' WHERE id = '" + id + "'");
  // The flag is raised again so that a second submission could be seen clearing it, as the first
  // one did.
  world.context().app_state.update([](AppState& s) { s.questionnaire_pending = true; });
  host.run_until_idle();
  ASSERT_TRUE(host.click(button(host, "✨ Entrer dans mon ULV")));
  EXPECT_EQ(stored(world).profession, "Pilote");
  EXPECT_TRUE(world.state().questionnaire_pending);  // nothing written the second time
}

TEST(Questionnaire, AStoreFailureIsLoggedAndOnboardingEndsAllTheSame) {
  HubContext world;
  ui::TestHost host(app_shell(world));
  sign_up(host);
  // Created after sign-up and for updates only, so the profile is inserted normally and just the
  // saving of the answers fails.
  world.raw().exec(
      "CREATE TRIGGER refuse BEFORE UPDATE ON central_profiles BEGIN SELECT RAISE(ABORT, "
      "'lecture seule'); END");
  host.set_value(host.select("select"), "Masculin");
  platform::log::Capture capture;
  host.click(button(host, kSkipAll));

  EXPECT_TRUE(host.find_text(kMainLayoutText));
  EXPECT_FALSE(world.state().questionnaire_pending);
  // The state keeps the answer although the row does not: the failure costs the user the stored
  // answer, not the entry into the main layout.
  EXPECT_EQ(world.state().current_profile->genre, "Masculin");
  EXPECT_EQ(stored(world).genre, std::nullopt);
  EXPECT_TRUE(logged(capture, platform::log::Level::Warn, "velmora_central::screens::rite_entree",
                     "update_profile infos rite: Auth DB: lecture seule"));
}

// The answers' conversion, on signals set directly.
TEST(Questionnaire, AnswerConversion) {
  auto text = [](const char* t) { return ui::Signal<std::string>(std::string(t)); };
  struct Case {
    const char* answer;
    std::optional<std::string> text;    // as stored in a text field (ville here)
    std::optional<std::int32_t> count;  // as stored in enfants_nombre
  };
  // The same answer goes through both conversions. As text it is only trimmed, "+3" keeping its
  // sign. As a count it must be a whole number from 1 to 2147483647, the largest 32-bit value: one
  // more gives no count instead of wrapping round. The last case shows that the no-break and
  // ideographic spaces are trimmed too.
  const Case cases[] = {
      {"3", "3", 3},
      {"+3", "+3", 3},
      {" \t3 ", "3", 3},
      {"0", "0", std::nullopt},
      {"-2", "-2", std::nullopt},
      {"trois", "trois", std::nullopt},
      {"2147483648", "2147483648", std::nullopt},
      {"2147483647", "2147483647", 2147483647},
      {"+-3", "+-3", std::nullopt},
      {"3a", "3a", std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"   ", std::nullopt, std::nullopt},
      {"\u00a0Brest\u3000", "Brest", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    // The answers are given by position: the third is the town and the eleventh the number of
    // children. Nearly all have the same type, so reordering the fields of Answers would still
    // compile and put values in the wrong place. The question about children is left unanswered,
    // which shows that the count is converted without it.
    Answers a{text(""),           text(""),
              text(c.answer),     text(""),
              text(""),           text(""),
              text(""),           text(""),
              text(""),           ui::Signal<std::optional<bool>>(std::nullopt),
              text(c.answer),     text(""),
              text(""),           text(""),
              text("Oui, toutes")};
    velmora::Profile p;
    p.id = "id";
    p.email = "e";
    apply_answers(p, a);
    EXPECT_EQ(p.ville, c.text);
    EXPECT_EQ(p.enfants_nombre, c.count);
    EXPECT_EQ(p.genre, std::nullopt);
  }
}

TEST(RiteCatSituation, BlocksFollowTheAnswersAndKeepTheirValues) {
  // The test holds the signals it hands to the category, so it can read with peek what the fields
  // wrote and see what outlives a hidden block.
  ui::Signal<std::string> statut{std::string()};
  ui::Signal<std::string> genre{std::string()};
  ui::Signal<std::string> nom{std::string("Anne")};  // set before the category is drawn
  ui::Signal<std::optional<bool>> children{std::nullopt};
  ui::Signal<std::string> nombre{std::string()};
  ui::Signal<std::string> noms{std::string()};
  ui::TestHost host(ui::component(
      RiteCatSituation, RiteCatSituationProps{statut, genre, nom, children, nombre, noms}));

  // Skips the 12 characters of "background: " and takes the 7 of the colour, as in "#2a3f5f".
  auto answer_colour = [&](const char* name) {
    std::string style = *button(host, name).attr("style");
    return style.substr(style.find("background: ") + 12, 7);
  };
  EXPECT_TRUE(host.find_text("Situation personnelle"));
  EXPECT_EQ(host.select_all("select").size(), 1u);
  EXPECT_EQ(host.select("select option").text(), "Choisir");
  EXPECT_TRUE(host.find_text("As-tu des enfants"));
  // Before any answer both buttons have the plain colour: unanswered is a state of its own,
  // distinct from "Non".
  EXPECT_EQ(answer_colour("Oui"), "#2a3f5f");
  EXPECT_EQ(answer_colour("Non"), "#2a3f5f");
  EXPECT_FALSE(field(host, "Prénom du ou de la partenaire"));
  EXPECT_FALSE(field(host, "Combien"));

  struct Status {
    const char* value;
    bool partner;
  };
  // Statuses with and without a partner alternate on one host, so the block is shown, removed and
  // shown again. The name must come back each time, and the last, empty status removes the block
  // once more.
  for (const Status& s : {Status{"En couple", true}, Status{"Célibataire", false},
                          Status{"Marié-e", true}, Status{"", false}}) {
    SCOPED_TRACE(s.value);
    host.set_value(host.select("select"), s.value);
    EXPECT_EQ(statut.peek(), s.value);
    ui::TestNode name_field = field(host, "Prénom du ou de la partenaire");
    EXPECT_EQ(static_cast<bool>(name_field), s.partner);
    if (s.partner) {
      EXPECT_EQ(name_field.value(), "Anne");
      EXPECT_TRUE(host.find_text("Genre de ton/sa partenaire"));
    }
  }
  // The block is hidden at this point, yet the name is still in its signal.
  EXPECT_EQ(nom.peek(), "Anne");

  host.click(button(host, "Oui"));
  EXPECT_EQ(children.peek(), true);
  EXPECT_EQ(answer_colour("Oui"), "#1a9fff");
  ui::TestNode count = field(host, "Combien");
  ASSERT_TRUE(count);
  EXPECT_EQ(*count.attr("type"), "number");
  EXPECT_EQ(*count.attr("min"), "1");
  EXPECT_EQ(*count.attr("max"), "20");
  host.type(count, "12");
  EXPECT_EQ(nombre.peek(), "12");
  host.click(button(host, "Non"));
  EXPECT_EQ(children.peek(), false);
  EXPECT_EQ(answer_colour("Non"), "#1a9fff");
  EXPECT_EQ(answer_colour("Oui"), "#2a3f5f");
  EXPECT_FALSE(field(host, "Combien"));
  // The field was removed by "Non" and is drawn anew here; its "12" can only come from the signal,
  // which "Non" left untouched.
  host.click(button(host, "Oui"));
  EXPECT_EQ(field(host, "Combien").value(), "12");
  EXPECT_TRUE(host.dom_errors().empty());
}

}  // namespace
}  // namespace central::test
