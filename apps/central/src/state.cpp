/*
 * Builds the hub's starting state and its service list, and changes the open tabs. The list is a
 * join on service id: installed manifests come first, the table rows they leave out follow, and
 * the market entry closes it. Tabs are joined on the same id, so opening a service twice leads
 * back to its first tab. The tab operations change the state they are given in place and rely on
 * the unclosable home tab that `create` puts in first.
 */
#include "state.h"

#include <algorithm>

namespace central {

// `id` is the key matched against the manifests and may differ from the shown name, as in the last
// row. Once a service is installed its texts come from the manifest, and only `favorite` is still
// taken from here.
const std::array<BuiltinService, 9> kBuiltinServices = {{
    {"skarrow", "Skarrow", "Profil exposant, catalogue produits, vitrine, coffre-fort documentaire",
     "🏪", 2, true},
    {"lumaro", "Lumaro", "Festivals, éditions, exposants, visiteurs", "📅", 2, false},
    {"plenvo", "Plenvo", "Calendrier universel du ULV, récepteur temporel transversal", "📆", 1,
     false},
    {"dunmere", "Dunmere", "Comptabilité ULV unifiée Volmic + Account", "🧮", 1, true},
    {"velmorawatch", "VelmoraWatch", "Tes habitudes et tes mesures — consulte, comprends, efface.",
     "\U0001F441", 1, false},
    {"tessarin", "Tessarin",
     "Tribus, amis et discussions — chat et tribu pleins uniquement si connecté au Lattis.", "💬", 3,
     true},
    {"ruvelle", "Ruvelle",
     "Lecture et vente de manga en ligne — catalogue, lecteur, boutique, portail agrégé", "📚", 2,
     false},
    {"quillfen", "Quillfen", "Premier jeu officiel Velmora (Idle/Clicker + Carte stratégique)", "🎮",
     3, true},
    {"steward_of_the_hall", "Brackwyn", "Jeu Survivor/Tower Defense officiel Velmora", "🏰", 3,
     false},
}};

// Written by hand, with no manifest or table row behind it. Its id and name give `open_tab` the
// same tab as `market_tab()`, so the two ways in share one tab.
ServiceSummary market_entry() {
  return ServiceSummary{
      .id = std::string(kMarketId),
      .name = "Services",
      .description = "Catalogue des services — chercher, installer, désinstaller.",
      .icon = "🛒",
      .version = "0.2.0",
      .developer = "Velmora",
      .community = false,
      .installed = true,
      .favorite = true,
      .service_type = 1};
}

// Without a service id `open_tab` can't match this tab, and `closable` false makes `close_tab`
// refuse it.
TabInfo home_tab() { return TabInfo{std::string(kHomeTabId), "Salon", std::nullopt, false}; }

TabInfo market_tab() {
  return TabInfo{std::string(kMarketId), "Services", std::string(kMarketId), true};
}

AppState AppState::create(const ServiceManager& manager) {
  AppState state;
  state.tabs.push_back(home_tab());
  state.service_list = state::build_service_entries(manager);
  state.bubble_engine = tuvi::BubbleEngineState::create();
  return state;
}

namespace {

// No default case: a value outside the enumerators falls through to the last return and counts as
// type 1.
std::uint8_t type_number(velmora::ServiceType type) {
  switch (type) {
    case velmora::ServiceType::InterneUlv:
      return 1;
    case velmora::ServiceType::SurfaceWeb:
      return 2;
    case velmora::ServiceType::InterUlv:
      return 3;
  }
  return 1;
}

// The pointer goes into the constant table, so it stays valid for the whole run; null for an id
// the table lacks.
const BuiltinService* builtin(std::string_view id) {
  auto it = std::find_if(kBuiltinServices.begin(), kBuiltinServices.end(),
                         [&](const BuiltinService& row) { return row.id == id; });
  return it == kBuiltinServices.end() ? nullptr : &*it;
}

}  // namespace

namespace state {

std::vector<ServiceSummary> build_service_entries(const ServiceManager& manager) {
  return build_service_entries(manager.installed_services());
}

std::vector<ServiceSummary> build_service_entries(
    const std::vector<velmora::InstalledService>& installed) {
  std::vector<ServiceSummary> list;
  // Upper bound, reached when no installed service is in the table. With 2 installed, one of them
  // a table row, 12 places are reserved and 2 + 8 + 1 = 11 filled.
  list.reserve(installed.size() + kBuiltinServices.size() + 1);
  for (const auto& service : installed) {
    const BuiltinService* row = builtin(service.manifest.id);
    ServiceSummary summary = summary_of(service.manifest);
    summary.installed = true;
    // A manifest carries no favourite mark here: an installed service outside the table is never a
    // favourite.
    summary.favorite = row != nullptr && row->favorite;
    list.push_back(std::move(summary));
  }
  for (const BuiltinService& row : kBuiltinServices) {
    bool is_installed = std::any_of(installed.begin(), installed.end(),
                                    [&](const auto& s) { return s.manifest.id == row.id; });
    // Its manifest entry is already in the list; adding the row too would show the same id twice.
    if (is_installed) continue;
    list.push_back(ServiceSummary{.id = std::string(row.id),
                                  .name = std::string(row.name),
                                  .description = std::string(row.description),
                                  .icon = std::string(row.icon),
                                  .version = "0.1.0",
                                  .developer = "Velmora",
                                  .community = false,
                                  .installed = false,
                                  .favorite = row.favorite,
                                  .service_type = row.service_type});
  }
  list.push_back(market_entry());
  return list;
}

ServiceSummary summary_of(const velmora::ServiceManifest& m) {
  return ServiceSummary{.id = m.id,
                        .name = m.name,
                        .description = m.description,
                        .icon = m.icon,
                        .version = m.version,
                        .developer = m.developer,
                        .community = m.source == velmora::ServiceSource::Tiers,
                        .installed = false,
                        .favorite = false,
                        .service_type = type_number(m.service_type)};
}

void open_tab(AppState& state, const ServiceSummary& service) {
  for (std::size_t i = 0; i < state.tabs.size(); ++i) {
    // Compares `service_id`, not the tab's `id`, which skips tabs that stand for no service.
    if (state.tabs[i].service_id && *state.tabs[i].service_id == service.id) {
      state.active_tab = i;
      return;
    }
  }
  state.tabs.push_back(TabInfo{service.id, service.name, service.id, true});
  state.active_tab = state.tabs.size() - 1;
}

void close_tab(AppState& state, std::size_t index) {
  if (index >= state.tabs.size() || !state.tabs[index].closable) return;
  state.tabs.erase(state.tabs.begin() + static_cast<std::ptrdiff_t>(index));
  // Closing the last of three tabs while it is active moves `active_tab` from 2 to 1. The home tab
  // keeps the list from becoming empty, where `size() - 1` would wrap around.
  if (state.active_tab >= state.tabs.size()) state.active_tab = state.tabs.size() - 1;
}

}  // namespace state
}  // namespace central
