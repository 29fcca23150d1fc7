// The hub's hold on package operations. Installs and updates run in the scope of the hub's root
// (App), not in the market view's: switching to "Salon" or to any other tab or view never ends
// one; "Annuler" or the hub's end does. The registry keeps, keyed by service id, each download's
// stop handle, and the market's state signal across mounts of the market view: each mount starts
// from the state's values at creation, but for an install status whose operation is still
// running or ended while no market view showed it. UI thread only.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "services/market/market_state.h"
#include "ui/scope.h"
#include "ui/signal.h"

namespace central::services::market {

using InstallPair = std::optional<std::pair<std::string, InstallStatus>>;
using DownloadStops = std::map<std::string, std::shared_ptr<service_detail::DownloadStop>>;

struct InstallRegistry {
  ui::Spawner spawner;  // App's: a task spawned here lives as long as the hub
  ui::Signal<MarketState> market_state;
  std::shared_ptr<DownloadStops> stops;
  // The install status the last market view was left with: an outcome the person has seen.
  std::shared_ptr<InstallPair> left_with;
};

// A registry whose tasks run in `cx`'s scope (App's shell provides it to the whole tree).
InstallRegistry make_install_registry(const ui::Scope& cx);

// What a new mount of the market view starts with: MarketState's values at creation, keeping
// `current` only while its operation is running or when it changed since the last view was
// left (`left_with`): an outcome reached meanwhile is shown once.
MarketState fresh_market_state(const InstallPair& current, const InstallPair& left_with);

// One mount of the market view on the registry's state: resets it to fresh_market_state on
// construction and records what the view leaves with when the last copy goes.
class MarketMount {
 public:
  explicit MarketMount(const InstallRegistry& registry);
  ~MarketMount();
  MarketMount(const MarketMount&) = delete;
  MarketMount& operator=(const MarketMount&) = delete;

 private:
  InstallRegistry registry_;
};

}  // namespace central::services::market
