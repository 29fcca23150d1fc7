// The profile window over a stand-in main layout, with a real central.db for the reset.
#include <gtest/gtest.h>
#include <platform/log.h>

#include <string>

#include "hub_fixture.h"
#include "screens/profile_window.h"

namespace central::test {
namespace {

// The seeded profiles are created with this key; no test in this file types it into a field.
constexpr const char* kKey = "Abcdef12!";

// Signed in as `profile` with the window open, as after the header's profile button.
void open_window(HubContext& world, const velmora::Profile& profile) {
  // The whole signed-in state is set in one update. The tests that use this helper call it before
  // they build their host, so the first drawing already has the window open.
  world.context().app_state.update([&](AppState& s) {
    s.first_run = false;
    s.current_profile = profile;
    s.profile_window_open = true;
  });
}

// The value after a row's label.
std::string row_value(const ui::TestHost& host, std::string_view label) {
  // The label and its value must be the two children of one parent. The two markers keep a missing
  // label apart from a row whose shape has changed, and spare the test an index past the end.
  ui::TestNode l = host.find_text(label);
  if (!l) return "<no row>";
  std::vector<ui::TestNode> parts = l.parent().children();
  return parts.size() == 2 ? parts[1].text() : "<bad row>";
}

TEST(ProfileWindow, Rows) {
  struct Case {
    std::optional<std::string> pseudonyme;
    bool admin;
    const char* shown_name;
    const char* role;
  };
  // A missing pseudonym and an empty one both fall back to the e-mail. The third name holds
  // markup, which must be shown letter for letter: had it been inserted as HTML, the search for
  // "b" elements below would find one.
  const Case cases[] = {
      {std::nullopt, false, "zoe@exemple.fr", "Utilisateur"},
      {"", true, "zoe@exemple.fr", "Admin (VelmoraAdmin)"},
      {"<b>Zoé</b>", false, "<b>Zoé</b>", "Utilisateur"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown_name);
    HubContext world;
    velmora::Profile p;
    p.id = "0b7c4c2e-1111-4222-8333-444455556666";
    p.email = "zoe@exemple.fr";
    p.pseudonyme = c.pseudonyme;
    p.is_admin = c.admin;
    open_window(world, p);
    ui::TestHost host(app_shell(world));
    EXPECT_TRUE(host.find_role("heading", "Profil"));
    EXPECT_EQ(row_value(host, "Pseudo :"), c.shown_name);
    EXPECT_EQ(row_value(host, "E-mail :"), "zoe@exemple.fr");
    EXPECT_EQ(row_value(host, "Rôle :"), c.role);
    EXPECT_TRUE(host.find_text("ID : 0b7c4c2e-1111-4222-8333-444455556666"));
    EXPECT_TRUE(host.select_all("b").empty());  // profile texts stay text
    EXPECT_EQ(*host.find_text("Pseudo :").attr("style"), "color: #66c0f4; margin-right: 8px;");
  }
}

TEST(ProfileWindow, ClicksInsideKeepItOpenAndOutsideOrFermerClose) {
  HubContext world;
  velmora::Profile p;
  p.id = "id";
  p.email = "zoe@exemple.fr";
  open_window(world, p);
  ui::TestHost host(app_shell(world));

  // Looked up once and used twice: its exact style is checked before any click, then it is the
  // last node clicked in the loop, after which the theme must be Sombre.
  ui::TestNode theme = button(host, "Sombre");
  ASSERT_TRUE(theme);
  EXPECT_EQ(*theme.attr("style"),
            "padding: 6px 12px; border-radius: 4px; border: 1px solid #1a9fff; font-size: 12px; "
            "cursor: pointer; transition: all 0.2s; background: #1a9fff; color: #ffffff;");
  // The heading, a label, a value, the theme caption and the theme button, all in the card.
  const std::vector<ui::TestNode> inside = {
      host.find_role("heading", "Profil"), host.find_text("Pseudo :"),
      host.find_text("E-mail :").parent().children().back(), host.find_text("Thème"), theme};
  // A click on the surrounding overlay closes the window, so a click in the card must not count as
  // one on the overlay. Checking after each click lets the trace name the node that let it
  // through.
  for (const ui::TestNode& node : inside) {
    SCOPED_TRACE(node.text());
    ASSERT_TRUE(host.click(node));
    EXPECT_TRUE(world.state().profile_window_open);
    EXPECT_TRUE(host.find_role("heading", "Profil"));
  }
  EXPECT_EQ(world.state().theme, Theme::Sombre);

  // The dark area around the card.
  ui::TestNode overlay = host.find_role("heading", "Profil").parent().parent();
  // The overlay is reached by position: the heading's parent is the card, and the card's parent
  // the overlay. One more wrapper around the heading would make this click land in the card and
  // leave the window open.
  ASSERT_TRUE(host.click(overlay));
  EXPECT_FALSE(world.state().profile_window_open);
  EXPECT_FALSE(host.find_role("heading", "Profil"));
  EXPECT_TRUE(host.find_text(kMainLayoutText));

  // The window is reopened through the state, not by a click, so the pending redraw has to run
  // before the button can be looked up.
  world.context().app_state.update([](AppState& s) { s.profile_window_open = true; });
  host.run_until_idle();
  ASSERT_TRUE(host.click(button(host, "Fermer")));
  EXPECT_FALSE(world.state().profile_window_open);
  // Closing the window clears its flag and leaves the session alone: the same profile is still
  // signed in.
  EXPECT_EQ(world.state().current_profile, p);

  // Opened, the card has the focus: Escape closes the window at once, other keys do not.
  world.context().app_state.update([](AppState& s) { s.profile_window_open = true; });
  host.run_until_idle();
  // The card is taken from the focus instead of being searched for, which proves that opening
  // moved the focus there. A tabindex of -1 lets code focus the element while keeping it out of
  // the Tab order.
  ui::TestNode card = host.focused();
  ASSERT_TRUE(card);
  EXPECT_EQ(card.attr("role"), "dialog");
  EXPECT_EQ(card.attr("tabindex"), "-1");
  ASSERT_TRUE(host.press(card, "Enter"));
  EXPECT_TRUE(world.state().profile_window_open);
  // Escape is pressed on a button within the card, not on the card itself, so the key has to work
  // from the controls inside as well.
  ASSERT_TRUE(host.press(button(host, "Sombre"), "Escape"));
  EXPECT_FALSE(world.state().profile_window_open);
  EXPECT_FALSE(host.find_role("dialog"));
  EXPECT_TRUE(host.dom_errors().empty());
}

TEST(ProfileWindow, NothingVisibleWithoutAProfile) {
  HubContext world;
  world.context().app_state.update([](AppState& s) {
    s.first_run = false;
    s.profile_window_open = true;
  });
  // Hosted without the application shell, so that the page's HTML is exactly what the component
  // draws. With no profile that is one hidden div, and the open flag stays as it was.
  ui::TestHost host(hosted(world.context(), [] { return ui::component(screens::ProfileWindow); }));
  EXPECT_EQ(host.html(), "<div style=\"display: none;\"></div>");
  EXPECT_TRUE(world.state().profile_window_open);
}

// The reset is asked first, inside the window; only "Effacer" runs it. Escape (the focus is on
// "Annuler" as the question appears) and "Annuler" go back with the store untouched.
TEST(ProfileWindow, TheResetIsAskedFirst) {
  velmora::Profile profile;
  // The callback fills the profile while the world is being built, so the variable has to be
  // declared first and read only afterwards.
  HubContext world(
      [&](const velmora::AuthDb& db) { profile = add_profile(db, "zoe@exemple.fr", kKey, "Zoé"); });
  open_window(world, profile);
  ui::TestHost host(app_shell(world));
  // What going back must restore: the question gone, both ordinary buttons back, the window open
  // and the profile still signed in. The row is counted in the database itself, so a reset that
  // touched only the store would show too.
  const auto back_without_reset = [&](const char* how) {
    SCOPED_TRACE(how);
    EXPECT_FALSE(host.find_text("Effacer tous les profils et revenir à l'accueil ?"));
    EXPECT_TRUE(button(host, "Réinitialiser le ULV (tests)"));
    EXPECT_TRUE(button(host, "Fermer"));
    EXPECT_TRUE(world.state().profile_window_open);
    EXPECT_EQ(world.state().current_profile, profile);
    EXPECT_EQ(world.raw().value("SELECT count(*) FROM central_profiles"), "1");
  };

  // Both ways back run on the same host, so the second round also shows that the question can be
  // asked again after a refusal.
  for (const char* how : {"Escape", "Annuler"}) {
    ASSERT_TRUE(host.click(button(host, "Réinitialiser le ULV (tests)")));
    ASSERT_TRUE(host.find_text("Effacer tous les profils et revenir à l'accueil ?"));
    // The question takes the place of the ordinary buttons, so the window cannot be closed with
    // "Fermer" while an answer is awaited.
    EXPECT_FALSE(button(host, "Réinitialiser le ULV (tests)"));
    EXPECT_FALSE(button(host, "Fermer"));
    const ui::TestNode erase = button(host, "Effacer");
    ASSERT_TRUE(erase);
    EXPECT_NE(erase.attr("style")->find("background: #c83737;"), std::string::npos);
    const ui::TestNode cancel = host.focused();
    ASSERT_TRUE(cancel);
    EXPECT_EQ(cancel.text(), "Annuler");
    EXPECT_EQ(world.raw().value("SELECT count(*) FROM central_profiles"), "1");
    // Escape closes the whole window when no question is up. Here it must go back one level only,
    // which the check of the open flag in back_without_reset confirms.
    if (std::string_view(how) == "Escape") {
      ASSERT_TRUE(host.press(cancel, "Escape"));
    } else {
      ASSERT_TRUE(host.click(cancel));
    }
    back_without_reset(how);
  }
  // Other keys leave the question up; clicks inside it do not close the window.
  ASSERT_TRUE(host.click(button(host, "Réinitialiser le ULV (tests)")));
  host.press(host.focused(), "a");
  ASSERT_TRUE(host.click(host.find_text("Effacer tous les profils et revenir à l'accueil ?")));
  EXPECT_TRUE(host.find_text("Effacer tous les profils et revenir à l'accueil ?"));
  EXPECT_TRUE(world.state().profile_window_open);
  ASSERT_TRUE(host.click(button(host, "Effacer")));
  EXPECT_EQ(world.raw().value("SELECT count(*) FROM central_profiles"), "0");
  EXPECT_TRUE(field(host, "Nom / pseudo"));
  EXPECT_TRUE(host.dom_errors().empty());
}

TEST(ProfileWindow, ResetEmptiesTheStoreAndReturnsToOnboarding) {
  velmora::Profile profile;
  // Two profiles and a current id are stored, so that a reset that erased just the signed-in
  // profile, or left the current id behind, would fail the checks below.
  HubContext world([&](const velmora::AuthDb& db) {
    profile = add_profile(db, "zoe@exemple.fr", kKey, "Zoé");
    (void)add_profile(db, "anne@exemple.fr", kKey);
    (void)velmora::db::set_current_profile_id(db, profile.id);
  });
  open_window(world, profile);
  ServiceSummary notes;
  notes.id = "notes";
  notes.name = "Notes";
  // Gives the reset something it must leave alone: afterwards two tabs are still expected, with
  // this one active at index 1.
  world.context().app_state.update([&](AppState& s) { state::open_tab(s, notes); });
  ui::TestHost host(app_shell(world));

  ASSERT_TRUE(host.click(button(host, "Réinitialiser le ULV (tests)")));
  ASSERT_TRUE(host.click(button(host, "Effacer")));
  EXPECT_EQ(world.raw().value("SELECT count(*) FROM central_profiles"), "0");
  EXPECT_TRUE(velmora::db::is_virgin(world.db()).value());
  EXPECT_FALSE(velmora::db::current_profile_id(world.db()).value());
  const AppState& st = world.state();
  EXPECT_FALSE(st.current_profile);
  EXPECT_TRUE(st.first_run);
  EXPECT_FALSE(st.profile_window_open);
  EXPECT_EQ(st.tabs.size(), 2u);
  EXPECT_EQ(st.active_tab, 1u);
  // The address outlives the erased profile, but only in the state; the store itself must count as
  // virgin.
  EXPECT_EQ(st.remembered_email, "zoe@exemple.fr");
  // The onboarding dialogue from its first step.
  EXPECT_TRUE(field(host, "Nom / pseudo"));
  EXPECT_EQ(field(host, "Nom / pseudo").value(), "");
  EXPECT_TRUE(host.dom_errors().empty());
}

TEST(ProfileWindow, AFailedResetIsLoggedAndChangesNothing) {
  velmora::Profile profile;
  HubContext world(
      [&](const velmora::AuthDb& db) { profile = add_profile(db, "zoe@exemple.fr", kKey, "Zoé"); });
  open_window(world, profile);
  // The trigger runs once per row to be deleted, so it needs the seeded profile to fire. It makes
  // SQLite itself refuse the deletion, and its message comes back at the end of the logged error.
  world.raw().exec(
      "CREATE TRIGGER refuse BEFORE DELETE ON central_profiles BEGIN SELECT RAISE(ABORT, "
      "'verrou'); END");
  ui::TestHost host(app_shell(world));
  platform::log::Capture capture;
  ASSERT_TRUE(host.click(button(host, "Réinitialiser le ULV (tests)")));
  ASSERT_TRUE(host.click(button(host, "Effacer")));

  // The state must follow the store: since the deletion failed, the window stays open, the profile
  // signed in and onboarding closed.
  EXPECT_TRUE(world.state().profile_window_open);
  EXPECT_EQ(world.state().current_profile, profile);
  EXPECT_FALSE(world.state().first_run);
  EXPECT_TRUE(host.find_role("heading", "Profil"));
  EXPECT_TRUE(logged(capture, platform::log::Level::Error,
                     "velmora_central::screens::profile_window",
                     "reset_ulv_to_virgin: Auth DB: verrou"));
}

}  // namespace
}  // namespace central::test
