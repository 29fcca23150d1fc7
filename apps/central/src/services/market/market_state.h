// The market view's state: `MarketState`, the one record the market components share through a
// signal that the hub keeps for every mount of `MarketView`, with its catalogue category
// `MarketCategory` and the progress of a package operation `InstallStatus`. Plain values; UI thread
// only, like the signal that holds them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <velmora/market.h>

#include "clients/market_client.h"
#include "service_manager/service_manager.h"
#include "ui/callback.h"
#include "ui/scope.h"

namespace central::services::market {

using service_manager::ServiceUpdate;

enum class MarketCategory : std::uint8_t {
  Decouvrir = 0,
  Officiels = 1,
  Communaute = 2,
  Installes = 3,
  AuMarche = 4,  // what the market server publishes beyond the hub's own services
};

// The market server's catalogue as the view's update check left it.
struct PublishedCatalog {
  enum class Kind : std::uint8_t { Loading, Failed, Loaded };
  Kind kind = Kind::Loading;
  std::string error;                          // Failed: the MarketError display text
  std::vector<velmora::MarketEntry> entries;  // Loaded: official, then community, in list order
  bool operator==(const PublishedCatalog&) const = default;
};

// The progress of one install or update; `message` is the failure text of Failed only, the byte
// counts are those of Downloading only.
struct InstallStatus {
  enum class Kind : std::uint8_t { Downloading, Installing, Done, Failed };
  Kind kind = Kind::Downloading;
  std::string message;
  std::uint64_t received = 0;          // bytes of the package so far
  std::optional<std::uint64_t> total;  // the length the server announced, when it did

  static InstallStatus downloading(std::uint64_t received = 0,
                                   std::optional<std::uint64_t> total = std::nullopt) {
    return {Kind::Downloading, {}, received, total};
  }
  static InstallStatus installing() { return {Kind::Installing, {}}; }
  static InstallStatus done() { return {Kind::Done, {}}; }
  static InstallStatus failed(std::string message) { return {Kind::Failed, std::move(message)}; }
  // Downloading or Installing: the operation has not ended yet.
  bool busy() const { return kind == Kind::Downloading || kind == Kind::Installing; }
  bool operator==(const InstallStatus&) const = default;
};

struct MarketState {
  std::string search_text;                 // as typed: untrimmed, not lower-cased
  std::vector<ServiceUpdate> updates;      // found by the update check, in the order found
  std::optional<std::string> selected_id;  // set: the detail page of that service is shown
  // The service whose page its back button, Escape or its uninstall just left: its card takes the
  // focus as the catalogue comes back. Any other way to the catalogue clears it.
  std::optional<std::string> left_page;
  // Left by an uninstall: the services the catalogue listed around its card, those after it
  // first, then those before it, nearest first. Where its card is gone, the first of them still
  // listed takes the focus, or the catalogue's heading when none is. Cleared with left_page.
  std::vector<std::string> left_neighbours;
  // The last install or update, whichever service it was for; every click and task step
  // replaces the whole pair.
  std::optional<std::pair<std::string, InstallStatus>> install_status;
  MarketCategory category = MarketCategory::Installes;
  std::uint8_t type_filter = 0;  // 0 every type, else a ServiceSummary service_type
  PublishedCatalog published;
  bool operator==(const MarketState&) const = default;
};

// Label and colour of the source badge: community services against official ones.
struct SourceLook {
  std::string_view label;
  std::string_view color;
};
constexpr SourceLook source_look(bool community) {
  return community ? SourceLook{"Communauté", "#f59e0b"} : SourceLook{"Officiel", "#10b981"};
}

namespace service_detail {
class DownloadStop;
}

// Provided by the market view to its pages as UI context: installs and updates run through
// `spawner` (the hub's, install_registry.h), whatever happens to the page or the view meanwhile,
// so a page reopened during a download finds it still coming and can end it through that
// service's stop handle.
struct MarketTasks {
  ui::Spawner spawner;
  // The stop handle of each service's download; only touched on the UI thread.
  std::shared_ptr<std::map<std::string, std::shared_ptr<service_detail::DownloadStop>>> stops;
  // Runs the view's update check again: the installed services changed.
  ui::Callback<void()> check_updates;
};

// Where the rest of a page's install or update runs: the hub's scope, or the page's own
// (`own`) when the page is mounted without a market view.
inline ui::Spawner market_tasks(const ui::Scope& cx, const ui::Spawner& own) {
  const auto* provided = cx.try_context<MarketTasks>();
  return provided != nullptr ? provided->spawner : own;
}

// What an install or uninstall calls once the installed services changed: the market view's
// update check, or nothing when the page is mounted without a market view.
inline std::function<void()> market_recheck(const ui::Scope& cx) {
  const auto* provided = cx.try_context<MarketTasks>();
  if (provided == nullptr) return {};
  return [check = provided->check_updates] { check(); };
}

// Asks the market again for a catalogue whose last fetch failed: marks it loading, then runs
// `check` (market_recheck's). Nothing happens while it loads or once it came, nor without a check.
inline void fetch_again_if_failed(const ui::Signal<MarketState>& market_state,
                                  const std::function<void()>& check) {
  if (!check || market_state.peek().published.kind != PublishedCatalog::Kind::Failed) return;
  market_state.update([](MarketState& s) { s.published = PublishedCatalog{}; });
  check();
}

// The market client's bounds for the market tasks: the defaults, unless an ancestor provides
// others as UI context (tests shorten the waits that way).
inline market_client::Limits market_limits(const ui::Scope& cx) {
  const auto* provided = cx.try_context<market_client::Limits>();
  return provided != nullptr ? *provided : market_client::Limits{};
}

}  // namespace central::services::market
