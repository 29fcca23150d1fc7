// The header: section buttons and what they do to the tabs, the search box, the profile button
// with its label and initial, and the buttons that do nothing.
#include "components/header.h"

#include "hub_fixture.h"

namespace central::test {
namespace {

using components::Header;

// Keeps the ids in tab order, so comparing the result checks each tab's position as well as its
// presence.
std::vector<std::string> tab_ids(const AppState& s) {
  std::vector<std::string> ids;
  for (const auto& t : s.tabs) ids.push_back(t.id);
  return ids;
}

// Fills in only the id and the name; the other fields keep their defaults. The name differs from
// the id, so a mix-up of the two would show in the tab ids.
ServiceSummary service(std::string id) {
  ServiceSummary s;
  s.id = id;
  s.name = "Name of " + id;
  return s;
}

// Each case gets a fresh hub: `before` prepares the tabs, the clicks run in order on one rendered
// header, and only the final state is compared.
TEST(Header, SectionButtons) {
  struct Case {
    const char* name;
    std::function<void(AppState&)> before;
    std::vector<const char*> clicks;
    HeaderSection section;
    std::vector<std::string> tabs;
    // Zero-based index into `tabs`; the home tab sits at 0.
    std::size_t active;
  };
  // The second case traced: opening lumaro gives home, lumaro; SERVICES appends market at index 2,
  // SALON moves the focus to 0, and the last SERVICES returns to 2 without adding a second market
  // tab.
  const Case cases[] = {
      {"SERVICES appends one market tab and focuses it",
       [](AppState&) {},
       {"SERVICES"},
       HeaderSection::Services,
       {"home", "market"},
       1},
      {"a second SERVICES only focuses it",
       [](AppState& s) { state::open_tab(s, service("lumaro")); },
       {"SERVICES", "SALON", "SERVICES"},
       HeaderSection::Services,
       {"home", "lumaro", "market"},
       2},
      {"SERVICES focuses a market tab opened from a card, whatever its title",
       [](AppState& s) {
         // These steps leave home, a, market, b, with b focused at index 3. The click has to find
         // the market at index 2, neither the last tab nor one recognisable by its title.
         state::open_tab(s, service("a"));
         state::open_tab(s, market_entry());
         s.tabs.back().title = "Autre titre";
         state::open_tab(s, service("b"));
       },
       {"SERVICES"},
       HeaderSection::Services,
       {"home", "a", "market", "b"},
       2},
      {"LATTIS and MES AMIS leave the tabs alone",
       [](AppState& s) { state::open_tab(s, service("a")); },
       {"LATTIS", "MES AMIS"},
       HeaderSection::MesAmis,
       {"home", "a"},
       1},
      {"SALON, even when active, focuses the home tab",
       [](AppState& s) { state::open_tab(s, service("a")); },
       {"SALON"},
       HeaderSection::Salon,
       {"home", "a"},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HubContext hub;
    hub.app_state().update(c.before);
    // The host is built after the state is prepared, so the first render already shows the case's
    // tabs.
    ui::TestHost host(hosted(hub.context(), [] { return ui::component(Header); }));
    for (const char* label : c.clicks) {
      ASSERT_TRUE(host.click(host.find_role("button", label))) << label;
    }
    const AppState& s = hub.app_state().peek();
    EXPECT_EQ(s.section, c.section);
    EXPECT_EQ(tab_ids(s), c.tabs);
    EXPECT_EQ(s.active_tab, c.active);
    // `tab_ids` reads only `id`; the focused tab's separate `service_id` is checked here.
    if (s.section == HeaderSection::Services) {
      EXPECT_EQ(s.tabs[s.active_tab].service_id, "market");
    }
  }
}

TEST(Header, TheActiveSectionIsHighlighted) {
  HubContext hub;
  ui::TestHost host(hosted(hub.context(), [] { return ui::component(Header); }));
  host.click(host.find_role("button", "LATTIS"));
  // The child selector keeps to the section buttons, leaving out the bell and the profile button.
  const std::vector<ui::TestNode> nav = host.select_all("header nav > button");
  ASSERT_EQ(texts(host, "header nav > button"),
            (std::vector<std::string>{"SALON", "SERVICES", "LATTIS", "MES AMIS"}));
  for (const auto& button : nav) {
    SCOPED_TRACE(button.text());
    const bool active = button.text() == "LATTIS";
    // The whole style string is compared, so even a reordered property fails. Background, text
    // colour and bottom border are the three parts that depend on the active section.
    EXPECT_EQ(
        *button.attr("style"),
        std::string("padding: 8px 16px; background: ") + (active ? "#171a21" : "transparent") +
            "; color: " + (active ? "#ffffff" : "#c6d4df") +
            "; border: none; border-bottom: 2px solid " + (active ? "#1a9fff" : "transparent") +
            "; cursor: pointer; font-size: 13px; font-weight: 500; text-transform: "
            "uppercase; letter-spacing: 0.5px; transition: all 0.2s;");
    EXPECT_TRUE(button.listens("mouseenter"));
  }
}

TEST(Header, ProfileLabelAndInitial) {
  struct Case {
    const char* name;
    // Empty when nobody is signed in, which differs from a profile whose pseudonym is absent or
    // empty.
    std::optional<velmora::Profile> profile;
    const char* label;
    const char* initial;
  };
  const Case cases[] = {
      {"no profile", std::nullopt, "Profil", "P"},
      {"pseudonym", profile("zoe@example.org", "zoé"), "zoé", "Z"},
      {"absent pseudonym gives the e-mail", profile("élise@example.org", std::nullopt),
       "élise@example.org", "É"},
      {"empty pseudonym gives the e-mail", profile("bob@example.org", ""), "bob@example.org", "B"},
      {"sharp s upper-cases to two letters; the first is kept", profile("x@y.z", "ßeta"), "ßeta",
       "S"},
      {"no upper case: the character itself", profile("x@y.z", "🌸fleur"), "🌸fleur", "🌸"},
      {"an empty label", profile("", std::nullopt), "", "?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HubContext hub;
    hub.app_state().update([&](AppState& s) { s.current_profile = c.profile; });
    ui::TestHost host(hosted(hub.context(), [] { return ui::component(Header); }));
    // The profile button is the header's last button: avatar, label, arrow.
    const std::vector<ui::TestNode> buttons = host.select_all("header button");
    // Stops the test here, since `back()` on an empty vector is undefined; the size check below
    // guards the indexing in the same way.
    ASSERT_FALSE(buttons.empty());
    const auto parts = buttons.back().children();
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[0].text(), c.initial);
    EXPECT_EQ(parts[1].text(), c.label);
    EXPECT_EQ(parts[2].text(), "▼");
    // The initial sits on bg_raised: it must not fall back to a button's default black.
    EXPECT_NE(buttons.back().attr("style").value_or("").find("color: #c6d4df;"), std::string::npos);
  }
}

TEST(Header, SearchProfileAndBell) {
  HubContext hub;
  ui::TestHost host(hosted(hub.context(), [] { return ui::component(Header); }));
  ui::TestNode search = host.find_role("textbox", "Rechercher dans le magasin");
  ASSERT_TRUE(search);
  // The surrounding spaces must survive in both the state and the field: the search text is stored
  // untrimmed.
  host.type(search, "  Zo ");
  EXPECT_EQ(hub.app_state().peek().search, "  Zo ");
  EXPECT_EQ(search.value(), "  Zo ");

  // A copy, not a reference, so the later comparisons are against the state as it was before the
  // clicks.
  const AppState before = hub.app_state().peek();
  EXPECT_FALSE(host.click(host.find_role("button", "🔔")));  // no handler: nothing is sent
  EXPECT_EQ(hub.app_state().peek().section, before.section);
  EXPECT_EQ(hub.app_state().peek().profile_window_open, false);

  // The click lands on the label inside the button, so it has to reach the button's handler from a
  // child. With no profile set, that label is "Profil".
  ASSERT_TRUE(host.click(host.find_text("Profil")));
  EXPECT_TRUE(hub.app_state().peek().profile_window_open);
  // The profile opens as a window flag in the state, not as a tab.
  EXPECT_EQ(tab_ids(hub.app_state().peek()), tab_ids(before));
  EXPECT_TRUE(host.dom_errors().empty());
}

}  // namespace
}  // namespace central::test
