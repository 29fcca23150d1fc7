/*
 * Carries the install status from one market view to the next: a mount's destructor stores the
 * status it leaves, and the following mount's constructor weighs the live status against it before
 * resetting the rest.
 */
#include "services/market/install_registry.h"

namespace central::services::market {

InstallRegistry make_install_registry(const ui::Scope& cx) {
  return InstallRegistry{cx.spawner(), ui::Signal<MarketState>(MarketState{}),
                         std::make_shared<DownloadStops>(), std::make_shared<InstallPair>()};
}

MarketState fresh_market_state(const InstallPair& current, const InstallPair& left_with) {
  MarketState fresh;
  // Left at Installing and now Done, the pairs differ and Done is kept; left at Done and still
  // Done, it is dropped.
  if (current && (current->second.busy() || current != left_with)) fresh.install_status = current;
  return fresh;
}

MarketMount::MarketMount(const InstallRegistry& registry) : registry_(registry) {
  const MarketState& now = registry_.market_state.peek();
  registry_.market_state.set(fresh_market_state(now.install_status, *registry_.left_with));
}

MarketMount::~MarketMount() { *registry_.left_with = registry_.market_state.peek().install_status; }

}  // namespace central::services::market
