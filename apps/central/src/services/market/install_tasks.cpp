#include "services/market/install_tasks.h"

#include <platform/log.h>

#include <memory>

#include "services/market/service_detail.h"
#include "ui/blocking.h"

namespace central::services::market::service_detail {
namespace {

using market_client::MarketClient;
using platform::log::escape_control;

void set_status(const ui::Signal<MarketState>& market_state, const std::string& service_id,
                InstallStatus status) {
  market_state.update(
      [&](MarketState& s) { s.install_status.emplace(service_id, std::move(status)); });
}

// Stops the service when it runs, then installs: one step on the worker pool, so that once the
// stop has begun the installation follows whatever happens to the page.
platform::Result<std::string, std::string> stop_and_install(const ServiceManager& manager,
                                                            const std::string& service_id,
                                                            const std::string& package,
                                                            std::stop_token stop) {
  auto& running = manager.launcher();
  if (service_manager::launcher::is_running(running, service_id)) {
    if (auto stopped = service_manager::launcher::stop(running, service_id); !stopped) {
      return platform::err(stopped.error());
    }
  }
  return manager.install_package(package, std::move(stop));
}

// Verifies the downloaded package, installs it (an update first stops the running service) and
// reports. Runs in the market view's scope, not the page's: once the bytes are in, leaving the
// page must not cut the operation off nor leave its status unfinished.
boost::asio::awaitable<void> finish_package(bool update, std::string service_id,
                                            std::string version,
                                            ui::Signal<MarketState> market_state,
                                            ServiceManager manager, MarketClient client,
                                            std::shared_ptr<const std::string> package) {
  // Nothing is stopped or installed before the package matches the catalogue's checksum.
  platform::Result<std::string, std::string> installed;
  if (auto verified = co_await client.verify_package(service_id, version, *package); !verified) {
    installed = platform::err(verified.error().display());
  } else {
    // Named before the co_await: GCC 12 destroys a closure made inside a co_await expression
    // twice.
    // The stop token ends the extraction when the hub ends meanwhile (its folder put back).
    auto job = [manager, service_id, package, update](std::stop_token stop) {
      return update ? stop_and_install(manager, service_id, *package, std::move(stop))
                    : manager.install_package(*package, std::move(stop));
    };
    installed = co_await ui::blocking(std::move(job));
  }
  if (!installed) {
    platform::log::error(kLogTarget, "{}{}",
                         update ? "Mise à jour échouée: " : "Installation echouee: ",
                         escape_control(installed.error()));
    set_status(market_state, service_id, InstallStatus::failed(installed.error()));
    co_return;
  }
  if (!update) {
    // The id the package's manifest names, which need not be the one clicked.
    platform::log::info(kLogTarget, "Service installe: {}", escape_control(*installed));
    set_status(market_state, service_id, InstallStatus::done());
    co_return;
  }
  platform::log::info(kLogTarget, "Service mis à jour: {} -> v{}", escape_control(service_id),
                      escape_control(version));
  set_status(market_state, service_id, InstallStatus::done());
  market_state.update([&](MarketState& s) {
    std::erase_if(s.updates, [&](const ServiceUpdate& u) { return u.service_id == service_id; });
  });
}

// The two tasks differ in their texts, in the stop before an update, and in what a successful
// update also removes from the market state. The download belongs to the page; what follows it
// goes to `finisher`.
boost::asio::awaitable<void> package_task(bool update, std::string service_id, std::string version,
                                          ui::Signal<MarketState> market_state,
                                          ServiceManager manager, market_client::Limits limits,
                                          ui::Spawner finisher) {
  // Read at the start of every task, so a changed variable counts from the next one.
  MarketClient client(market_client::base_url_from_env(), limits);
  auto downloaded = co_await client.download_package(service_id, version);
  if (!downloaded) {
    std::string text = downloaded.error().display();
    platform::log::error(kLogTarget, "{}{}",
                         update ? "Téléchargement mise à jour échoué: " : "Telechargement echoue: ",
                         escape_control(downloaded.error().log_text()));
    set_status(market_state, service_id, InstallStatus::failed(std::move(text)));
    co_return;
  }
  set_status(market_state, service_id, InstallStatus::installing());
  auto package = std::make_shared<const std::string>(std::move(*downloaded));
  finisher.spawn(finish_package(update, std::move(service_id), std::move(version),
                                std::move(market_state), std::move(manager), std::move(client),
                                std::move(package)));
}

}  // namespace

boost::asio::awaitable<void> install_task(std::string service_id, std::string version,
                                          ui::Signal<MarketState> market_state,
                                          ServiceManager manager, ui::Spawner finisher,
                                          market_client::Limits limits) {
  return package_task(false, std::move(service_id), std::move(version), std::move(market_state),
                      std::move(manager), limits, std::move(finisher));
}

boost::asio::awaitable<void> update_task(std::string service_id, std::string version,
                                         ui::Signal<MarketState> market_state,
                                         ServiceManager manager, ui::Spawner finisher,
                                         market_client::Limits limits) {
  return package_task(true, std::move(service_id), std::move(version), std::move(market_state),
                      std::move(manager), limits, std::move(finisher));
}

}  // namespace central::services::market::service_detail
