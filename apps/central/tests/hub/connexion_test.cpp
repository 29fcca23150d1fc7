// The sign-in screen over a real central.db: the plain form, the remembered-profile card, the
// three outcomes of a sign-in and the greeting.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "components/header.h"
#include "hub_fixture.h"
#include "screens/connexion.h"

namespace central::test {
namespace {

using namespace std::chrono_literals;
using screens::connexion::CONNEXION_GREETINGS;

constexpr const char* kKey = "Abcdef12!";
constexpr const char* kPlainPrompt = "Bienvenue, habitant. Identifie-toi pour entrer.";
constexpr const char* kKeyPrompt = "Bienvenue à toi. Peux-tu entrer la clé ici, s'il te plaît ?";
constexpr const char* kWrong = "Clé incorrecte ou compte inconnu.";

// A store with one profile, created outside this run: first run over, nothing remembered
// unless `remember`.
HubContext world_with_profile(bool remember, std::optional<std::string> pseudonyme = "Zoé") {
  return HubContext([&](const velmora::AuthDb& db) {
    velmora::Profile p = add_profile(db, "zoe@exemple.fr", kKey, pseudonyme);
    if (remember) (void)velmora::db::set_current_profile_id(db, p.id);
  });
}

// The greeting line on the card, if one of the three is shown.
std::string greeting(const ui::TestHost& host) {
  for (std::string_view g : CONNEXION_GREETINGS) {
    if (host.find_text(g)) return std::string(g);
  }
  return {};
}

TEST(Connexion, WithoutARememberedProfileOnlyTheFormShows) {
  HubContext world = world_with_profile(false);
  ui::TestHost host(app_shell(world));
  EXPECT_TRUE(host.find_text(kPlainPrompt));
  ui::TestNode email = field(host, "Adresse e-mail");
  ASSERT_TRUE(email);
  EXPECT_EQ(*email.attr("type"), "email");
  EXPECT_EQ(email.value(), "");
  EXPECT_EQ(*field(host, "Mot de passe").attr("type"), "password");
  EXPECT_FALSE(host.find_text("changer"));
  EXPECT_FALSE(host.find_text("🌸"));
  EXPECT_EQ(greeting(host), "");
  // The screen the first page opens on focuses its first field.
  EXPECT_TRUE(email.attr("autofocus"));
  ASSERT_TRUE(host.focused());
  EXPECT_EQ(host.focused().id(), email.id());

  // A key only edits its field: Enter signs nothing in, even with the right address and key (a
  // sign-in would disable "Entrer" at once).
  host.type(email, "zoe@exemple.fr");
  host.type(field(host, "Mot de passe"), kKey);
  for (const char* placeholder : {"Adresse e-mail", "Mot de passe"}) {
    SCOPED_TRACE(placeholder);
    host.press(field(host, placeholder), "Enter");
    EXPECT_FALSE(is_disabled(button(host, "🚪 Entrer")));
  }
  EXPECT_EQ(field(host, "Mot de passe").value(), kKey);
  EXPECT_FALSE(world.state().current_profile);
  ASSERT_TRUE(host.click(button(host, "🚪 Entrer")));
  ASSERT_TRUE(host.wait_until([&] { return static_cast<bool>(host.find_text(kMainLayoutText)); }));
}

TEST(Connexion, SignInOutcomes) {
  struct Case {
    const char* name;
    const char* email;
    const char* key;
    const char* setup;  // SQL run before the click, or null
    const char* error;  // shown, or null for a sign-in
  };
  const Case cases[] = {
      {"blank address", "   ", kKey, nullptr, "Indique ton adresse e-mail."},
      {"unknown address", "anne@exemple.fr", kKey, nullptr, kWrong},
      {"wrong key", "zoe@exemple.fr", "Abcdef12?", nullptr, kWrong},
      {"empty key", "zoe@exemple.fr", "", nullptr, kWrong},
      {"key with a trailing space", "zoe@exemple.fr", "Abcdef12! ", nullptr, kWrong},
      {"store failure", "zoe@exemple.fr", kKey, "ALTER TABLE central_profiles RENAME TO disparue",
       "Auth DB: no such table: central_profiles"},
      {"address with spaces", "  zoe@exemple.fr \t", kKey, nullptr, nullptr},
      // Remembering fails: signed in all the same.
      {"remembering refused", "zoe@exemple.fr", kKey,
       "CREATE TRIGGER refuse BEFORE INSERT ON ulv_meta BEGIN SELECT RAISE(ABORT, 'non'); END",
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HubContext world = world_with_profile(false);
    ui::TestHost host(app_shell(world));
    if (c.setup) world.raw().exec(c.setup);
    host.set_value(field(host, "Adresse e-mail"), c.email);
    host.set_value(field(host, "Mot de passe"), c.key);
    ASSERT_TRUE(host.click(button(host, "🚪 Entrer")));
    if (c.error) {
      ASSERT_TRUE(host.wait_until([&] { return static_cast<bool>(host.find_text(c.error)); }));
      EXPECT_EQ(*host.find_text(c.error).attr("style"),
                "font-size: 12px; color: #c83737; margin-bottom: 8px;");
      EXPECT_FALSE(world.state().current_profile);
      // A second identical failure shows the text once.
      ASSERT_TRUE(host.wait_until([&] { return !is_disabled(button(host, "🚪 Entrer")); }));
      host.click(button(host, "🚪 Entrer"));
      ASSERT_TRUE(host.wait_until([&] { return !is_disabled(button(host, "🚪 Entrer")); }));
      EXPECT_EQ(host.find_all_text(c.error).size(), 1u);
    } else {
      ASSERT_TRUE(
          host.wait_until([&] { return static_cast<bool>(host.find_text(kMainLayoutText)); }));
      ASSERT_TRUE(world.state().current_profile);
      auto expected = velmora::db::authenticate(world.db(), "zoe@exemple.fr", kKey);
      ASSERT_TRUE(expected && *expected);
      EXPECT_EQ(*world.state().current_profile, **expected);
      EXPECT_EQ(world.state().remembered_email, "");
      auto remembered = velmora::db::current_profile_id(world.db());
      ASSERT_TRUE(remembered);
      if (c.setup) {
        EXPECT_FALSE(*remembered);
      } else {
        EXPECT_EQ(*remembered, (*expected)->id);
      }
    }
    EXPECT_TRUE(host.dom_errors().empty());
  }
}

TEST(Connexion, RememberedProfileCardAndForm) {
  HubContext world = world_with_profile(true);
  ui::TestHost host(app_shell(world));
  EXPECT_TRUE(host.find_text("🌸"));
  EXPECT_TRUE(host.find_text("— Tuvi"));
  EXPECT_TRUE(host.find_text("Zoé"));
  EXPECT_TRUE(host.find_text("Z"));
  EXPECT_TRUE(host.find_text("zoe@exemple.fr"));
  const std::string first = greeting(host);
  ASSERT_NE(first, "");
  EXPECT_FALSE(field(host, "Mot de passe"));
  // No field on the card: its first control has the focus.
  ASSERT_TRUE(host.focused());
  EXPECT_EQ(host.focused().id(), button(host, "Continuer").id());

  // "Continuer": the key prompt, the address as a chip; the chip brings the card back.
  ASSERT_TRUE(host.click(button(host, "Continuer")));
  EXPECT_TRUE(host.find_text(kKeyPrompt));
  EXPECT_FALSE(field(host, "Adresse e-mail"));
  EXPECT_EQ(host.focused().id(), field(host, "Mot de passe").id());
  host.set_value(field(host, "Mot de passe"), "faux");
  ASSERT_TRUE(host.click(host.find_text("changer")));
  EXPECT_TRUE(host.find_text("🌸"));
  ASSERT_TRUE(host.click(button(host, "Continuer")));
  EXPECT_EQ(field(host, "Mot de passe").value(), "faux");
  ASSERT_TRUE(host.click(host.find_text("zoe@exemple.fr")));  // anywhere on the chip
  EXPECT_TRUE(host.find_text("🌸"));

  // The greeting was drawn once for this screen.
  for (int i = 0; i < 5; ++i) {
    host.click(button(host, "Continuer"));
    host.click(host.find_text("changer"));
    EXPECT_EQ(greeting(host), first);
  }

  // Another account: an empty address field that stays a field while typing.
  ASSERT_TRUE(host.click(button(host, "Utiliser un autre compte")));
  EXPECT_TRUE(host.find_text(kKeyPrompt));
  ui::TestNode email = field(host, "Adresse e-mail");
  ASSERT_TRUE(email);
  EXPECT_EQ(email.value(), "");
  host.type(email, "zoe@exemple.fr");
  EXPECT_EQ(field(host, "Adresse e-mail").id(), email.id());
  host.set_value(field(host, "Mot de passe"), kKey);
  host.click(button(host, "🚪 Entrer"));
  ASSERT_TRUE(host.wait_until([&] { return static_cast<bool>(host.find_text(kMainLayoutText)); }));
  EXPECT_TRUE(host.dom_errors().empty());
}

TEST(Connexion, NameAndInitial) {
  struct Case {
    const char* email;
    const char* pseudonyme;
    const char* name;
    const char* initial;
  };
  const Case cases[] = {
      {"zed@exemple.fr", "", "zed", "Z"}, {"@exemple.fr", "", "", "?"},
      {"a@b.c", "ßeta", "ßeta", "S"},     {"sans-arobase", "", "sans-arobase", "S"},
      {"élise@x.fr", "", "élise", "É"},   {"a@b.c", "Zoé", "Zoé", "Z"},
      {"a@b@c.d", "", "a", "A"},          {"1@b.c", "", "1", "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.email);
    const std::string name = screens::connexion::display_name(c.email, c.pseudonyme);
    EXPECT_EQ(name, c.name);
    EXPECT_EQ(components::header::avatar_initial(name), c.initial);
  }
}

TEST(Connexion, RememberedProfileWithoutPseudonymShowsTheAddressPart) {
  HubContext world = world_with_profile(true, std::nullopt);
  ui::TestHost host(app_shell(world));
  EXPECT_EQ(world.state().remembered_pseudonyme, "");
  EXPECT_TRUE(host.find_text("zoe"));
  EXPECT_TRUE(host.find_text("Z"));
}

TEST(Connexion, GreetingIndexFromTheClock) {
  using Clock = std::chrono::system_clock;
  const Clock::time_point epoch{};
  struct Case {
    Clock::duration since;
    std::size_t index;
  };
  const Case cases[] = {{0ns, 0},  {1ns, 1}, {2ns, 2},          {3ns, 0},
                        {-1ns, 0}, {-5s, 0}, {1000000001ns, 2}, {24h, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.since.count());
    EXPECT_EQ(screens::connexion::greeting_index_at(epoch + c.since), c.index);
  }
}

// Checking the key runs off the UI thread: the page still answers, and a second click cannot
// start a second check. A plain connection holding the file's lock keeps the check waiting.
TEST(Connexion, SignInRunsOnceAndThePageAnswersMeanwhile) {
  HubContext world = world_with_profile(true);
  ui::TestHost host(app_shell(world));
  host.click(button(host, "Continuer"));
  host.set_value(field(host, "Mot de passe"), kKey);
  auto lock = world.raw();
  lock.exec("BEGIN EXCLUSIVE");
  ASSERT_TRUE(host.click(button(host, "🚪 Entrer")));
  EXPECT_TRUE(is_disabled(button(host, "🚪 Entrer")));
  EXPECT_FALSE(host.click(button(host, "🚪 Entrer")));
  ASSERT_TRUE(host.click(host.find_text("changer")));
  EXPECT_TRUE(host.find_text("🌸"));
  ASSERT_TRUE(host.click(button(host, "Continuer")));
  lock.exec("COMMIT");
  ASSERT_TRUE(host.wait_until([&] { return static_cast<bool>(host.find_text(kMainLayoutText)); }));
}

}  // namespace
}  // namespace central::test
