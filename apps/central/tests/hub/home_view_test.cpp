// The home view: the salon's suggestions by local hour (an injected local time), the assistant's
// centre, the library grid of the SERVICES section, and the machine's local clock.
#include "services/home.h"

#include <algorithm>
#include <chrono>

#include "home_fixture.h"
#include "market_fixture.h"
#include "services/home/salon_service_menu.h"

namespace central::test {
namespace {

using services::HomeView;
using services::home::hour_of;
using services::home::machine_local_now;
using services::home::salon_suggestions;
using services::home::Suggestion;

// The built-in list with the given ids installed.
std::vector<ServiceSummary> with_installed(std::initializer_list<std::string_view> ids) {
  // Built from no installed services, so the list holds the built-in rows and the market entry, in
  // the order build_service_entries gives them. An id that matches no row is ignored silently, so
  // a misspelt id shows up later as a missing suggestion.
  std::vector<ServiceSummary> list =
      state::build_service_entries(std::vector<velmora::InstalledService>{});
  for (ServiceSummary& s : list) {
    // Each row is compared with every id in turn, so the flag is or-ed: a plain assignment would
    // keep the last id's result alone and clear a flag that was already set.
    for (std::string_view id : ids) s.installed |= s.id == id;
  }
  return list;
}

// Takes its argument by value, so a braced list can be passed and the caller's own vector keeps
// its order.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Flattens each suggestion to "id: reason", so that one comparison of vectors checks order,
// service and reason together and a failure prints readable text.
std::vector<std::string> ids_and_reasons(const std::vector<Suggestion>& suggestions) {
  std::vector<std::string> out;
  for (const Suggestion& s : suggestions) out.push_back(s.service.id + ": " + s.reason);
  return out;
}

// The table holds the first and last hour of each span: 6 to 9, 10 to 12, 13 to 14, 15 to 18, 19
// to 22. The velmorawatch span wraps round midnight, so it needs 23 as well as 0 and 5.
TEST(SalonSuggestions, TheHourChoosesTheFirstSuggestion) {
  // The service of every span has to be installed here: a span whose service is missing gives no
  // time suggestion, and a favourite would come first instead.
  const auto all = with_installed({"skarrow", "lumaro", "plenvo", "dunmere", "velmorawatch",
                                   "tessarin", "ruvelle", "quillfen", "steward_of_the_hall"});
  struct Case {
    int hour;
    const char* first;
  };
  const Case cases[] = {
      {0, "velmorawatch: Bilan de ta journée"},    {5, "velmorawatch: Bilan de ta journée"},
      {6, "plenvo: Consulte ton agenda du matin"}, {9, "plenvo: Consulte ton agenda du matin"},
      {10, "skarrow: Mets à jour ta vitrine"},     {12, "skarrow: Mets à jour ta vitrine"},
      {13, "ruvelle: Pause lecture manga"},        {14, "ruvelle: Pause lecture manga"},
      {15, "dunmere: Vérifie tes comptes"},        {18, "dunmere: Vérifie tes comptes"},
      {19, "quillfen: Détends-toi avec un jeu"},   {22, "quillfen: Détends-toi avec un jeu"},
      {23, "velmorawatch: Bilan de ta journée"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hour);
    const auto got = ids_and_reasons(salon_suggestions(all, c.hour));
    // Stops before front(), which is undefined on an empty vector.
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.front(), c.first);
  }
}

TEST(SalonSuggestions, OrderRepeatsMarketAndCut) {
  struct Case {
    const char* name;
    std::vector<ServiceSummary> services;
    int hour;
    std::vector<std::string> expected;
  };
  // In the first case nine services are installed at hour 8: plenvo by the hour, four favourites,
  // then lumaro, velmorawatch and ruvelle make eight, so steward_of_the_hall is the one cut.
  // Within a group the services keep the order of the list.
  const Case cases[] = {
      {"time, then favourites, then the others, cut after eight",
       with_installed({"skarrow", "lumaro", "plenvo", "dunmere", "velmorawatch", "tessarin",
                       "ruvelle", "quillfen", "steward_of_the_hall"}),
       8,
       {"plenvo: Consulte ton agenda du matin", "skarrow: Favori", "dunmere: Favori",
        "tessarin: Favori", "quillfen: Favori", "lumaro: Installé", "velmorawatch: Installé",
        "ruvelle: Installé"}},
      {"a favourite that fits the hour is listed once, with the hour's reason",
       with_installed({"skarrow", "dunmere"}),
       11,
       {"skarrow: Mets à jour ta vitrine", "dunmere: Favori"}},
      {"the hour's service not installed: no time suggestion",
       with_installed({"lumaro", "dunmere"}),
       8,
       {"dunmere: Favori", "lumaro: Installé"}},
      {"only the market entry is installed: nothing", with_installed({}), 8, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Compares the whole list, so a repeated service, a wrong order or a ninth entry fails as
    // surely as a missing one.
    EXPECT_EQ(ids_and_reasons(salon_suggestions(c.services, c.hour)), c.expected);
  }
}

TEST(SalonSuggestions, ARunningServiceSaysSoInsteadOfInstalled) {
  // The running check is passed in as a predicate, so no process has to be started. Of the two ids
  // it accepts, lumaro changes from "Installé" to "En cours", while dunmere stays "Favori".
  const auto running = [](std::string_view id) { return id == "lumaro" || id == "dunmere"; };
  // A running favourite keeps its reason; the hour's service keeps the hour's.
  EXPECT_EQ(ids_and_reasons(salon_suggestions(
                with_installed({"plenvo", "lumaro", "dunmere", "ruvelle"}), 8, running)),
            (std::vector<std::string>{"plenvo: Consulte ton agenda du matin", "dunmere: Favori",
                                      "lumaro: En cours", "ruvelle: Installé"}));
}

TEST(LocalTime, HourOfDay) {
  // The pairs 0:00 and 23:59, then 5:59 and 6:00, show that minutes are dropped and never rounded
  // up to the next hour.
  EXPECT_EQ(hour_of(local_at(0, 0)), 0);
  EXPECT_EQ(hour_of(local_at(5, 59)), 5);
  EXPECT_EQ(hour_of(local_at(6, 0)), 6);
  EXPECT_EQ(hour_of(local_at(23, 59)), 23);
  // Before the epoch the day still starts at midnight.
  EXPECT_EQ(hour_of(LocalTime(-std::chrono::minutes(30))), 23);
}

TEST(LocalTime, TheMachineClockAppliesTheLocalOffset) {
  using namespace std::chrono;
  struct Case {
    const char* tz;
    seconds offset;
  };
  // POSIX writes these offsets with the sign reversed: "XYZ-3" is three hours ahead of UTC and
  // "XYZ+5" five hours behind. The half-hour zone catches code that keeps whole hours only.
  const Case cases[] = {{"UTC0", 0s}, {"XYZ-3", 3h}, {"XYZ+5", -5h}, {"XYZ-5:30", 5h + 30min}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tz);
    // Has to be in place before machine_local_now() runs, and is undone at the end of each turn so
    // that one zone does not leak into the next.
    ScopedEnv tz("TZ", c.tz);
    // The local reading is bracketed by two system readings shifted by the expected offset, so the
    // test needs no tolerance. The result must keep the clock's fractions: a value cut to whole
    // seconds could fall below `before`.
    const auto before = system_clock::now().time_since_epoch() + c.offset;
    const auto local = machine_local_now().time_since_epoch();
    const auto after = system_clock::now().time_since_epoch() + c.offset;
    EXPECT_LE(before, local);
    EXPECT_LE(local, after);
  }
}

// The suggestion buttons as "name | reason", and whether the first is highlighted.
struct Column {
  // Both vectors are filled in the same loop turn, so index i means the same button in each.
  std::vector<std::string> rows;
  std::vector<bool> highlighted;
};

Column suggestion_column(const ui::TestHost& host) {
  Column out;
  ui::TestNode heading = host.find_text("Suggestions");
  // An EXPECT with a plain return, because gtest's ASSERT macros cannot be used in a function that
  // returns a value. The caller then gets an empty column and fails on its size check.
  EXPECT_TRUE(heading);
  if (!heading) return out;
  // Climbs from the heading through its own block to the whole column. Child 0 is that heading
  // block, which is why the loop starts at 1.
  const auto children = heading.parent().parent().children();
  for (std::size_t i = 1; i < children.size(); ++i) {
    const ui::TestNode& b = children[i];
    EXPECT_EQ(b.tag(), "button");
    // The button's second child holds the texts: the service's name in the first span and the
    // reason in the second.
    const auto spans = b.children()[1].children();
    out.rows.push_back(spans[0].text() + " | " + spans[1].text());
    // The highlight has no attribute of its own, so it is recognised by its background colour in
    // the inline style. A change of that colour or of its spacing has to be repeated here.
    out.highlighted.push_back(b.attr("style")->find("rgba(255,212,229,0.08)") != std::string::npos);
  }
  return out;
}

class HomeViewTest : public testing::Test {
 protected:
  // Two of the packages reuse built-in ids under names of their own, so a row reading "Plenvo ici"
  // proves that the installed package's name is shown. At 8:15 the hour's service is plenvo.
  HomeViewTest()
      : hub_({companion_package("plenvo", "Plenvo ici"),
              companion_package("velmorawatch", "Veille ici"),
              companion_package("carnet", "Carnet", "tiers")}),
        clock_(local_at(8, 15)) {}

  // The environment works on the fixture's clock_ itself, which is how a later set() reaches a
  // view already mounted. The host is local to each test and so is destroyed before the clock and
  // the hub.
  ui::Element root() {
    return home_hosted(hub_.context(), home_environment(clock_, std::string(kRefusingOrigin)),
                       [] { return ui::component(HomeView); });
  }
  // The hour is not watched: the column follows it at its next render.
  void at(ui::TestHost& host, int hour, int minute) {
    // The clock is set first, because the state write after it is what causes the render. The
    // write changes nothing, and write_state returns once the page has settled, so the column can
    // be read straight away.
    clock_.set(local_at(hour, minute));
    write_state(host, hub_.app_state(), [](AppState&) {});
  }

  HubContext hub_;
  TestLocalClock clock_;
};

TEST_F(HomeViewTest, SalonSuggestionsFollowTheLocalHourAndOpenTabs) {
  ui::TestHost host(root());
  // The installed services come in the registry's order, which is not fixed: the rows after
  // the first are compared as a set.
  Column column = suggestion_column(host);
  // An ASSERT, since the next lines index rows 0 to 2.
  ASSERT_EQ(column.rows.size(), 3u);
  // The flower belongs to the first row's drawing and is no part of the reason, so the rows below
  // are expected without it.
  EXPECT_EQ(column.rows[0], "Plenvo ici | 🌸 Consulte ton agenda du matin");
  EXPECT_EQ(sorted({column.rows[1], column.rows[2]}),
            (std::vector<std::string>{"Carnet | Installé", "Veille ici | Installé"}));
  EXPECT_EQ(column.highlighted, (std::vector<bool>{true, false, false}));
  EXPECT_EQ(host.find_text("Suggestions").tag(), "h3");

  struct Case {
    int hour, minute;
    const char* first;
  };
  // The minutes sit on both sides of a change of hour: 5:59 still gives the evening review and
  // 6:00 the agenda. A null `first` stands for an hour whose service is not installed.
  const Case cases[] = {{5, 59, "Veille ici | 🌸 Bilan de ta journée"},
                        {6, 0, "Plenvo ici | 🌸 Consulte ton agenda du matin"},
                        {22, 59, nullptr},  // quillfen's hour, not installed
                        {23, 0, "Veille ici | 🌸 Bilan de ta journée"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first);
    at(host, c.hour, c.minute);
    column = suggestion_column(host);
    ASSERT_EQ(column.rows.size(), 3u);
    EXPECT_EQ(column.highlighted, (std::vector<bool>{true, false, false}));
    // Without a time suggestion the first row is whichever service the registry lists first, so
    // the test checks the reason and the flower but not the name.
    if (c.first == nullptr) {
      // Whatever comes first is drawn as the first suggestion.
      EXPECT_TRUE(column.rows.front().ends_with(" | 🌸 Installé")) << column.rows.front();
    } else {
      EXPECT_EQ(column.rows.front(), c.first);
    }
  }

  // A click opens the service's tab and leaves the section as it is.
  ui::TestNode carnet = host.find_text("Carnet").parent().parent();
  // The node found is the name's span, and two parents up is the button that takes the click.
  ASSERT_TRUE(host.click(carnet));
  const AppState& st = hub_.app_state().peek();
  // One tab was there before the click. The new one is appended at index 1 and becomes the active
  // one.
  ASSERT_EQ(st.tabs.size(), 2u);
  EXPECT_EQ(st.tabs[1].id, "carnet");
  EXPECT_EQ(st.active_tab, 1u);
  EXPECT_EQ(st.section, HeaderSection::Salon);
  EXPECT_TRUE(host.dom_errors().empty());
}

// The salon reads the launcher, as the service's page does: a service running shows it.
TEST(HomeView, TheSalonShowsARunningServiceAsRunning) {
  HubContext hub({market_package({.id = "carnet", .name = "Carnet"}),
                  market_package({.id = "atelier", .name = "Atelier"})});
  // Declared after the hub and before the launch, so its destructor runs while the manager still
  // exists, even when an ASSERT ends the test early.
  StopsServices stops(hub.manager());
  // Launched before the page is mounted, so the first render already has to see it running.
  ASSERT_TRUE(hub.manager().launch_service("carnet", "").ok());
  // At 8:15 the hour's service is plenvo, which is not installed here, so neither row is covered
  // by a time reason.
  const TestLocalClock clock(local_at(8, 15));
  ui::TestHost host(home_hosted(hub.context(),
                                home_environment(clock, std::string(kRefusingOrigin)),
                                [] { return ui::component(HomeView); }));
  // Whichever comes first is drawn with the first suggestion's flower.
  std::vector<std::string> rows = suggestion_column(host).rows;
  for (std::string& row : rows) {
    // The flower takes four bytes in UTF-8 and the space one, hence five.
    if (const auto at = row.find("🌸 "); at != std::string::npos) row.erase(at, 5);
  }
  EXPECT_EQ(sorted(rows), (std::vector<std::string>{"Atelier | Installé", "Carnet | En cours"}));
}

TEST_F(HomeViewTest, TheCentreNamesTheVisitor) {
  ui::TestHost host(root());
  EXPECT_EQ(host.find_role("heading", "Tuvi").tag(), "h2");
  struct Case {
    const char* name;
    std::optional<velmora::Profile> profile;
    const char* line;
  };
  // Absent and empty differ: a missing pseudonyme falls back to "Voyageur", while an empty one is
  // kept, so that line ends in a space.
  const Case cases[] = {
      {"no profile", std::nullopt, "Compagnon ULV de Voyageur"},
      {"a pseudonyme", profile("lune@example.org", "Lune"), "Compagnon ULV de Lune"},
      {"no pseudonyme", profile("sans@example.org", std::nullopt), "Compagnon ULV de Voyageur"},
      {"an empty pseudonyme is used as it is", profile("vide@example.org", ""),
       "Compagnon ULV de "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one mounted page, so each profile must replace the line left by the previous
    // one.
    write_state(host, hub_.app_state(), [&](AppState& s) { s.current_profile = c.profile; });
    EXPECT_TRUE(host.find_text(c.line));
  }
}

TEST_F(HomeViewTest, TheServicesSectionShowsTheLibrary) {
  ui::TestHost host(root());
  write_state(host, hub_.app_state(), [](AppState& s) { s.section = HeaderSection::Services; });
  EXPECT_FALSE(host.find_text("Suggestions"));
  EXPECT_FALSE(host.find_text("Chat Tuvi"));
  EXPECT_EQ(host.select("h2").text(), "Ma bibliothèque");
  // Sorted because the installed services come in the registry's order. The line after it reads
  // the unsorted list to check the market entry's place.
  EXPECT_EQ(sorted(texts(host, "h3")),
            (std::vector<std::string>{"Carnet", "Plenvo ici", "Services", "Veille ici"}));
  EXPECT_EQ(texts(host, "h3").back(), "Services");  // the market entry stays last
  ASSERT_TRUE(host.find_role("button", "Installés"));
  // The active filter is recognised by its blue background, which shows that the library opens on
  // the installed services.
  EXPECT_NE(host.find_role("button", "Installés").attr("style")->find("background: #1a9fff"),
            std::string::npos);
  ASSERT_TRUE(host.click(host.find_role("button", "Tous")));
  // Of the nine built-in services, plenvo and velmorawatch are installed and appear once, as
  // installed, which leaves seven. With carnet as the third installed service and the market entry
  // that makes eleven.
  EXPECT_EQ(texts(host, "h3").size(), 11u);  // three installed, seven built-in rows, the market

  write_state(host, hub_.app_state(), [](AppState& s) { s.section = HeaderSection::Salon; });
  EXPECT_TRUE(host.find_text("Suggestions"));
  write_state(host, hub_.app_state(), [](AppState& s) { s.section = HeaderSection::Lattis; });
  // For the Lattis section this component draws no element at all.
  EXPECT_TRUE(host.select_all("*").empty());
  EXPECT_TRUE(host.dom_errors().empty());
}

}  // namespace
}  // namespace central::test
