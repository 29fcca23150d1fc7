// The service grid: the search and filter rules, the filter buttons, and what the grid shows
// when nothing passes.
#include "components/service_grid.h"

#include "hub_fixture.h"

namespace central::test {
namespace {

using components::GridFilter;
using components::ServiceGrid;
using components::ServiceGridProps;
namespace service_grid = components::service_grid;

// Builds a row that uses one string as both id and name. The type defaults to 1, so a case names
// it only where the by-type filter matters.
ServiceSummary entry(std::string name, std::string description, bool installed, bool favorite,
                     std::uint8_t type = 1) {
  ServiceSummary s;
  // The id must be copied before the next line moves the string away; in the other order it would
  // be read from a moved-from string.
  s.id = name;
  s.name = std::move(name);
  s.description = std::move(description);
  s.installed = installed;
  s.favorite = favorite;
  s.service_type = type;
  return s;
}

// Each row sets a search text against a filter, and both have to pass: "skar" finds Skarrow, yet
// the installed filter still rejects it because that row has installed set to false.
TEST(ServiceGrid, MatchesSearch) {
  const ServiceSummary skarrow = entry("Skarrow", "Vitrine et catalogue", false, true, 2);
  // The capital É lies outside ASCII, so a byte-wise ASCII lower-casing would leave it unlike the
  // "é" in the search "écol" and the row would fail.
  const ServiceSummary ecole = entry("ÉCOLE", "Cours du soir", true, false, 1);
  const ServiceSummary market = market_entry();
  struct Case {
    const char* name;
    // Held by reference, so the three summaries have to be declared before the table and outlive
    // it.
    const ServiceSummary& service;
    std::string search;
    GridFilter filter;
    bool passes;
  };
  const Case cases[] = {
      {"empty search, all", skarrow, "", GridFilter::all(), true},
      {"empty search, installed leaves a built-in out", skarrow, "", GridFilter::installed(),
       false},
      {"empty search, favourites", skarrow, "", GridFilter::favorites(), true},
      {"capitals find the name", skarrow, "SKAR", GridFilter::all(), true},
      {"found only in the description", skarrow, "catalogue", GridFilter::all(), true},
      {"full Unicode lower case on both sides", ecole, "écol", GridFilter::all(), true},
      {"a trailing blank is not trimmed", skarrow, "skarrow ", GridFilter::all(), false},
      {"a blank inside the description matches", skarrow, "vitrine ", GridFilter::all(), true},
      {"search passes, then the filter decides", skarrow, "skar", GridFilter::installed(), false},
      {"no match", skarrow, "zzz", GridFilter::all(), false},
      {"by type: same type", skarrow, "", GridFilter::by_type(2), true},
      {"by type: other type", ecole, "", GridFilter::by_type(2), false},
      {"market entry, all", market, "", GridFilter::all(), true},
      {"market entry, installed", market, "", GridFilter::installed(), true},
      {"market entry, favourites", market, "", GridFilter::favorites(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(service_grid::matches_search(c.service, c.search, c.filter), c.passes);
  }
  // The type number takes part in equality: two by-type filters with 2 are equal, while 2 and 3
  // differ although both are of the by-type kind.
  EXPECT_EQ(GridFilter::by_type(2), GridFilter::by_type(2));
  EXPECT_NE(GridFilter::by_type(2), GridFilter::by_type(3));
  EXPECT_NE(GridFilter::all(), GridFilter::installed());
}

// The names of the cards shown, in order.
std::vector<std::string> cards(const ui::TestHost& host) { return texts(host, "h3"); }

// The labels of the highlighted filter buttons.
std::vector<std::string> highlighted(const ui::TestHost& host) {
  // A button counts as highlighted when its inline style holds this exact colour text. Changing
  // the colour, or just its spacing, in the component makes this list come back empty.
  std::vector<std::string> out;
  for (const auto& b : host.select_all("button")) {
    if (b.attr("style")->find("background: #1a9fff") != std::string::npos) out.push_back(b.text());
  }
  return out;
}

TEST(ServiceGrid, FilterButtonsAndSearch) {
  HubContext hub;  // nothing installed: the nine built-in services and the market entry
  // The second value turns the filter row on and the third is the filter the grid starts with. The
  // lambda below captures the props by value, so it does not depend on this local.
  const ServiceGridProps props{"Ma bibliothèque", true, GridFilter::installed()};
  ui::TestHost host(hosted(hub.context(), [props] { return ui::component(ServiceGrid, props); }));
  EXPECT_EQ(host.select("h2").text(), "Ma bibliothèque");
  EXPECT_EQ(texts(host, "button"), (std::vector<std::string>{"Tous", "Installés", "Favoris"}));
  // No built-in passes the installed filter here, so the one card left is the market entry, which
  // passes that filter as well.
  EXPECT_EQ(cards(host), (std::vector<std::string>{"Services"}));
  EXPECT_EQ(highlighted(host), (std::vector<std::string>{"Installés"}));

  ASSERT_TRUE(host.click(host.find_role("button", "Tous")));
  EXPECT_EQ(cards(host).size(), 10u);
  EXPECT_EQ(highlighted(host), (std::vector<std::string>{"Tous"}));
  // A second click on the selected filter must not toggle it off or fall back to another one.
  ASSERT_TRUE(host.click(host.find_role("button", "Tous")));  // again: nothing changes
  EXPECT_EQ(cards(host).size(), 10u);

  // Four built-in favourites plus the market entry, still in list order.
  ASSERT_TRUE(host.click(host.find_role("button", "Favoris")));
  EXPECT_EQ(cards(host),
            (std::vector<std::string>{"Skarrow", "Dunmere", "Tessarin", "Quillfen", "Services"}));

  // The search text lives in AppState, not in the grid's props, so it is written there. The
  // favourites filter is still on: of its five cards just Quillfen also matches "jeu", and the
  // market entry drops out.
  write_state(host, hub.app_state(), [](AppState& s) { s.search = "JEU"; });
  EXPECT_EQ(cards(host), (std::vector<std::string>{"Quillfen"}));  // "Premier jeu officiel…"
  // Changing the filter keeps the search. Brackwyn matches "jeu" too but is no favourite, so it
  // appears once the filter is "Tous".
  ASSERT_TRUE(host.click(host.find_role("button", "Tous")));
  EXPECT_EQ(cards(host), (std::vector<std::string>{"Quillfen", "Brackwyn"}));

  write_state(host, hub.app_state(), [](AppState& s) { s.search = "introuvable"; });
  // With no card left, the message takes their place while the heading and the three buttons stay,
  // so the user can still pick another filter.
  EXPECT_TRUE(cards(host).empty());
  EXPECT_TRUE(host.find_text("Aucun service trouvé"));
  EXPECT_EQ(host.select("h2").text(), "Ma bibliothèque");
  EXPECT_EQ(texts(host, "button").size(), 3u);

  // Clearing the search brings back ten cards because the filter is still "Tous" from the last
  // click.
  write_state(host, hub.app_state(), [](AppState& s) { s.search.clear(); });
  EXPECT_EQ(cards(host).size(), 10u);
  EXPECT_FALSE(host.find_text("Aucun service trouvé"));
  EXPECT_TRUE(host.dom_errors().empty());
}

TEST(ServiceGrid, TheFilterPropOnlySeedsTheGrid) {
  HubContext hub;
  const ServiceGridProps props{"Par type", false, GridFilter::by_type(2)};
  ui::TestHost host(hosted(hub.context(), [props] { return ui::component(ServiceGrid, props); }));
  EXPECT_TRUE(host.select_all("button").empty());  // no filter row
  EXPECT_EQ(cards(host), (std::vector<std::string>{"Skarrow", "Lumaro", "Ruvelle"}));

  const ServiceGridProps shown{"Par type", true, GridFilter::by_type(2)};
  ui::TestHost with_buttons(
      hosted(hub.context(), [shown] { return ui::component(ServiceGrid, shown); }));
  // The by-type filter has no button of its own, so none is lit until the user picks one; that
  // pick then replaces the filter the grid was seeded with.
  EXPECT_TRUE(highlighted(with_buttons).empty());
  ASSERT_TRUE(with_buttons.click(with_buttons.find_role("button", "Installés")));
  EXPECT_EQ(cards(with_buttons), (std::vector<std::string>{"Services"}));
}

// A parent that re-renders the grid with another `filter` when its own signal changes.
struct SwitchingParentProps {
  ui::Signal<bool> other;
  bool operator==(const SwitchingParentProps&) const = default;
};

ui::Element SwitchingParent(ui::Scope&, const SwitchingParentProps& props) {
  // Reading the signal while rendering ties this parent to it. One change swaps both title and
  // filter, so the new title proves that the new props reached the grid.
  const bool other = props.other.read();
  return ui::component(ServiceGrid,
                       ServiceGridProps{other ? "Après" : "Avant", true,
                                        other ? GridFilter::all() : GridFilter::favorites()});
}

TEST(ServiceGrid, ALaterFilterPropDoesNotChangeThePickedFilter) {
  HubContext hub;
  // The lambda captures a copy, yet setting the original below changes the page: copies of a
  // signal share one value.
  const ui::Signal<bool> other(false);
  ui::TestHost host(hosted(hub.context(), [other] {
    return ui::component(SwitchingParent, SwitchingParentProps{other});
  }));
  // Five cards means favourites and ten would mean no filter, so the count alone tells which
  // filter is in force after the parent changes its props.
  EXPECT_EQ(cards(host).size(), 5u);
  other.set(true);
  host.run_until_idle();
  EXPECT_EQ(host.select("h2").text(), "Après");  // rendered again…
  EXPECT_EQ(cards(host).size(), 5u);             // …with the filter it had
  EXPECT_EQ(highlighted(host), (std::vector<std::string>{"Favoris"}));
}

}  // namespace
}  // namespace central::test
