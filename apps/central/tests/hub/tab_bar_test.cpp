// The tab bar: icons, close buttons, selecting and closing tabs, and "+".
#include "components/tab_bar.h"

#include "hub_fixture.h"

namespace central::test {
namespace {

using components::TabBar;

// Returns a copy, so the row does not depend on the list while the state is being changed. An
// unknown id records a failure and yields an empty row, because a fatal assertion cannot be used
// in a function that returns a value.
ServiceSummary listed(const AppState& s, std::string_view id) {
  for (const auto& e : s.service_list) {
    if (e.id == id) return e;
  }
  ADD_FAILURE() << "not listed: " << id;
  return {};
}

// Tabs [home, skarrow, tessarin, gone] where "gone" is in no service list.
void open_three(AppState& s) {
  // Each open makes its tab active, so tessarin at index 2 ends up active. The last tab is pushed
  // directly, because no listed row exists to open it from, and that leaves the active index
  // alone.
  state::open_tab(s, listed(s, "skarrow"));
  state::open_tab(s, listed(s, "tessarin"));
  s.tabs.push_back(TabInfo{"gone", "Service disparu", std::string("gone"), true});
}

// Queries the page anew on each call, so the tests call it again after a click instead of keeping
// nodes from before the change.
std::vector<ui::TestNode> tabs(const ui::TestHost& host) { return host.select_all("[role=tab]"); }

TEST(TabBar, IconsTitlesAndCloseButtons) {
  HubContext hub;
  hub.app_state().update(open_three);
  ui::TestHost host(hosted(hub.context(), [] { return ui::component(TabBar); }));
  struct Row {
    const char* icon;
    const char* title;
    bool closable;
  };
  // The last row shows the fallback: a tab whose service is not listed keeps its stored title and
  // gets the parcel icon. Home has no close button.
  const Row rows[] = {{"🏠", "Salon", false},
                      {"🏪", "Skarrow", true},
                      {"💬", "Tessarin", true},
                      {"📦", "Service disparu", true}};
  auto shown = tabs(host);
  ASSERT_EQ(shown.size(), std::size(rows));
  for (std::size_t i = 0; i < shown.size(); ++i) {
    SCOPED_TRACE(rows[i].title);
    auto parts = shown[i].children();
    // Children come as icon, title and, if closable, the close button. The count must be right
    // before the third child is read below.
    ASSERT_EQ(parts.size(), rows[i].closable ? 3u : 2u);
    EXPECT_EQ(parts[0].text(), rows[i].icon);
    EXPECT_EQ(parts[1].text(), rows[i].title);
    if (rows[i].closable) {
      EXPECT_EQ(parts[2].text(), "✕");
    }
  }
  // The last tab opened through state::open_tab is the active one, and only it is highlighted.
  for (std::size_t i = 0; i < shown.size(); ++i) {
    const bool highlighted =
        shown[i].attr("style")->find("background: #1e2329") != std::string::npos;
    EXPECT_EQ(highlighted, i == 2) << i;
  }
}

TEST(TabBar, SelectAndClose) {
  struct Case {
    const char* name;
    std::size_t active;
    std::size_t close;  // index of the tab whose "✕" is clicked
    std::vector<std::string> tabs_after;
    std::size_t active_after;
  };
  // The active index is only pulled back when it runs past the end. Closing 1 with 3 active leaves
  // three tabs, so 3 becomes 2 and "gone" stays shown; with 2 active it stays 2, which then means
  // "gone" instead of "tessarin".
  const Case cases[] = {
      {"closing a tab before the active last one keeps that one shown",
       3,
       1,
       {"home", "tessarin", "gone"},
       2},
      {"closing a tab before the active one keeps the index",
       2,
       1,
       {"home", "tessarin", "gone"},
       2},
      {"closing the active last tab focuses the new last",
       3,
       3,
       {"home", "skarrow", "tessarin"},
       2},
      {"closing a tab does not select it", 0, 2, {"home", "skarrow", "gone"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HubContext hub;
    hub.app_state().update([&](AppState& s) {
      open_three(s);
      // Has to follow open_three, which leaves index 2 active.
      s.active_tab = c.active;
    });
    ui::TestHost host(hosted(hub.context(), [] { return ui::component(TabBar); }));
    // The third child is the close button, so a case may not name index 0: the home tab has just
    // two children.
    ASSERT_TRUE(host.click(tabs(host)[c.close].children()[2]));
    const AppState& s = hub.app_state().peek();
    std::vector<std::string> ids;
    for (const auto& t : s.tabs) ids.push_back(t.id);
    EXPECT_EQ(ids, c.tabs_after);
    EXPECT_EQ(s.active_tab, c.active_after);
    // The page follows: one tab fewer, the active one highlighted.
    auto shown = tabs(host);
    ASSERT_EQ(shown.size(), c.tabs_after.size());
    // White text marks the active tab on the page, so this checks the drawing as well as the
    // stored index.
    EXPECT_NE(shown[c.active_after].attr("style")->find("color: #ffffff"), std::string::npos);
    EXPECT_TRUE(host.dom_errors().empty());
  }

  HubContext hub;
  hub.app_state().update(open_three);
  ui::TestHost host(hosted(hub.context(), [] { return ui::component(TabBar); }));
  ASSERT_TRUE(host.click(tabs(host)[1]));
  EXPECT_EQ(hub.app_state().peek().active_tab, 1u);
  // The click lands on a child and has to reach the tab around it for the selection to move to 0.
  ASSERT_TRUE(host.click(tabs(host)[0].children()[1]));  // the title, inside the tab
  EXPECT_EQ(hub.app_state().peek().active_tab, 0u);
}

TEST(TabBar, KeyboardSelectsTabsLikeAClick) {
  HubContext hub;
  hub.app_state().update(open_three);
  ui::TestHost host(hosted(hub.context(), [] { return ui::component(TabBar); }));
  // A tabindex of "0" puts the tab in the keyboard's focus order; without it the keys tested below
  // could not reach it.
  for (const ui::TestNode& tab : tabs(host)) EXPECT_EQ(tab.attr("tabindex"), "0");

  ASSERT_TRUE(host.press(tabs(host)[2], "Enter"));
  EXPECT_EQ(hub.app_state().peek().active_tab, 2u);
  ASSERT_TRUE(host.press(tabs(host)[1], " "));
  EXPECT_EQ(hub.app_state().peek().active_tab, 1u);
  // A key other than Enter or the space bar is ignored: the active index stays 1 and does not
  // become 3.
  ASSERT_TRUE(host.press(tabs(host)[3], "a"));
  EXPECT_EQ(hub.app_state().peek().active_tab, 1u);
  // Enter on a tab's "✕" is the button's own click: the tab is not selected first.
  ASSERT_TRUE(host.press(tabs(host)[3].children()[2], "Enter"));
  // Still 1, so the key did not act on the tab around the button. Four tabs remain because this
  // press delivers the key alone, without the click that would close the tab.
  EXPECT_EQ(hub.app_state().peek().active_tab, 1u);
  EXPECT_EQ(hub.app_state().peek().tabs.size(), 4u);
}

TEST(TabBar, PlusShowsTheServicesSectionAndTabClicksKeepTheSection) {
  HubContext hub;
  hub.app_state().update(open_three);
  ui::TestHost host(hosted(hub.context(), [] { return ui::component(TabBar); }));
  ASSERT_TRUE(host.click(host.find_role("button", "+")));
  const AppState& s = hub.app_state().peek();
  // "+" changes the section and opens nothing: the four tabs and active index 2 are as open_three
  // left them.
  EXPECT_EQ(s.section, HeaderSection::Services);
  EXPECT_EQ(s.tabs.size(), 4u);
  EXPECT_EQ(s.active_tab, 2u);

  ASSERT_TRUE(host.click(tabs(host)[0]));
  EXPECT_EQ(hub.app_state().peek().active_tab, 0u);
  EXPECT_EQ(hub.app_state().peek().section, HeaderSection::Services);
}

TEST(TabBar, AnActiveIndexPastTheEndHighlightsNoTab) {
  HubContext hub;
  // The bar does not pull a bad index back into range when drawing. With the home tab alone, 7
  // matches no position and the tab keeps its transparent background.
  hub.app_state().update([](AppState& s) { s.active_tab = 7; });
  ui::TestHost host(hosted(hub.context(), [] { return ui::component(TabBar); }));
  auto shown = tabs(host);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_NE(shown[0].attr("style")->find("background: transparent"), std::string::npos);
}

}  // namespace
}  // namespace central::test
