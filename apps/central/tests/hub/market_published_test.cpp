// What the market publishes beyond the hub's own services, on the test host over a real service
// manager: the rule that picks one card per id, the "Au marché" category of the sidebar and the
// catalogue (loading, failure, empty, cards, search and chips), and the detail page of a
// published service (its install button, disabled when the entry cannot be downloaded).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "market_fixture.h"
#include "services/market/catalog.h"
#include "services/market/published.h"
#include "services/market/service_detail.h"
#include "services/market/sidebar.h"

namespace central::test {
namespace {

namespace catalog = services::market::catalog;
namespace sidebar = services::market::sidebar;
namespace service_detail = services::market::service_detail;
using services::market::published_services;
using services::market::PublishedCatalog;

velmora::MarketEntry entry(const PackageSpec& spec, bool downloadable = true) {
  velmora::MarketEntry e;
  e.manifest = *velmora::ServiceManifest::deserialize(market_manifest(spec));
  e.downloadable = downloadable;
  return e;
}

PublishedCatalog loaded(std::vector<velmora::MarketEntry> entries) {
  return PublishedCatalog{PublishedCatalog::Kind::Loaded, {}, std::move(entries)};
}

// Official first, then community, as the update check stores them.
const std::vector<velmora::MarketEntry> kEntries = {
    entry({.id = "plenvo", .version = "0.9.0", .name = "Plenvo"}),  // built in
    entry({.id = "tavrel", .version = "0.1.0", .name = "Tavrel 1"}),
    entry({.id = "notes", .version = "2.0.0", .name = "Notes"}),  // installed
    entry({.id = "tavrel", .version = "0.10.0", .name = "Tavrel 10", .service_type = "inter_ulv"}),
    entry({.id = "tavrel", .version = "0.3.0", .name = "Tavrel 3"}),  // 0.3.0 < 0.10.0
    entry({.id = "tavrel", .version = "0.10.0+build.7", .name = "Tavrel 10 bis"}),  // equal: first
    entry({.id = "tavrel", .version = "1.0", .name = "Tavrel illisible"}),          // never chosen
    entry({.id = "<b>x</b>", .version = "1.0.0", .name = "<img src=x>"}, false),
    entry({.id = "carnet",
           .version = "0.1.0",
           .name = "Carnet",
           .description = "Notes rapides",
           .developer = "Atelier Brume",
           .service_type = "surface_web",
           .source = "tiers"}),
};

// The cards' names: every h3 but the sidebar's title.
std::vector<std::string> card_names(const ui::TestHost& host) {
  std::vector<std::string> names = texts(host, "h3");
  std::erase(names, "Services");
  return names;
}

TEST(MarketPublished, OneCardPerIdWithItsGreatestVersionLeavingOutTheHubsOwn) {
  HubContext hub({market_package({.id = "notes", .name = "Notes"})});
  auto listed = published_services(kEntries, state::build_service_entries(hub.manager()));
  std::vector<std::string> seen;
  for (const auto& p : listed) {
    seen.push_back(p.service.id + " " + p.service.version + " " + p.service.name +
                   (p.downloadable ? "" : " (non)") + (p.service.community ? " (tiers)" : ""));
  }
  EXPECT_EQ(seen,
            (std::vector<std::string>{"tavrel 0.10.0 Tavrel 10", "<b>x</b> 1.0.0 <img src=x> (non)",
                                      "carnet 0.1.0 Carnet (tiers)"}));
  EXPECT_FALSE(listed[0].service.installed);
  EXPECT_EQ(listed[0].service.service_type, 3);
}

TEST(MarketPublished, SidebarItemAndCatalogueFollowTheCheck) {
  HubContext hub({market_package({.id = "notes", .name = "Notes"})});
  ui::Signal<MarketState> state{MarketState{}};
  ui::TestHost host(hosted(hub.context(), [state] {
    return ui::fragment(
        {ui::component(sidebar::MarketSidebar, sidebar::MarketSidebarProps{state}),
         ui::component(catalog::MarketCatalog, catalog::MarketCatalogProps{state})});
  }));
  // Below "Communauté", above the separator and "Installés"; no badge while nothing is listed.
  std::vector<std::string> items = texts(host, "nav > button");
  EXPECT_EQ(items, (std::vector<std::string>{"✨Découvrir", "⭐Officiels", "🌍Communauté",
                                             "🛍️Au marché", "📦Installés1"}));
  ASSERT_TRUE(host.click(host.find_text("Au marché")));
  EXPECT_EQ(state.peek().category, MarketCategory::AuMarche);
  EXPECT_EQ(host.select("h2").text(), "Au marché");
  EXPECT_TRUE(host.find_text("Chargement du marché..."));

  write_market(host, state, [](MarketState& s) {
    s.published = PublishedCatalog{PublishedCatalog::Kind::Failed,
                                   "Erreur réseau : Connexion à 127.0.0.1:1 impossible : refusée",
                                   {}};
  });
  EXPECT_TRUE(host.find_text("Erreur réseau : Connexion à 127.0.0.1:1 impossible : refusée"));
  EXPECT_FALSE(host.find_text("Chargement du marché..."));

  // Only the hub's own services published: nothing else.
  write_market(host, state, [](MarketState& s) {
    s.published = loaded({entry({.id = "plenvo", .version = "0.2.0", .name = "Plenvo"}),
                          entry({.id = "notes", .version = "9.0.0"})});
  });
  EXPECT_TRUE(host.find_text("Rien d'autre au marché"));
  EXPECT_TRUE(host.find_text("Le marché ne publie pas d'autre service pour l'instant."));
  EXPECT_EQ(host.find_text("Au marché").parent().children().size(), 2u);

  write_market(host, state, [](MarketState& s) { s.published = loaded(kEntries); });
  EXPECT_EQ(card_names(host), (std::vector<std::string>{"Tavrel 10", "<img src=x>", "Carnet"}));
  EXPECT_EQ(host.find_text("Au marché").parent().children()[2].text(), "3");
  // Search and chips work on it as on the other categories.
  write_market(host, state, [](MarketState& s) { s.search_text = "BRUME"; });
  EXPECT_EQ(card_names(host), std::vector<std::string>{"Carnet"});
  write_market(host, state, [](MarketState& s) { s.search_text = "zzz"; });
  EXPECT_TRUE(host.find_text("Aucun résultat"));
  write_market(host, state, [](MarketState& s) { s.search_text.clear(); });
  ASSERT_TRUE(host.click(host.find_role("button", "Inter-ULV")));
  EXPECT_EQ(card_names(host), std::vector<std::string>{"Tavrel 10"});
  // The other categories still list the hub's own services only.
  ASSERT_TRUE(host.click(host.find_text("Communauté")));
  EXPECT_TRUE(host.find_text("Aucun service communautaire"));
  EXPECT_TRUE(host.dom_errors().empty());
}

TEST(MarketPublished, DetailPageOfAPublishedService) {
  HubContext hub;
  MarketState s;
  s.published = loaded(kEntries);
  s.selected_id = "carnet";
  ui::Signal<MarketState> state{s};
  ui::TestHost host(market_component(hub, service_detail::ServiceDetail, state));
  EXPECT_EQ(host.select("h1").text(), "Carnet");
  EXPECT_TRUE(host.find_text("Notes rapides"));
  EXPECT_TRUE(host.find_text("Atelier Brume"));
  EXPECT_TRUE(host.find_text("Communauté"));
  EXPECT_TRUE(host.find_text("Surface Web"));
  EXPECT_TRUE(host.find_text("Disponible"));
  EXPECT_FALSE(is_disabled(host.find_role("button", "Installer")));

  // An entry that cannot be downloaded: the button says so and does nothing.
  write_market(host, state, [](MarketState& m) { m.selected_id = "<b>x</b>"; });
  EXPECT_EQ(host.select("h1").text(), "<img src=x>");
  ASSERT_TRUE(host.find_role("button", "Non disponible"));
  EXPECT_TRUE(is_disabled(host.find_role("button", "Non disponible")));
  EXPECT_FALSE(host.click(host.find_role("button", "Non disponible")));
  EXPECT_FALSE(state.peek().install_status);

  // A published id that is built in opens the built-in service, not the entry.
  write_market(host, state, [](MarketState& m) { m.selected_id = "plenvo"; });
  EXPECT_TRUE(host.find_text("v0.1.0"));
  EXPECT_TRUE(host.dom_errors().empty());
}

}  // namespace
}  // namespace central::test
