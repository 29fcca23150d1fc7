/*
 * Builds the market screen and keeps its catalogue and update list current. Mounting takes the
 * hub's registry or creates one, resets the state, then starts a check that fetches the catalogue
 * and writes the entries and available updates into the shared signal. The sidebar and the
 * catalogue or detail page are handed that same signal, and pages reach the installs' spawner,
 * stop handles and a repeat of the check through the context provided here.
 */
#include "services/market/market_view.h"

#include <platform/log.h>
#include <velmora/market.h>

#include <iterator>

#include "app_context.h"
#include "services/market/catalog.h"
#include "services/market/install_registry.h"
#include "services/market/service_detail.h"
#include "services/market/sidebar.h"
#include "ui/callback.h"

namespace central::services::market {
namespace {

// Without min-height: 0 at each level, a flex child would not shrink below its content, and the
// innermost pane would grow instead of scrolling.
constexpr std::string_view kLayoutStyle =
    "display: flex; flex-grow: 1; flex-shrink: 1; flex-basis: 0; min-height: 0; overflow: "
    "hidden;";
constexpr std::string_view kMainStyle =
    "flex: 1; min-height: 0; display: flex; flex-direction: column; overflow: hidden;";
constexpr std::string_view kScrollStyle =
    "flex: 1; min-height: 0; padding: 24px; overflow-y: auto; overflow-x: hidden;";

}  // namespace

std::vector<service_manager::CatalogueVersion> catalog_pairs(
    const velmora::MarketCatalog& catalog) {
  std::vector<service_manager::CatalogueVersion> pairs;
  pairs.reserve(catalog.official.size() + catalog.community.size());
  // Official entries come first and nothing is deduplicated: 3 official and 2 community entries
  // give 5 pairs, even if an id is in both lists.
  for (const auto* list : {&catalog.official, &catalog.community}) {
    for (const velmora::MarketEntry& entry : *list) {
      pairs.emplace_back(entry.manifest.id, entry.manifest.version);
    }
  }
  return pairs;
}

boost::asio::awaitable<void> check_updates_task(ServiceManager manager,
                                                ui::Signal<MarketState> market_state,
                                                market_client::Limits limits) {
  const market_client::MarketClient client(market_client::base_url_from_env(), limits);
  auto catalog = co_await client.fetch_catalog();
  if (!catalog) {
    std::string text = catalog.error().display();
    platform::log::debug(kLogTarget, "Vérification des mises à jour échouée: {}",
                         platform::log::escape_control(catalog.error().log_text()));
    // Only the catalogue is marked as failed; updates found by an earlier check stay listed.
    market_state.update([&](MarketState& s) {
      s.published = PublishedCatalog{PublishedCatalog::Kind::Failed, std::move(text), {}};
    });
    co_return;
  }
  // Has to precede the moves below, which empty the two lists that catalog_pairs reads.
  std::vector<ServiceUpdate> updates = manager.check_updates(catalog_pairs(*catalog));
  PublishedCatalog published{PublishedCatalog::Kind::Loaded, {}, std::move(catalog->official)};
  published.entries.insert(published.entries.end(),
                           std::make_move_iterator(catalog->community.begin()),
                           std::make_move_iterator(catalog->community.end()));
  market_state.update([&](MarketState& s) { s.published = std::move(published); });
  if (!updates.empty()) {
    platform::log::info(kLogTarget, "Market: {} mise(s) à jour disponible(s)", updates.size());
  }
  // Replaced even when empty: a check run again after an uninstall drops what no longer holds.
  market_state.update([&](MarketState& s) { s.updates = std::move(updates); });
}

void check_updates(const ui::Spawner& spawner, const ServiceManager& manager,
                   const ui::Signal<MarketState>& market_state,
                   const market_client::Limits& limits) {
  // The coroutine takes its parameters by value, so the references received here need not outlive
  // this call.
  spawner.spawn(check_updates_task(manager, market_state, limits));
}

ui::Element MarketView(ui::Scope& cx) {
  ServiceManager manager = use_service_manager(cx);
  // Below the hub, its registry: the state outlives this mount (starting fresh but for an
  // operation still running or ended unseen) and the tasks run in the hub's scope. A view
  // mounted on its own keeps both to itself.
  const InstallRegistry& registry = cx.use_hook([&] {
    const auto* hub = cx.try_context<InstallRegistry>();
    return hub != nullptr ? *hub : make_install_registry(cx);
  });
  // Must run before selected_id is read below: the reset clears the previous mount's selection, so
  // the view opens on the catalogue.
  cx.use_hook([&] { return std::make_shared<MarketMount>(registry); });
  const ui::Signal<MarketState> market_state = registry.market_state;
  // Spawned in this view's scope, unlike installs, which use the registry's spawner: a check
  // belongs to the mount that asked for it.
  const ui::Callback<void()>& check = cx.use_hook([&] {
    return ui::Callback<void()>(
        [spawner = cx.spawner(), manager, market_state, limits = market_limits(cx)] {
          check_updates(spawner, manager, market_state, limits);
        });
  });
  cx.use_hook([&] {
    cx.provide_context(MarketTasks{registry.spawner, registry.stops, check});
    return true;
  });
  // Reads no signal: runs once, after the first render of this mount.
  cx.use_effect([check] { check(); });

  // Uses read() where the mount code uses peek(), so that a change of selection renders the view
  // again.
  const std::optional<std::string> selected = market_state.read().selected_id;
  // Keyed by the service: another service's page mounts fresh, dropping the tasks of the last.
  ui::Element content =
      selected ? ui::component(service_detail::ServiceDetail,
                               service_detail::ServiceDetailProps{market_state})
                     .key(*selected)
               : ui::component(catalog::MarketCatalog, catalog::MarketCatalogProps{market_state});
  // The sidebar sits outside the scrolling pane and stays in place while the page moves.
  return ui::div(
      {ui::style(std::string(kLayoutStyle))},
      {ui::component(sidebar::MarketSidebar, sidebar::MarketSidebarProps{market_state}),
       ui::div({ui::style(std::string(kMainStyle))},
               {ui::div({ui::style(std::string(kScrollStyle))}, {std::move(content)})})});
}

}  // namespace central::services::market
