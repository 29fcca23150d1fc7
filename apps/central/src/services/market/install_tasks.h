// The install and update tasks of the service detail page: download a package from the market
// server, check it against the checksum its catalogue entry publishes, then install it (an
// update first stops the running service). Each step is reported in `install_status` of the
// market state, the only channel between a task and the page. The blocking part (stop and
// installer) runs on the UI layer's worker pool. The download belongs to the page: dropped with
// it, the task writes nothing more. Once the bytes are in, the rest runs through a `finisher`
// spawner (the market view's scope), so leaving the page never cuts an operation off half-way.
// Tasks run on the UI thread.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>

#include "market_client.h"
#include "services/market/market_state.h"
#include "state.h"
#include "ui/scope.h"
#include "ui/signal.h"

namespace central::services::market::service_detail {

// Downloads `version` of `service_id` from the market server that VELMORA_ORIGIN_URL names (read
// when the task starts), checks it against the catalogue's checksum and installs it:
// install_status goes Installing once the bytes are in, then Done or Failed(text). Logs
// "Service installe: …" (the id the package's manifest names) or one ERROR line. `limits`
// bound the market client's waits and answers.
boost::asio::awaitable<void> install_task(std::string service_id, std::string version,
                                          ui::Signal<MarketState> market_state,
                                          ServiceManager manager, ui::Spawner finisher,
                                          market_client::Limits limits = {});

// The same for an update to the catalogue `version`: a running service is stopped (and left
// stopped) only once the package has been verified; on success the service's entries leave
// `updates`.
boost::asio::awaitable<void> update_task(std::string service_id, std::string version,
                                         ui::Signal<MarketState> market_state,
                                         ServiceManager manager, ui::Spawner finisher,
                                         market_client::Limits limits = {});

}  // namespace central::services::market::service_detail
