#include "services/active_service_view.h"

#include <vector>

#include "app_context.h"
#include "services/external_service_view.h"
#include "services/home.h"
#include "services/market/market_view.h"

namespace central::services {

ui::Element ActiveServiceView(ui::Scope& cx) {
  auto app_state = use_app_state(cx);
  const std::vector<TabInfo> tabs = app_state.read().tabs;
  const std::size_t active = app_state.read().active_tab;
  if (active >= tabs.size() || !tabs[active].service_id) return ui::component(HomeView);
  const std::string& id = *tabs[active].service_id;
  if (id == kMarketId) return ui::component(market::MarketView);
  // Keyed by the service, so each service's panel has its own busy guard and tasks.
  return ui::component(ExternalServiceView, ExternalServiceViewProps{id}).key(id);
}

}  // namespace central::services
