// The market tab's page: `MarketView` shows the market state (the hub's one signal, started
// fresh at each mount as install_registry.h says; shared with the sidebar, the catalogue and the
// detail page) and runs the background update check, which
// asks the market server for its catalogue and lists the installed services whose catalogue
// version is greater by SemVer precedence: once per mount, and again after each install and
// uninstall. UI thread only.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <vector>

#include "services/market/market_state.h"
#include "state.h"
#include "ui/element.h"
#include "ui/scope.h"
#include "ui/signal.h"

namespace velmora {
struct MarketCatalog;
}

namespace central::services::market {

inline constexpr const char* kLogTarget = "velmora_central::services::market";

// The page of the market tab; no props.
ui::Element MarketView(ui::Scope& cx);

// Spawns one check_updates_task through `spawner` (MarketView's scope).
void check_updates(const ui::Spawner& spawner, const ServiceManager& manager,
                   const ui::Signal<MarketState>& market_state,
                   const market_client::Limits& limits);

// Fetches the catalogue from the market server named by VELMORA_ORIGIN_URL (read now), keeps its
// entries as `published` and replaces `updates` with the installed services that have greater
// catalogue versions (INFO with their count when there are any). A failure is one DEBUG line and
// marks `published` failed with the error's display text; `updates` stays.
boost::asio::awaitable<void> check_updates_task(ServiceManager manager,
                                                ui::Signal<MarketState> market_state,
                                                market_client::Limits limits = {});

// The (id, version) pair of every catalogue entry, official list first, in list order, whatever
// the entry's `downloadable` says.
std::vector<service_manager::CatalogueVersion> catalog_pairs(const velmora::MarketCatalog& catalog);

}  // namespace central::services::market
