#include "services/market/install_tasks.h"

#include <platform/log.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>
#include <memory>
#include <variant>

#include "service_manager/package_preflight.h"
#include "service_manager/registry.h"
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

// The checks, then for an update the stop of a running service, then the installation: one step
// on the worker pool, so that the package is hashed off the UI thread, nothing is stopped or
// written before every check has passed, and once the stop has begun the installation follows
// whatever happens to the page. The stop token ends the extraction when the hub ends meanwhile
// (its folder put back).
platform::Result<std::string, std::string> check_and_install(
    bool update, const ServiceManager& manager, const std::string& service_id,
    const std::string& version, const velmora::MarketCatalog& catalog, const std::string& package,
    std::stop_token stop) {
  if (auto checked = market_client::check_package(catalog, service_id, version, package);
      !checked) {
    return platform::err(checked.error().display());
  }
  if (auto fits = service_manager::package_preflight::check(
          package, service_id, version, service_manager::registry::services_dir());
      !fits) {
    return platform::err(fits.error());
  }
  auto& running = manager.launcher();
  if (update && service_manager::launcher::is_running(running, service_id)) {
    if (auto stopped = service_manager::launcher::stop(running, service_id); !stopped) {
      return platform::err(stopped.error());
    }
  }
  return manager.install_package(package, std::move(stop));
}

// Verifies the downloaded package, installs it (an update first stops the running service) and
// reports. Runs in the hub's scope, not the page's: once the bytes are in, leaving the
// page must not cut the operation off nor leave its status unfinished.
boost::asio::awaitable<void> finish_package(bool update, std::string service_id,
                                            std::string version,
                                            ui::Signal<MarketState> market_state,
                                            ServiceManager manager, MarketClient client,
                                            std::shared_ptr<const std::string> package,
                                            std::function<void()> installed_changed) {
  // Nothing is stopped or installed before the package has passed the checks against the
  // catalogue, fetched anew.
  platform::Result<std::string, std::string> installed;
  std::string logged;  // the failure as logged: a market error's original follows its text
  if (auto catalog = co_await client.fetch_catalog(); !catalog) {
    installed = platform::err(catalog.error().display());
    logged = catalog.error().log_text();
  } else {
    auto listed = std::make_shared<const velmora::MarketCatalog>(std::move(*catalog));
    // Named before the co_await: GCC 12 destroys a closure made inside a co_await expression
    // twice.
    auto job = [manager, service_id, version, listed, package, update](std::stop_token stop) {
      return check_and_install(update, manager, service_id, version, *listed, *package,
                               std::move(stop));
    };
    installed = co_await ui::blocking(std::move(job));
  }
  if (!installed) {
    platform::log::error(kLogTarget, "{}{}",
                         update ? "Mise à jour échouée: " : "Installation echouee: ",
                         escape_control(logged.empty() ? installed.error() : logged));
    set_status(market_state, service_id, InstallStatus::failed(installed.error()));
    co_return;
  }
  if (!update) {
    platform::log::info(kLogTarget, "Service installe: {}", escape_control(*installed));
    set_status(market_state, service_id, InstallStatus::done());
    if (installed_changed) installed_changed();
    co_return;
  }
  platform::log::info(kLogTarget, "Service mis à jour: {} -> v{}", escape_control(service_id),
                      escape_control(version));
  set_status(market_state, service_id, InstallStatus::done());
  market_state.update([&](MarketState& s) {
    std::erase_if(s.updates, [&](const ServiceUpdate& u) { return u.service_id == service_id; });
  });
}

// What the download has received, as the client last reported it.
struct Received {
  std::uint64_t bytes = 0;
  std::optional<std::uint64_t> total;
  bool reported = true;  // the status shows these figures
};

// Every kProgressInterval, the figures received since the last look go to the status: the page
// is redrawn at most that often, and never lags the download by more.
boost::asio::awaitable<void> report_progress(std::shared_ptr<Received> received,
                                             ui::Signal<MarketState> market_state,
                                             std::string service_id) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    timer.expires_after(kProgressInterval);
    auto [ec] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return;
    if (received->reported) continue;
    // Another service's operation has the status since: its page must not lose it.
    const auto& now = market_state.peek().install_status;
    if (!now || now->first != service_id || now->second.kind != InstallStatus::Kind::Downloading) {
      continue;
    }
    received->reported = true;
    set_status(market_state, service_id,
               InstallStatus::downloading(received->bytes, received->total));
  }
}

// The download with its progress reports, or none when `stop` was requested first.
boost::asio::awaitable<std::optional<market_client::MarketResult<std::string>>> download(
    MarketClient client, std::string service_id, std::string version,
    ui::Signal<MarketState> market_state, std::shared_ptr<DownloadStop> stop) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto received = std::make_shared<Received>();
  market_client::Progress progress = [received](std::uint64_t bytes,
                                                std::optional<std::uint64_t> total) {
    *received = Received{bytes, total, false};
  };
  auto reports = report_progress(received, market_state, service_id);
  auto body = client.download_package(service_id, version, std::move(progress));
  if (!stop) {
    auto outcome = co_await (std::move(body) || std::move(reports));
    co_return std::get<0>(std::move(outcome));
  }
  auto outcome = co_await (std::move(body) || std::move(reports) || stop_requested(stop));
  stop->finished();
  if (outcome.index() != 0) co_return std::nullopt;
  co_return std::get<0>(std::move(outcome));
}

// The two tasks differ in their texts, in the stop before an update, and in what a successful
// update also removes from the market state. The download belongs to the page; what follows it
// goes to `finisher`.
boost::asio::awaitable<void> package_task(bool update, std::string service_id, std::string version,
                                          ui::Signal<MarketState> market_state,
                                          ServiceManager manager, market_client::Limits limits,
                                          ui::Spawner finisher, std::shared_ptr<DownloadStop> stop,
                                          std::function<void()> installed_changed) {
  // Read at the start of every task, so a changed variable counts from the next one.
  MarketClient client(market_client::base_url_from_env(), limits);
  auto outcome = co_await download(client, service_id, version, market_state, std::move(stop));
  if (!outcome) {
    platform::log::info(kLogTarget, "Téléchargement annulé: {}", escape_control(service_id));
    market_state.update([&](MarketState& s) {
      if (s.install_status && s.install_status->first == service_id) s.install_status.reset();
    });
    co_return;
  }
  auto& downloaded = *outcome;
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
                                std::move(package), std::move(installed_changed)));
}

}  // namespace

boost::asio::awaitable<void> stop_requested(std::shared_ptr<DownloadStop> stop) {
  if (stop->requested_) co_return;
  auto timer = std::make_shared<boost::asio::steady_timer>(
      co_await boost::asio::this_coro::executor, boost::asio::steady_timer::time_point::max());
  stop->waiting_ = timer;
  co_await timer->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
}

boost::asio::awaitable<void> install_task(std::string service_id, std::string version,
                                          ui::Signal<MarketState> market_state,
                                          ServiceManager manager, ui::Spawner finisher,
                                          market_client::Limits limits,
                                          std::shared_ptr<DownloadStop> stop,
                                          std::function<void()> installed_changed) {
  return package_task(false, std::move(service_id), std::move(version), std::move(market_state),
                      std::move(manager), limits, std::move(finisher), std::move(stop),
                      std::move(installed_changed));
}

boost::asio::awaitable<void> update_task(std::string service_id, std::string version,
                                         ui::Signal<MarketState> market_state,
                                         ServiceManager manager, ui::Spawner finisher,
                                         market_client::Limits limits,
                                         std::shared_ptr<DownloadStop> stop) {
  return package_task(true, std::move(service_id), std::move(version), std::move(market_state),
                      std::move(manager), limits, std::move(finisher), std::move(stop), {});
}

}  // namespace central::services::market::service_detail
