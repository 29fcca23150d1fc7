// The onboarding dialogue's account steps and sign-up, on the test host over a real central.db.
#include <gtest/gtest.h>
#include <platform/log.h>

#include <string>
#include <vector>

#include "hub_fixture.h"
#include "screens/form_fields.h"
#include "screens/rite_entree.h"

namespace central::test {
namespace {

using screens::rite_entree::is_valid_email;
using screens::rite_entree::sign_up_refusal;

// Drives the account dialogue through the page as a person would: it types into fields found by
// placeholder, clicks buttons found by label, then checks the page, the app state and the
// database. The steps run name, e-mail, key and signing, so most page tests call the helpers in
// that order before testing their own point. Two pure functions, the e-mail rule and the refusal
// before the store, are also checked from tables without a page. Signing works in the background,
// so tests wait for the questionnaire before they read the resulting profile. The last part uses
// two tiny components to check that a key signal is emptied on unmount.
constexpr const char* kNameQuestion =
    "Bienvenue à toi dans ton nouveau Velmora ULV. Avant d'emménager, peux-tu me dire quel est "
    "ton nom ?";
constexpr const char* kEmailQuestion =
    "Pour pouvoir t'envoyer du courrier, peux-tu entrer ton adresse e-mail, s'il te plaît ?";
constexpr const char* kKeyQuestion =
    "Pour finir, peux-tu me donner une clé pour protéger l'entrée ?";
constexpr const char* kHint = "Format attendu : prenom@exemple.fr";
constexpr const char* kKey = "Abcdef12!";

// Name and e-mail typed, the key step on screen.
void reach_key_step(ui::TestHost& host, std::string_view name = "Zoé",
                    std::string_view email = "zoe@exemple.fr") {
  // A failed ASSERT leaves only this helper, not the test that called it, so later failures in the
  // caller may only be consequences of the first one reported here.
  ASSERT_TRUE(host.set_value(field(host, "Nom / pseudo"), name));
  ASSERT_TRUE(host.click(button(host, "Continuer")));
  ASSERT_TRUE(host.set_value(field(host, "Adresse e-mail"), email));
  ASSERT_TRUE(host.click(button(host, "Continuer")));
  // The key question proves that both clicks moved on; without it, a name or address refused by
  // the dialogue would show up later as a missing key field.
  ASSERT_TRUE(host.find_text(kKeyQuestion));
}

// The key goes in first because the confirmation field is on the page only while the key is strong
// enough. Call it from the key step, with a key that passes the rule.
void type_keys(ui::TestHost& host, std::string_view key, std::string_view confirmation) {
  ASSERT_TRUE(host.set_value(field(host, "Mot de passe"), key));
  ASSERT_TRUE(host.set_value(field(host, "Confirmer la clé"), confirmation));
}

// The skip button's label serves as the sign that the questionnaire has replaced the account
// steps. It reads the page once and does not wait, so callers poll it with wait_until after a
// signing.
bool questionnaire_shown(const ui::TestHost& host) {
  return static_cast<bool>(host.find_text("Passer toutes les questions et entrer directement"));
}

TEST(RiteEntree, NameStepNeedsLettersAndBackKeepsWhatWasTyped) {
  HubContext world;
  ui::TestHost host(app_shell(world));
  ASSERT_TRUE(host.find_text(kNameQuestion));
  EXPECT_TRUE(is_disabled(button(host, "Continuer")));
  // The host's click returns false on a disabled button, so this checks that the click is refused
  // and not merely that the button looks disabled.
  EXPECT_FALSE(host.click(button(host, "Continuer")));

  // Three spaces are text but no name: the button has to judge the trimmed value. type() adds to
  // what is there, which is why the next call makes "   Zoé " and not "Zoé ".
  host.type(field(host, "Nom / pseudo"), "   ");
  EXPECT_TRUE(is_disabled(button(host, "Continuer")));
  EXPECT_EQ(*button(host, "Continuer").attr("style"),
            "width: 100%; padding: 12px; border: none; border-radius: 4px; font-size: 14px; "
            "cursor: not-allowed; background: #2a3f5f; color: #5c6873; opacity: 0.5;");
  host.type(field(host, "Nom / pseudo"), "Zoé ");
  EXPECT_FALSE(is_disabled(button(host, "Continuer")));
  EXPECT_EQ(*button(host, "Continuer").attr("style"),
            "margin-top: 24px; padding: 10px 24px; background: #1a9fff; color: white; border: "
            "none; border-radius: 4px; cursor: pointer; font-size: 14px;");
  // Enter does nothing, even with "Continuer" enabled: only the buttons move between steps.
  host.press(field(host, "Nom / pseudo"), "Enter");
  ASSERT_TRUE(host.find_text(kNameQuestion));
  // The field keeps the raw text, outer spaces included. Trimming belongs to the signing, so a
  // person's typing is not rewritten under the cursor.
  EXPECT_EQ(field(host, "Nom / pseudo").value(), "   Zoé ");

  host.click(button(host, "Continuer"));
  ASSERT_TRUE(host.find_text(kEmailQuestion));
  // The step's field is a new one, with the focus.
  EXPECT_EQ(host.focused().attr("placeholder"), std::optional<std::string>("Adresse e-mail"));
  host.type(field(host, "Adresse e-mail"), "zoe@exemple.fr");
  // Asserted before the key press: with the button disabled, Enter staying on the step would prove
  // nothing.
  ASSERT_FALSE(is_disabled(button(host, "Continuer")));
  host.press(field(host, "Adresse e-mail"), "Enter");
  ASSERT_TRUE(host.find_text(kEmailQuestion));
  host.click(button(host, "← Retour"));
  // The name must survive a change of step although its field was taken off the page, so the text
  // has to live outside the field.
  EXPECT_EQ(field(host, "Nom / pseudo").value(), "   Zoé ");
  EXPECT_TRUE(host.dom_errors().empty());
}

TEST(RiteEntree, EmailRule) {
  struct Case {
    const char* text;  // already trimmed
    bool valid;
  };
  const Case cases[] = {
      {"a@b.c", true},   {"@bc.de", true},  {"a@b@c.d", true}, {"a.b@c.d", true},
      {"abc@de", false}, {"ab.cde", false}, {"a@.bc", false},  {"a@bc.", false},
      {"a@b.", false},   {"@b.c", false},   {"", false},       {"ab@c.d.", false},
      {"x.y@cd", false},  // the "." before the "@" does not count
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_valid_email(c.text), c.valid);
  }
}

TEST(RiteEntree, EmailStepHintAndContinue) {
  HubContext world;
  ui::TestHost host(app_shell(world));
  host.set_value(field(host, "Nom / pseudo"), "Zoé");
  host.click(button(host, "Continuer"));
  struct Case {
    const char* typed;
    // Separate from enabled because the two are not opposites: an untouched field shows no hint,
    // yet its button is disabled.
    bool hint;
    bool enabled;
  };
  const Case cases[] = {
      {"", false, false},
      {"   ", true, false},
      {"zoe", true, false},
      {"zoe@exemple", true, false},
      {"zoe@exemple.fr", false, true},
      {"  zoe@exemple.fr\t", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "[" << c.typed << "]");
    // set_value replaces the whole text, so one page serves every row and the order of the rows
    // does not matter.
    host.set_value(field(host, "Adresse e-mail"), c.typed);
    EXPECT_EQ(static_cast<bool>(host.find_text(kHint)), c.hint);
    EXPECT_EQ(!is_disabled(button(host, "Continuer")), c.enabled);
  }
  ui::TestNode hint_host = field(host, "Adresse e-mail");
  EXPECT_EQ(*hint_host.attr("type"), "email");
  // The last row left a valid address and so no hint; an invalid text brings it back before its
  // style is read.
  host.set_value(hint_host, "x");
  EXPECT_EQ(*host.find_text(kHint).attr("style"),
            "font-size: 11px; color: #ff6b00; margin-top: 4px;");
}

TEST(RiteEntree, KeyStepConfirmationAndSignButton) {
  HubContext world;
  ui::TestHost host(app_shell(world));
  reach_key_step(host);
  ui::TestNode key = field(host, "Mot de passe");
  EXPECT_EQ(*key.attr("type"), "password");

  // Strong but without a symbol: no confirmation, no signing.
  host.set_value(key, "Abcdef12");
  // The confirmation is absent from the page, not just disabled, until the key passes the strength
  // rule. "Abcdef12" has both cases and digits but no symbol; kKey adds the "!".
  EXPECT_FALSE(field(host, "Confirmer la clé"));
  EXPECT_TRUE(is_disabled(button(host, "🖋️ Signer")));

  host.set_value(key, kKey);
  ui::TestNode confirmation = field(host, "Confirmer la clé");
  ASSERT_TRUE(confirmation);
  EXPECT_EQ(*confirmation.attr("type"), "password");
  // An empty confirmation is neither a match nor a mismatch: no message is shown, yet signing
  // stays disabled.
  EXPECT_FALSE(host.find_text("Les deux clés ne correspondent pas."));
  EXPECT_FALSE(host.find_text("✓ Les clés correspondent"));
  EXPECT_TRUE(is_disabled(button(host, "🖋️ Signer")));

  host.set_value(confirmation, "Abcdef12");
  EXPECT_EQ(*host.find_text("Les deux clés ne correspondent pas.").attr("style"),
            "font-size: 11px; color: #c83737; margin-top: 4px;");
  EXPECT_TRUE(is_disabled(button(host, "🖋️ Signer")));

  host.set_value(confirmation, kKey);
  EXPECT_EQ(*host.find_text("✓ Les clés correspondent").attr("style"),
            "font-size: 11px; color: #5ba32b; margin-top: 4px;");
  EXPECT_FALSE(is_disabled(button(host, "🖋️ Signer")));
  // The style names margin-top twice. In CSS the later declaration wins, so the button sits 12px
  // down, and the order of the two parts matters.
  EXPECT_EQ(*button(host, "🖋️ Signer").attr("style"),
            "margin-top: 24px; padding: 10px 24px; background: #1a9fff; color: white; border: "
            "none; border-radius: 4px; cursor: pointer; font-size: 14px; margin-top: 12px;");
  // Enter in either key field signs nothing: a sign-up would disable the button at once.
  for (const char* placeholder : {"Mot de passe", "Confirmer la clé"}) {
    SCOPED_TRACE(placeholder);
    host.press(field(host, placeholder), "Enter");
    EXPECT_FALSE(is_disabled(button(host, "🖋️ Signer")));
    EXPECT_FALSE(questionnaire_shown(host));
  }
  EXPECT_FALSE(world.state().current_profile);

  // Edited after a match: no longer matching.
  host.set_value(key, "Abcdef12!x");
  // The comparison follows edits to either field. Here only the key changed, and the untouched
  // confirmation stops matching.
  EXPECT_TRUE(host.find_text("Les deux clés ne correspondent pas."));
  EXPECT_TRUE(is_disabled(button(host, "🖋️ Signer")));
  // Too weak: the confirmation leaves the page but keeps its text.
  host.set_value(key, "abc");
  EXPECT_FALSE(field(host, "Confirmer la clé"));
  host.set_value(key, kKey);
  // The field is a new one on the page, but its text was kept, so a strong key typed again matches
  // at once and re-enables the button.
  EXPECT_EQ(field(host, "Confirmer la clé").value(), kKey);
  EXPECT_FALSE(is_disabled(button(host, "🖋️ Signer")));

  // An accented letter is the symbol: seven ASCII characters and é make nine bytes.
  host.set_value(key, "Abcdef1é");
  host.set_value(field(host, "Confirmer la clé"), "Abcdef1é");
  // The symbol test accepts a character outside ASCII, so a key such as "Abcdef1é" can be signed
  // without punctuation.
  EXPECT_FALSE(is_disabled(button(host, "🖋️ Signer")));

  // Back keeps the key; the key never reaches an attribute or a text of the page.
  host.click(button(host, "← Retour"));
  host.click(button(host, "Continuer"));
  EXPECT_EQ(field(host, "Mot de passe").value(), "Abcdef1é");
  // "Abcdef1" is the common start of kKey and of the accented key, so one search covers both.
  // value() reads the field's live text, which is not part of the serialised page.
  EXPECT_EQ(host.html().find("Abcdef1"), std::string::npos);
  EXPECT_TRUE(host.dom_errors().empty());
}

TEST(RiteEntree, SignUpRefusalsBeforeTheStore) {
  struct Case {
    const char* email;
    const char* key;
    const char* confirmation;
    // Empty when nothing stands in the way and the sign-up may go on to the store.
    std::optional<std::string> text;
  };
  // The order of the checks shows in the first row: the address is missing and the keys differ,
  // and the address is reported. The "abcdef12!" row differs from kKey only in the case of one
  // letter, so the comparison must be exact.
  const Case cases[] = {
      {"", "a", "b", "L'adresse e-mail est requise."},
      {"", kKey, kKey, "L'adresse e-mail est requise."},
      {"a@b.c", kKey, "Abcdef12", "Les deux clés ne correspondent pas."},
      {"a@b.c", kKey, "abcdef12!", "Les deux clés ne correspondent pas."},
      {"a@b.c", kKey, kKey, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.email << " " << c.confirmation);
    EXPECT_EQ(sign_up_refusal(c.email, c.key, c.confirmation), c.text);
  }
}

TEST(RiteEntree, SignUpMakesTheProfileCurrentAndShowsTheQuestionnaire) {
  // Made before the page so that it hears everything logged during the sign-up; the loop at the
  // end searches those lines for the key.
  platform::log::Capture capture;
  HubContext world;
  ui::TestHost host(app_shell(world));
  reach_key_step(host, "  Zoé  ", "  zoe@exemple.fr ");
  type_keys(host, kKey, kKey);
  ASSERT_TRUE(host.click(button(host, "🖋️ Signer")));
  // The click only starts the creation. Reading the state before the questionnaire shows would
  // race with the background work.
  ASSERT_TRUE(host.wait_until([&] { return questionnaire_shown(host); }));

  const AppState& st = world.state();
  ASSERT_TRUE(st.current_profile);
  // The blanks typed around the address and the name are gone here, although the fields themselves
  // keep them.
  EXPECT_EQ(st.current_profile->email, "zoe@exemple.fr");
  EXPECT_EQ(st.current_profile->pseudonyme, "Zoé");
  EXPECT_TRUE(st.current_profile->is_admin);
  EXPECT_FALSE(st.first_run);
  EXPECT_TRUE(st.questionnaire_pending);

  // The store holds it, remembers it, and its first-run flag is cleared.
  auto stored = velmora::db::get_profile(world.db(), st.current_profile->id);
  // Two layers are checked: the outer one says whether the query worked, the inner one whether it
  // found a profile. Only then may **stored be read.
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(**stored, *st.current_profile);
  EXPECT_EQ(velmora::db::current_profile_id(world.db()).value(), st.current_profile->id);
  EXPECT_FALSE(velmora::db::is_virgin(world.db()).value());
  // Signing in with the trimmed address and the typed key shows that the stored credentials are
  // usable, not just that a row exists.
  auto signed_in = velmora::db::authenticate(world.db(), "zoe@exemple.fr", kKey);
  ASSERT_TRUE(signed_in && *signed_in);

  // The questionnaire's first category replaces the account steps in the same card.
  EXPECT_TRUE(host.find_text("Identité"));
  EXPECT_FALSE(field(host, "Mot de passe"));
  for (const auto& line : capture.lines()) {
    EXPECT_EQ(line.message.find(kKey), std::string::npos) << line.message;
  }
  EXPECT_TRUE(host.dom_errors().empty());
}

// The store refuses; nothing is left half written and the dialogue stays on the key step.
TEST(RiteEntree, StoreRefusalsShowTheirTextAndLeaveNothingBehind) {
  struct Case {
    const char* name;
    const char* setup;
    // Takes the obstacle away again, so the same page can be signed a second time.
    const char* undo;
    const char* text;
    // The duplicate case leaves one row, the one its own setup planted; the others must leave
    // none.
    int profiles;  // left in the store
  };
  const Case cases[] = {
      {"duplicate address",
       "INSERT INTO central_profiles (id, email, password_hash, created_at, updated_at) VALUES "
       "('x', 'zoe@exemple.fr', 'k', 't', 't')",
       "DELETE FROM central_profiles", "Auth DB: UNIQUE constraint failed: central_profiles.email",
       1},
      {"insert refused",
       "CREATE TRIGGER refuse BEFORE INSERT ON central_profiles BEGIN SELECT RAISE(ABORT, "
       "'disque plein'); END",
       "DROP TRIGGER refuse", "Auth DB: disque plein", 0},
      // The profile row is written, then the first-run flag fails: the whole creation rolls back.
      {"first-run flag refused",
       "CREATE TRIGGER refuse BEFORE INSERT ON ulv_meta BEGIN SELECT RAISE(ABORT, "
       "'drapeau bloqué'); END",
       "DROP TRIGGER refuse", "Auth DB: drapeau bloqué", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HubContext world;
    ui::TestHost host(app_shell(world));
    reach_key_step(host);
    type_keys(host, kKey, kKey);
    // Run only once the key step is ready, so the obstacle is met by the creation itself.
    world.raw().exec(c.setup);
    ASSERT_TRUE(host.click(button(host, "🖋️ Signer")));
    ASSERT_TRUE(host.wait_until([&] { return static_cast<bool>(host.find_text(c.text)); }));
    EXPECT_EQ(*host.find_text(c.text).attr("style"),
              "font-size: 12px; color: #c83737; margin-bottom: 8px;");
    EXPECT_TRUE(host.find_text(kKeyQuestion));
    // The refusal must give the button back, otherwise the person could not try again.
    EXPECT_FALSE(is_disabled(button(host, "🖋️ Signer")));

    EXPECT_TRUE(world.state().first_run);
    EXPECT_FALSE(world.state().current_profile);
    EXPECT_FALSE(world.state().questionnaire_pending);
    EXPECT_EQ(world.raw().value("SELECT count(*) FROM central_profiles"),
              std::to_string(c.profiles));
    // In the duplicate case this holds with a row in the table, so the first-run answer does not
    // come from counting profiles.
    EXPECT_TRUE(velmora::db::is_virgin(world.db()).value());
    EXPECT_FALSE(velmora::db::current_profile_id(world.db()).value());

    // The text stays while the person moves between the steps...
    host.click(button(host, "← Retour"));
    host.click(button(host, "Continuer"));
    host.set_value(field(host, "Mot de passe"), "Abcdef12?");
    host.set_value(field(host, "Confirmer la clé"), "Abcdef12?");
    // Neither changing step nor typing another key removes the text; only a new signing does.
    EXPECT_TRUE(host.find_text(c.text));
    // ...and goes at the next signing, which now succeeds.
    world.raw().exec(c.undo);
    host.click(button(host, "🖋️ Signer"));
    // Checked before the wait, so the old text has to go as the signing starts and not when it
    // succeeds.
    EXPECT_FALSE(host.find_text(c.text));
    ASSERT_TRUE(host.wait_until([&] { return questionnaire_shown(host); }));
    EXPECT_TRUE(world.state().questionnaire_pending);
    EXPECT_TRUE(host.dom_errors().empty());
  }
}

// Signing runs off the UI thread: the page still answers, and a second click cannot start a
// second creation. A plain connection holding the file's lock keeps the creation waiting.
TEST(RiteEntree, SignUpRunsOnceAndThePageAnswersMeanwhile) {
  HubContext world;
  ui::TestHost host(app_shell(world));
  reach_key_step(host);
  type_keys(host, kKey, kKey);
  auto lock = world.raw();
  // In SQLite an exclusive transaction keeps other connections from writing. The creation cannot
  // finish before the COMMIT below, which makes the checks in between independent of timing.
  lock.exec("BEGIN EXCLUSIVE");
  ASSERT_TRUE(host.click(button(host, "🖋️ Signer")));
  EXPECT_TRUE(is_disabled(button(host, "🖋️ Signer")));
  EXPECT_FALSE(host.click(button(host, "🖋️ Signer")));
  ASSERT_TRUE(host.click(button(host, "← Retour")));
  EXPECT_TRUE(host.find_text(kEmailQuestion));
  ASSERT_TRUE(host.click(button(host, "Continuer")));
  // The step was left and shown again, and the button is still disabled: the running signing is
  // remembered outside the step's own page.
  EXPECT_TRUE(is_disabled(button(host, "🖋️ Signer")));
  lock.exec("COMMIT");

  ASSERT_TRUE(host.wait_until([&] { return questionnaire_shown(host); }));
  // One row, from the first click alone. The count is read after the questionnaire appears, when
  // the creation is over.
  EXPECT_EQ(world.raw().value("SELECT count(*) FROM central_profiles"), "1");
}

// The guard a screen keeps with use_hook empties its key signals when the screen goes.
struct HolderProps {
  ui::Signal<std::string> key;
  bool operator==(const HolderProps&) const = default;
};
ui::Element KeyHolder(ui::Scope& cx, const HolderProps& props) {
  // The hook keeps the guard for as long as the component is mounted, so its end coincides with
  // the unmount. A plain local would be destroyed at the end of the render and empty the key while
  // the screen is still up.
  cx.use_hook([&] { return screens::form::ClearOnUnmount({props.key}); });
  return ui::p({}, {"tenu"});
}
struct ParentProps {
  ui::Signal<std::string> key;
  ui::Signal<bool> shown;
  bool operator==(const ParentProps&) const = default;
};
ui::Element Parent(ui::Scope&, const ParentProps& props) {
  // read() subscribes this component to the signal, so setting shown to false renders it again
  // without KeyHolder, which unmounts the holder.
  return props.shown.read() ? ui::component(KeyHolder, HolderProps{props.key}) : ui::none();
}

TEST(RiteEntree, KeysAreEmptiedWhenTheirScreenLeaves) {
  // The test owns the signal, so it can still look at the key after the screen that used it has
  // gone.
  ui::Signal<std::string> key{std::string(kKey)};
  ui::Signal<bool> shown(true);
  ui::TestHost host(ui::component(Parent, ParentProps{key, shown}));
  ASSERT_TRUE(host.find_text("tenu"));
  host.run_until_idle();
  // Still full after the page has settled: the guard must act on unmount, not on mount or after a
  // render.
  EXPECT_EQ(key.peek(), kKey);
  shown.set(false);
  host.run_until_idle();
  EXPECT_FALSE(host.find_text("tenu"));
  EXPECT_EQ(key.peek(), "");
}

}  // namespace
}  // namespace central::test
