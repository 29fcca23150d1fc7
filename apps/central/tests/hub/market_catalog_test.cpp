// The market catalogue and sidebar on the test host, over a real service manager: what is
// listed for each category, search text and type chip, the empty states, the card badges and
// the sidebar's figures.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "market_fixture.h"
#include "services/market/catalog.h"
#include "services/market/market_view.h"
#include "services/market/sidebar.h"

namespace central::test {
namespace {

namespace catalog = services::market::catalog;
namespace sidebar = services::market::sidebar;
using services::market::ServiceUpdate;

// Sets the fields given here and leaves the rest of ServiceSummary at its defaults. The two
// neighbouring flags are community, then installed, and are easy to swap in a call.
ServiceSummary summary(std::string id, std::string name, std::string description,
                       std::string developer, bool community, bool installed, std::uint8_t type) {
  ServiceSummary s;
  s.id = std::move(id);
  s.name = std::move(name);
  s.description = std::move(description);
  s.developer = std::move(developer);
  s.community = community;
  s.installed = installed;
  s.service_type = type;
  return s;
}

TEST(MarketCatalogFilter, RulesInOrder) {
  // The two main samples differ in every property the filter reads: this one is official, not
  // installed and of type 2, the next is a community service, installed and of type 3. One
  // category can therefore accept the first and refuse the second.
  const ServiceSummary official =
      summary("skarrow", "Skarrow", "Vitrine", "Velmora", false, false, 2);
  const ServiceSummary community =
      summary("atelier", "Atelier", "Carnet", "Brume Studio", true, true, 3);
  const ServiceSummary accented = summary("etude", "ÉTUDE", "Révisions", "Velmora", false, true, 1);
  struct Case {
    const char* name;
    // A reference, so the rows share the summaries declared above instead of copying them.
    const ServiceSummary& service;
    MarketCategory category;
    std::string search;
    std::uint8_t type;
    bool listed;
  } cases[] = {
      {"market entry never", market_entry(), MarketCategory::Decouvrir, "", 0, false},
      {"market entry, installed", market_entry(), MarketCategory::Installes, "", 0, false},
      {"discover lists all", community, MarketCategory::Decouvrir, "", 0, true},
      {"official: not community", official, MarketCategory::Officiels, "", 0, true},
      {"official: community left out", community, MarketCategory::Officiels, "", 0, false},
      {"community", community, MarketCategory::Communaute, "", 0, true},
      {"community: official left out", official, MarketCategory::Communaute, "", 0, false},
      {"installed", community, MarketCategory::Installes, "", 0, true},
      {"not installed", official, MarketCategory::Installes, "", 0, false},
      {"search in name, capitals", official, MarketCategory::Decouvrir, "SKAR", 0, true},
      {"search in description", official, MarketCategory::Decouvrir, "vitr", 0, true},
      {"search in id only", community, MarketCategory::Decouvrir, "telier", 0, true},
      {"search in developer only", community, MarketCategory::Decouvrir, "brume", 0, true},
      {"search, full Unicode lower-casing", accented, MarketCategory::Decouvrir, "étude", 0, true},
      {"search is not trimmed", official, MarketCategory::Decouvrir, " skarrow", 0, false},
      {"search matching nothing", official, MarketCategory::Decouvrir, "zzz", 0, false},
      {"type matches", official, MarketCategory::Decouvrir, "", 2, true},
      {"type differs", official, MarketCategory::Decouvrir, "", 3, false},
      {"category, search and type together", community, MarketCategory::Communaute, "carnet", 3,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The conditions add up: a service is listed when the category, the search text and the type
    // all accept it. An empty search and type 0 accept everything, which lets most rows test one
    // condition alone. The market entry is refused even where both are empty.
    EXPECT_EQ(catalog::catalog_filter(c.service, c.category, c.search, c.type), c.listed);
  }
}

// Relies on the cards being the only h3 elements in the catalogue, and returns the names in page
// order.
std::vector<std::string> card_names(const ui::TestHost& host) { return texts(host, "h3"); }

// The line under the title.
std::string count_line(const ui::TestHost& host) {
  // The count is the element that follows the title under the same parent, so anything inserted
  // between the two breaks this helper.
  return host.select("h2").parent().children()[1].text();
}

// A chip by its label.
ui::TestNode chip(const ui::TestHost& host, std::string_view label) {
  return host.find_role("button", label);
}

TEST(MarketCatalog, NothingInstalledOpensOnTheInstalledEmptyState) {
  HubContext hub;
  // The signal belongs to the test, which can therefore write the state as the sidebar would and
  // read back what a click changed.
  ui::Signal<MarketState> state{MarketState{}};
  ui::TestHost host(market_component(hub, catalog::MarketCatalog, state));
  // No category was chosen, so this also fixes the default one: a fresh MarketState opens on the
  // installed services.
  EXPECT_EQ(host.select("h2").text(), "Services Installés");
  EXPECT_EQ(count_line(host), "0 service(s)");
  EXPECT_TRUE(host.find_text("Aucun service installé"));
  EXPECT_TRUE(host.find_text("Parcourez le catalogue pour découvrir les services."));

  write_market(host, state, [](MarketState& s) { s.category = MarketCategory::Decouvrir; });
  EXPECT_EQ(host.select("h2").text(), "Découvrir");
  // Nothing is installed, yet "Découvrir" lists the built-in services. The market's own entry is
  // not counted.
  EXPECT_EQ(count_line(host), "9 service(s)");
  std::vector<std::string> builtin;
  // Names and order are taken from the built-in table itself, so a renamed row needs no change
  // here, but an added one changes the count above.
  for (const auto& row : kBuiltinServices) builtin.emplace_back(row.name);
  EXPECT_EQ(card_names(host), builtin);
  EXPECT_TRUE(host.dom_errors().empty());
}

TEST(MarketCatalog, EmptyStatesByCategorySearchAndChip) {
  HubContext hub;
  ui::Signal<MarketState> state{MarketState{}};
  ui::TestHost host(market_component(hub, catalog::MarketCatalog, state));
  // A search text decides the message before the category does: with "zzz" each category says
  // "Aucun résultat". A type chip alone does not, so the installed category with type 2 keeps its
  // own message.
  struct Case {
    MarketCategory category;
    std::string search;
    std::uint8_t type;
    const char* title;  // of the empty state; empty: cards are listed
    const char* text;
  } cases[] = {
      {MarketCategory::Communaute, "", 0, "Aucun service communautaire",
       "Les services tiers seront disponibles prochainement."},
      {MarketCategory::Installes, "", 2, "Aucun service installé",
       "Parcourez le catalogue pour découvrir les services."},
      {MarketCategory::Officiels, "zzz", 0, "Aucun résultat", "Essayez avec d'autres mots-clés."},
      {MarketCategory::Installes, "zzz", 0, "Aucun résultat", "Essayez avec d'autres mots-clés."},
      {MarketCategory::Communaute, "zzz", 1, "Aucun résultat", "Essayez avec d'autres mots-clés."},
      {MarketCategory::Officiels, "", 0, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(catalog::category_title(c.category)) + " / '" + c.search + "' / " +
                 std::to_string(c.type));
    // Writes all three fields each time, so nothing from the previous case stays in the filter.
    write_market(host, state, [&](MarketState& s) {
      s.category = c.category;
      s.search_text = c.search;
      s.type_filter = c.type;
    });
    // An empty title marks the case that does list cards. It checks the count and skips the checks
    // for an empty page.
    if (*c.title == '\0') {
      EXPECT_EQ(count_line(host), "9 service(s)");
      continue;
    }
    EXPECT_EQ(count_line(host), "0 service(s)");
    EXPECT_TRUE(host.find_text(c.title));
    EXPECT_TRUE(host.find_text(c.text));
  }
}

TEST(MarketCatalog, SearchAndTypeChips) {
  // The package is of type "inter_ulv", which the chips below know as type 3, and its id is not a
  // built-in one, so it adds a tenth service to the nine.
  HubContext hub({market_package({.id = "atelier",
                                  .name = "Atelier",
                                  .description = "Carnet",
                                  .developer = "Brume Studio",
                                  .service_type = "inter_ulv",
                                  .source = "tiers"})});
  ui::Signal<MarketState> state{MarketState{}};
  ui::TestHost host(market_component(hub, catalog::MarketCatalog, state));
  write_market(host, state, [](MarketState& s) { s.category = MarketCategory::Decouvrir; });
  EXPECT_EQ(count_line(host), "10 service(s)");

  // Only the developer's name holds the text.
  write_market(host, state, [](MarketState& s) { s.search_text = "BRUME"; });
  // The search was typed in capitals and the name is "Brume Studio", so this also covers matching
  // without regard to case.
  EXPECT_EQ(card_names(host), std::vector<std::string>{"Atelier"});
  EXPECT_EQ(count_line(host), "1 service(s)");
  write_market(host, state, [](MarketState& s) { s.search_text = "SKARROW"; });
  EXPECT_EQ(card_names(host), std::vector<std::string>{"Skarrow"});
  // The search has to be cleared before the chips are tried: the two filters combine, and with
  // "SKARROW" left in place the Surface Web chip would list a single card.
  write_market(host, state, [](MarketState& s) { s.search_text.clear(); });

  // Surface Web twice returns to every type; Inter-ULV while Surface Web is on switches.
  ASSERT_TRUE(host.click(chip(host, "Surface Web")));
  // The chips write the same numbers that the filter reads: 0 for every type, 2 for Surface Web
  // and 3 for Inter-ULV.
  EXPECT_EQ(state.peek().type_filter, 2);
  EXPECT_EQ(card_names(host), (std::vector<std::string>{"Skarrow", "Lumaro", "Ruvelle"}));
  ASSERT_TRUE(host.click(chip(host, "Surface Web")));
  // A second click on the active chip puts the type back to 0, the same state as a click on
  // "Tous".
  EXPECT_EQ(state.peek().type_filter, 0);
  ASSERT_TRUE(host.click(chip(host, "Surface Web")));
  ASSERT_TRUE(host.click(chip(host, "Inter-ULV")));
  EXPECT_EQ(state.peek().type_filter, 3);
  // Atelier is installed and comes before the built-in services that are not, although it was
  // added last.
  EXPECT_EQ(card_names(host),
            (std::vector<std::string>{"Atelier", "Tessarin", "Quillfen", "Brackwyn"}));
  ASSERT_TRUE(host.click(chip(host, "Tous")));
  EXPECT_EQ(state.peek().type_filter, 0);
  EXPECT_EQ(count_line(host), "10 service(s)");
  // A chip writes the type only: the rest of the state stays.
  EXPECT_EQ(state.peek().category, MarketCategory::Decouvrir);
  EXPECT_TRUE(host.dom_errors().empty());
}

TEST(MarketCatalog, ChipLooks) {
  HubContext hub;
  ui::Signal<MarketState> state{MarketState{}};
  ui::TestHost host(market_component(hub, catalog::MarketCatalog, state));
  // Shared by the chips that are not selected. The expected strings are compared whole, so the
  // order of the properties matters as well as their values.
  const std::string inactive =
      "padding: 6px 14px; border-radius: 20px; border: 1px solid #2a3f5f; background: "
      "transparent; color: #8f98a0; font-size: 12px; cursor: pointer; transition: all 0.2s; "
      "display: flex; align-items: center; gap: 6px;";
  // The background is the border colour followed by 20, the alpha in hexadecimal: 32 of 255, about
  // an eighth opaque.
  const std::string inter_active =
      "padding: 6px 14px; border-radius: 20px; border: 1px solid #8b5cf6; background: "
      "#8b5cf620; color: #ffffff; font-size: 12px; cursor: pointer; transition: all 0.2s; "
      "display: flex; align-items: center; gap: 6px;";
  // "Tous" is active at first and never shows a dot.
  EXPECT_EQ(chip(host, "Tous").children().size(), 1u);
  EXPECT_EQ(chip(host, "Inter-ULV").attr("style"), inactive);
  host.click(chip(host, "Inter-ULV"));
  EXPECT_EQ(chip(host, "Inter-ULV").attr("style"), inter_active);
  ASSERT_EQ(chip(host, "Inter-ULV").children().size(), 2u);
  EXPECT_EQ(chip(host, "Inter-ULV").children()[0].attr("style"),
            "width: 6px; height: 6px; border-radius: 50%; background: #8b5cf6;");
  // Chips exclude each other: choosing a type also takes the active look away from "Tous".
  EXPECT_EQ(chip(host, "Tous").attr("style"), inactive);
}

// The status badge of the card named `name`.
std::string badge_of(const ui::TestHost& host, std::string_view name) {
  ui::TestNode heading = host.find_text(name);
  // Returns a marker instead of climbing from a missing node, so the comparison in the test fails
  // with a readable text.
  if (!heading) return "(no card)";
  // heading (h3) → body → bottom row → right group → badge.
  auto body = heading.parent();
  auto bottom = body.children().back();
  // Takes the last child at each level, so the status badge has to stay the last element of the
  // card's bottom row.
  return bottom.children().back().children().back().text();
}

TEST(MarketCatalog, CardBadgesAndSelection) {
  HubContext hub({market_package({.id = "notes", .name = "Notes"}),
                  market_package({.id = "agenda", .name = "Agenda"}),
                  market_package({.id = "atelier", .name = "Atelier", .source = "tiers"})});
  // Made before the two launches and destroyed before the hub, so its destructor still has the
  // manager at hand when an ASSERT leaves the test early.
  StopsServices stops(hub.manager());
  ASSERT_TRUE(hub.manager().launch_service("notes", "").ok());
  ASSERT_TRUE(hub.manager().launch_service("agenda", "").ok());
  ui::Signal<MarketState> state{MarketState{}};
  // Written before the host exists, so no idle run is needed: the first render already sees the
  // category and the update.
  state.update([](MarketState& s) {
    s.category = MarketCategory::Decouvrir;
    s.updates = {ServiceUpdate{"notes", "1.0.0", "1.1.0"}};
  });
  ui::TestHost host(market_component(hub, catalog::MarketCatalog, state));

  // Update beats running; running beats installed; a built-in not installed offers "Installer".
  EXPECT_EQ(badge_of(host, "Notes"), "Mise à jour");
  EXPECT_EQ(badge_of(host, "Agenda"), "En cours");
  EXPECT_EQ(badge_of(host, "Atelier"), "Installé");
  EXPECT_EQ(badge_of(host, "Skarrow"), "Installer");
  // Stops at the right-hand group of the bottom row. The next line takes its last child, the badge
  // itself, to read the style.
  auto skarrow_badge = host.find_text("Skarrow").parent().children().back().children().back();
  EXPECT_EQ(skarrow_badge.children().back().attr("style"),
            "padding: 3px 10px; background: #1a9fff20; color: #1a9fff; border-radius: 10px; "
            "font-size: 11px; font-weight: 500;");
  // Source badges, and texts from manifests shown as text.
  EXPECT_EQ(host.find_text("Atelier").parent().parent().children()[0].children()[1].text(),
            "Communauté");
  EXPECT_EQ(host.find_text("Notes").parent().parent().children()[0].children()[1].text(),
            "Officiel");

  // The click goes to the name inside the card and still selects it, so the card's handler covers
  // what it contains. The state receives the id "agenda", not the displayed name.
  ASSERT_TRUE(host.click(host.find_text("Agenda")));
  EXPECT_EQ(state.peek().selected_id, std::optional<std::string>("agenda"));

  // By keyboard: each card is reached by Tab as a button, and Enter or Space opens it.
  const auto card = [&](std::string_view name) { return host.find_text(name).parent().parent(); };
  for (const char* name : {"Notes", "Agenda", "Atelier", "Skarrow"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(card(name).attr("role"), "button");
    EXPECT_EQ(card(name).attr("tabindex"), "0");
  }
  // Clears the selection left by the click above. Otherwise the check that "a" selects nothing
  // would fail, and a key press could not be told from the earlier click.
  write_market(host, state, [](MarketState& s) { s.selected_id.reset(); });
  // The press itself succeeds because the card listens for keys. The state is what shows that a
  // key other than Enter and Space is ignored.
  ASSERT_TRUE(host.press(card("Atelier"), "a"));
  EXPECT_FALSE(state.peek().selected_id);
  ASSERT_TRUE(host.press(card("Atelier"), "Enter"));
  EXPECT_EQ(state.peek().selected_id, std::optional<std::string>("atelier"));
  // The space bar's key value is a single blank. The selection is not reset here, so this also
  // shows that opening another card replaces the previous one.
  ASSERT_TRUE(host.press(card("Notes"), " "));
  EXPECT_EQ(state.peek().selected_id, std::optional<std::string>("notes"));
}

TEST(MarketSidebar, InstalledFigureAndUpdates) {
  HubContext hub;
  ui::Signal<MarketState> state{MarketState{}};
  ui::TestHost host(market_component(hub, sidebar::MarketSidebar, state));
  // No service installed: the market's own entry is not one.
  ui::TestNode installes = host.find_text("Installés").parent();
  // The figure is the item's third child and stays visible at zero. The other categories have two
  // children, which is how the loop below tells that they show no figure.
  EXPECT_EQ(installes.children().size(), 3u);
  EXPECT_EQ(installes.children()[2].text(), "0");
  for (const char* label : {"Découvrir", "Officiels", "Communauté"}) {
    SCOPED_TRACE(label);
    EXPECT_EQ(host.find_text(label).parent().children().size(), 2u);  // no badge
  }
  // The active item is the installed one.
  EXPECT_EQ(installes.attr("style"),
            "display: flex; align-items: center; gap: 12px; padding: 10px 16px; background: "
            "#2a3f5f; color: #ffffff; border: none; border-left: 2px solid #1a9fff; cursor: "
            "pointer; font-size: 13px; text-align: left; width: 100%; transition: all 0.2s;");

  // The updates are appended only when there are some: 3 installed and 0 updates give "3", while 3
  // and 2 give "3 • 2 MAJ".
  struct Case {
    std::size_t installed, updates;
    const char* text;
  } cases[] = {{0, 0, "0"}, {3, 0, "3"}, {3, 2, "3 • 2 MAJ"}, {12, 1, "12 • 1 MAJ"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(sidebar::installed_count_text(c.installed, c.updates), c.text);
  }

  // The figure follows the services installed now, not AppState's list read at start, and the
  // length of `updates`.
  ASSERT_TRUE(hub.manager().install_package(market_package({.id = "notes"})));
  ASSERT_TRUE(hub.manager().install_package(market_package({.id = "agenda"})));
  write_market(host, state, [](MarketState& s) {
    // These ids belong to no installed service and are counted all the same: the figure uses the
    // length of the list and does not match it against the services.
    s.updates = {ServiceUpdate{"a", "1", "2"}, ServiceUpdate{"b", "1", "2"}};
  });
  EXPECT_EQ(host.find_text("Installés").parent().children()[2].text(), "2 • 2 MAJ");
  // Uninstalling does not redraw the sidebar by itself in this test. The write below clears the
  // updates and brings the new count with it.
  ASSERT_TRUE(hub.manager().uninstall_service("notes"));
  write_market(host, state, [](MarketState& s) { s.updates.clear(); });
  EXPECT_EQ(host.find_text("Installés").parent().children()[2].text(), "1");
}

TEST(MarketSidebar, CategoriesAndSearchLeaveTheDetailPage) {
  HubContext hub;
  ui::Signal<MarketState> state{MarketState{}};
  ui::TestHost host(market_component(hub, sidebar::MarketSidebar, state));
  // The search text is set once, before the loop, and must survive every click. The selection and
  // the type are set again for each case.
  write_market(host, state, [](MarketState& s) {
    s.selected_id = "skarrow";
    s.type_filter = 2;
    s.search_text = "sk";
  });

  // Clicking a category, even the one shown, clears the selection and the type chip.
  struct Case {
    const char* label;
    MarketCategory category;
  } cases[] = {{"Officiels", MarketCategory::Officiels},
               {"Officiels", MarketCategory::Officiels},
               {"Communauté", MarketCategory::Communaute},
               {"Découvrir", MarketCategory::Decouvrir},
               {"Installés", MarketCategory::Installes}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each click clears both fields, so they are put back first. Without this, every case after
    // the first would pass without proving anything.
    write_market(host, state, [](MarketState& s) {
      s.selected_id = "skarrow";
      s.type_filter = 2;
    });
    ASSERT_TRUE(host.click(host.find_text(c.label)));
    EXPECT_EQ(state.peek().category, c.category);
    EXPECT_FALSE(state.peek().selected_id);
    EXPECT_EQ(state.peek().type_filter, 0);
    EXPECT_EQ(state.peek().search_text, "sk");  // the search stays
  }

  // One character typed while a page is open: the text as typed, and back to the catalogue.
  write_market(host, state, [](MarketState& s) {
    s.selected_id = "skarrow";
    s.search_text.clear();
  });
  ui::TestNode box = host.find_role("textbox", "Rechercher un service...");
  ASSERT_TRUE(box);
  // A single blank is enough to leave the page, and it is stored untrimmed, in line with the
  // filter, which does not trim either.
  host.type(box, " ");
  EXPECT_EQ(state.peek().search_text, " ");
  EXPECT_FALSE(state.peek().selected_id);
  host.type(box, "Sk");
  // Typing adds to what the box holds, so " " followed by "Sk" gives " Sk". The box is checked as
  // well as the state, since the two could drift apart.
  EXPECT_EQ(state.peek().search_text, " Sk");
  EXPECT_EQ(box.value(), " Sk");
  EXPECT_TRUE(host.dom_errors().empty());
}

// Leaving a page by its back button or Escape focuses the card that opened it; a category
// chosen meanwhile is where the person went, and no card takes the focus.
TEST(MarketCatalog, BackFromAPageFocusesTheCardThatOpenedIt) {
  // Declared first, so the variable is set before the hub is built and restored after the host and
  // the hub are gone.
  ScopedEnv origin("VELMORA_ORIGIN_URL", "http://127.0.0.1:1");
  HubContext hub({market_package({.id = "notes", .name = "Notes"}),
                  market_package({.id = "agenda", .name = "Agenda"})});
  // MarketView is mounted without a state from the test, unlike the catalogue and the sidebar
  // above, so everything is checked through the page and the focus.
  ui::TestHost host(
      hosted(hub.context(), [] { return ui::component(services::market::MarketView); }));
  // heading (h3) → body → card.
  const auto card = [&] { return host.find_text("Agenda").parent().parent(); };
  // Opening a page moves the focus to its back button, and the ways of leaving rely on that: they
  // act on whatever is focused. An ASSERT in here ends the lambda only, not the test.
  const auto open = [&] {
    ASSERT_TRUE(host.press(card(), "Enter"));
    ASSERT_EQ(host.focused().text(), "← Retour au catalogue");
  };
  struct Way {
    const char* name;
    // Returns whether the click or key press was accepted, so a way that did nothing fails before
    // the focus is examined.
    std::function<bool()> leave;
  };
  const Way ways[] = {
      {"← Retour au catalogue", [&] { return host.click(host.focused()); }},
      {"Escape", [&] { return host.press(host.focused(), "Escape"); }},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    open();
    ASSERT_TRUE(way.leave());
    // Checked first, so a lost focus prints the page instead of going on to compare ids.
    ASSERT_TRUE(host.focused()) << host.html();
    EXPECT_EQ(host.focused().id(), card().id());
    EXPECT_EQ(host.focused().attr("role"), "button");
  }
  open();
  ASSERT_TRUE(host.click(host.find_text("Découvrir")));
  // The card is listed in the new category too, so the missing focus below is a decision and not
  // the result of the card being gone.
  ASSERT_TRUE(host.find_text("Agenda"));
  EXPECT_FALSE(host.focused());
  EXPECT_TRUE(host.dom_errors().empty());
}

// A confirmed uninstall goes back to the catalogue with the focus where the service's card was:
// on it while it is still listed, else on the card listed after it, else before it, else on the
// catalogue's heading.
TEST(MarketCatalog, UninstallFocusesTheNearestCardThenTheHeading) {
  ScopedEnv origin("VELMORA_ORIGIN_URL", "http://127.0.0.1:1");
  // Plenvo is a built-in service: "Découvrir" lists it installed or not.
  HubContext hub({market_package({.id = "agenda", .name = "Agenda"}),
                  market_package({.id = "carnet", .name = "Carnet"}),
                  market_package({.id = "plenvo", .name = "Plenvo"}),
                  market_package({.id = "notes", .name = "Notes"})});
  ui::TestHost host(
      hosted(hub.context(), [] { return ui::component(services::market::MarketView); }));
  // The registry's order is not fixed, so the names are read from the page and the cases refer to
  // positions. Plenvo is left out because its own case removes it first.
  std::vector<std::string> rest;  // the installed services but Plenvo, as listed
  for (const auto& h : host.select_all("[role=button] h3")) {
    if (h.text() != "Plenvo") rest.push_back(h.text());
  }
  // Four packages less Plenvo. The cases index up to rest[2].
  ASSERT_EQ(rest.size(), 3u) << host.html();
  // heading (h3) → body → card.
  const auto card = [&](const std::string& name) { return host.find_text(name).parent().parent(); };
  struct Case {
    const char* category;  // the sidebar item chosen first
    const char* title;     // its catalogue's heading
    std::string uninstalled;
    std::string focused;  // empty: the heading
  };
  // The cases build on each other and cannot be reordered. If `rest` is Agenda, Carnet, Notes,
  // then removing Carnet focuses Notes, removing Notes leaves no card after it and focuses Agenda,
  // and removing Agenda leaves the heading.
  const Case cases[] = {
      {"Découvrir", "Découvrir", "Plenvo", "Plenvo"},         // listed still, as not installed
      {"Installés", "Services Installés", rest[1], rest[2]},  // the card after it
      {"Installés", "Services Installés", rest[2], rest[0]},  // the last: the card before it
      {"Installés", "Services Installés", rest[0], ""},       // none left
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.category) + ": " + c.uninstalled);
    // Chosen in every case, even when it is already the category shown, so each one starts from a
    // known list.
    ASSERT_TRUE(host.click(host.find_text(c.category)));
    ASSERT_TRUE(host.press(card(c.uninstalled), "Enter"));
    ASSERT_TRUE(confirm_uninstall(host));
    // The catalogue may come back some time after the confirmation, so the test waits for its
    // heading before it looks at the manager and the focus.
    ASSERT_TRUE(
        host.wait_until([&] { return static_cast<bool>(host.find_role("heading", c.title)); }));
    // Each package's id is its name in lower case.
    std::string id = c.uninstalled;
    // The character goes through unsigned char because std::tolower is undefined for negative
    // values, which a plain char can hold.
    for (char& ch : id) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_FALSE(hub.manager().is_installed(id));
    ASSERT_TRUE(host.focused()) << host.html();
    // Looked up after the uninstall, so the comparison uses the heading or card that is on the
    // page now.
    const ui::TestNode want =
        c.focused.empty() ? host.find_role("heading", c.title) : card(c.focused);
    // Compares node ids, so the focus has to be on that very element and not on something inside
    // it.
    EXPECT_EQ(host.focused().id(), want.id()) << host.html();
  }
  // All four packages are gone after the last case, and the category is still "Installés", so its
  // empty state has to be showing.
  EXPECT_TRUE(host.find_text("Aucun service installé"));
  EXPECT_TRUE(host.dom_errors().empty());
}

}  // namespace
}  // namespace central::test
