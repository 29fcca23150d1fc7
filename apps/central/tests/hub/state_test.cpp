/*
 * Checks the hub's state functions by direct calls, with no page involved. Installed services and
 * built-in rows are merged into one service list, tabs are opened and closed on an AppState
 * changed in place, and the bubble engine records what it has shown. Small helpers fill the
 * records with fixed values, so a test spells out just the fields it relies on. The tab tests
 * start from the home tab, which has to stay at index 0.
 */
#include "state.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace central {
namespace {

// The name is built from the stored id because the parameter has been moved from by then. The "Nom
// " prefix tells an installed row from the built-in one: "Nom tessarin" can only come from the
// manifest.
velmora::InstalledService installed(std::string id, velmora::ServiceSource source,
                                    velmora::ServiceType type = velmora::ServiceType::InterneUlv) {
  velmora::InstalledService s;
  s.manifest.id = std::move(id);
  s.manifest.name = "Nom " + s.manifest.id;
  s.manifest.description = "desc";
  s.manifest.icon = "X";
  s.manifest.version = "2.0.0";
  s.manifest.developer = "Dev";
  s.manifest.source = source;
  s.manifest.service_type = type;
  return s;
}

std::vector<std::string> ids(const std::vector<ServiceSummary>& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(s.id);
  return out;
}

TEST(ServiceEntries, NothingInstalledGivesTheBuiltinRowsThenTheMarket) {
  auto list = state::build_service_entries(std::vector<velmora::InstalledService>{});
  ASSERT_EQ(list.size(), 10u);
  // Covers the nine built-in rows in their table order; the tenth entry is the market, checked
  // after the loop.
  for (std::size_t i = 0; i < kBuiltinServices.size(); ++i) {
    SCOPED_TRACE(list[i].id);
    EXPECT_EQ(list[i].id, kBuiltinServices[i].id);
    EXPECT_FALSE(list[i].installed);
    EXPECT_EQ(list[i].version, "0.1.0");
    EXPECT_EQ(list[i].developer, "Velmora");
  }
  EXPECT_EQ(list.back(), market_entry());
  EXPECT_EQ(list[4].icon, "\xF0\x9F\x91\x81");  // the eye, without a variation selector
}

TEST(ServiceEntries, AnInstalledServiceTakesThePlaceOfItsBuiltinRow) {
  auto list = state::build_service_entries(
      {installed("tessarin", velmora::ServiceSource::Officiel, velmora::ServiceType::InterUlv),
       installed("Tessarin", velmora::ServiceSource::Tiers),
       installed("notes", velmora::ServiceSource::Tiers, velmora::ServiceType::SurfaceWeb)});
  // Twelve rows: the three installed ones in the order given, the eight built-ins left once
  // "tessarin" is replaced, and the market last. "Tessarin" replaces nothing.
  std::vector<std::string> expected = {"tessarin",
                                       "Tessarin",
                                       "notes",
                                       "skarrow",
                                       "lumaro",
                                       "plenvo",
                                       "dunmere",
                                       "velmorawatch",
                                       "ruvelle",
                                       "quillfen",
                                       "steward_of_the_hall",
                                       "market"};
  EXPECT_EQ(ids(list), expected);
  // The manifest supplies the name, but the helper sets no favourite mark; that one follows from
  // the id.
  EXPECT_EQ(list[0].name, "Nom tessarin");
  EXPECT_TRUE(list[0].installed);
  EXPECT_TRUE(list[0].favorite);
  EXPECT_EQ(list[0].service_type, 3);
  // Ids are compared exactly: a capital T is another service, not a favourite.
  EXPECT_FALSE(list[1].favorite);
  EXPECT_TRUE(list[1].community);
  EXPECT_EQ(list[2].service_type, 2);
}

ServiceSummary summary(std::string id) {
  ServiceSummary s;
  s.id = id;
  s.name = "N" + id;
  return s;
}

// Opening a, b and a again leaves home, a, b: the third call finds the tab at index 1 and
// activates it instead of adding a fourth.
TEST(Tabs, OpenAppendsOnceAndOnlyMovesTheActiveTabAfterwards) {
  AppState st;
  st.tabs = {home_tab()};
  state::open_tab(st, summary("a"));
  state::open_tab(st, summary("b"));
  state::open_tab(st, summary("a"));
  ASSERT_EQ(st.tabs.size(), 3u);
  EXPECT_EQ(st.active_tab, 1u);
  EXPECT_EQ(st.tabs[1], (TabInfo{"a", "Na", std::string("a"), true}));
}

TEST(Tabs, CloseRules) {
  struct Case {
    const char* name;
    std::size_t active, close;
    std::vector<std::string> tabs_after;
    std::size_t active_after;
  };
  // Closing removes the entry and then keeps the active index within the shorter list. With four
  // tabs and 3 active, closing 1 leaves three, so 3 becomes 2. With 2 active it stays 2, which now
  // points at "c" instead of "b".
  const Case cases[] = {
      {"before the active tab keeps the index", 3, 1, {"home", "b", "c"}, 2},
      {"the active tab itself keeps the index", 2, 1, {"home", "b", "c"}, 2},
      {"the active last tab moves to the new last", 3, 3, {"home", "a", "b"}, 2},
      {"the home tab is never closed", 2, 0, {"home", "a", "b", "c"}, 2},
      {"an index past the end changes nothing", 1, 9, {"home", "a", "b", "c"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AppState st;
    st.tabs = {home_tab()};
    for (const char* id : {"a", "b", "c"}) state::open_tab(st, summary(id));
    // Set after the loop, since opening a tab also makes it active.
    st.active_tab = c.active;
    state::close_tab(st, c.close);
    std::vector<std::string> got;
    for (const auto& t : st.tabs) got.push_back(t.id);
    EXPECT_EQ(got, c.tabs_after);
    EXPECT_EQ(st.active_tab, c.active_after);
  }
}

TEST(BubbleEngine, FreshStateAndMarkShown) {
  auto st = tuvi::BubbleEngineState::create();
  ASSERT_EQ(st.session_id.size(), 36u);
  // In the 36-character text form of a UUID, index 14 holds the version digit; 4 is the random
  // kind.
  EXPECT_EQ(st.session_id[14], '4');
  EXPECT_EQ(st.shown_count, 0u);
  EXPECT_FALSE(st.last_shown_at);
  EXPECT_FALSE(st.last_pause_at);
  tuvi::mark_shown(st, "accueil_matin", "matin_1");
  // The repeat is deliberate: key and trigger are kept in sets and stay single, while the count
  // goes up with each showing and reaches 2.
  tuvi::mark_shown(st, "accueil_matin", "matin_1");
  EXPECT_EQ(st.shown_keys, (std::unordered_set<std::string>{"accueil_matin:matin_1"}));
  EXPECT_EQ(st.shown_triggers, (std::unordered_set<std::string>{"accueil_matin"}));
  EXPECT_EQ(st.shown_count, 2u);
  EXPECT_TRUE(st.last_shown_at);
}

}  // namespace
}  // namespace central
