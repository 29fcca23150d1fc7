/*
 * Draws the page of the selected service and runs the actions its buttons start. Each render
 * rebuilds the service list, finds the selected id there or among the published entries, and
 * derives the buttons, status tile and progress from the market state, the launcher and the page's
 * own signals. Launch, stop and uninstall claim the page's `busy` signal, then spawn a coroutine
 * that makes the blocking call and clears it. Install and update are guarded instead by the shared
 * install status and the download's stop handle. Results come back through signals that the next
 * render reads.
 */
#include "services/market/service_detail.h"

#include <fmt/format.h>
#include <platform/log.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <vector>

#include "app_context.h"
#include "components/confirm_question.h"
#include "components/keys.h"
#include "components/service_type.h"
#include "service_manager/package_preflight.h"
#include "services/market/catalog.h"
#include "services/market/install_tasks.h"
#include "services/market/published.h"
#include "theme.h"
#include "ui/blocking.h"

namespace central::services::market::service_detail {
namespace {

namespace launcher = service_manager::launcher;

constexpr std::string_view kNotFoundStyle = "text-align: center; padding: 80px;";
// The three slots are filled in order with the background, border and text colours; `kBackStyle`
// and `kVersionBadgeStyle` take the same order.
constexpr std::string_view kNotFoundBackStyle =
    "padding: 8px 16px; background: {}; border: 1px solid {}; border-radius: 6px; color: {}; "
    "cursor: pointer; font-size: 12px; margin-bottom: 24px;";
// A word wider than the page (a long name) breaks instead of running under the scroll area's
// hidden side.
constexpr std::string_view kPageStyle =
    "display: flex; flex-direction: column; gap: 24px; max-width: 800px; "
    "overflow-wrap: anywhere;";
constexpr std::string_view kBackStyle =
    "align-self: flex-start; padding: 6px 14px; background: {}; border: 1px solid {}; "
    "border-radius: 6px; color: {}; cursor: pointer; font-size: 12px; display: flex; "
    "align-items: center; gap: 6px;";
constexpr std::string_view kHeaderRowStyle = "display: flex; gap: 24px; align-items: flex-start;";
// Two hex digits are appended to the colour as its alpha, so the argument must have the #rrggbb
// form: #f59e0b becomes #f59e0b30, about 19 percent opaque (0x30 is 48 of 255), fading to
// #f59e0b10, about 6 percent. A named or rgb() colour would give invalid CSS here, as it would in
// the type and source badges and the uninstall style.
constexpr std::string_view kIconBoxStyle =
    "width: 100px; height: 100px; background: linear-gradient(135deg, {0}30, {0}10); "
    "border-radius: 16px; display: flex; align-items: center; justify-content: center; "
    "flex-shrink: 0;";
constexpr std::string_view kNameStyle =
    "font-size: 28px; color: {}; font-weight: 600; margin-bottom: 8px;";
constexpr std::string_view kDescriptionStyle =
    "font-size: 14px; color: {}; line-height: 1.6; margin-bottom: 12px;";
constexpr std::string_view kBadgeRowStyle = "display: flex; gap: 8px; flex-wrap: wrap;";
constexpr std::string_view kTypeBadgeStyle =
    "display: flex; align-items: center; gap: 4px; padding: 4px 10px; background: {0}15; "
    "border: 1px solid {0}30; border-radius: 6px; font-size: 12px; color: {0};";
constexpr std::string_view kDotStyle =
    "width: 6px; height: 6px; border-radius: 50%; background: {};";
constexpr std::string_view kSourceBadgeStyle =
    "padding: 4px 10px; background: {0}15; border: 1px solid {0}30; border-radius: 6px; "
    "font-size: 12px; color: {0};";
constexpr std::string_view kVersionBadgeStyle =
    "padding: 4px 10px; background: {}; border: 1px solid {}; border-radius: 6px; font-size: "
    "12px; color: {};";
constexpr std::string_view kActionRowStyle = "display: flex; gap: 12px; flex-wrap: wrap;";
constexpr std::string_view kStopStyle =
    "padding: 12px 32px; background: #ef4444; color: white; border: none; border-radius: 8px; "
    "font-size: 14px; font-weight: 600; cursor: pointer;";
// The launch and install buttons share it: "Lancer" in the accent colour, "Installer" in the
// success colour or the raised one while it is disabled.
constexpr std::string_view kPrimaryStyle =
    "padding: 12px 32px; background: {}; color: white; border: none; border-radius: 8px; "
    "font-size: 14px; font-weight: 600; cursor: pointer;";
// Both slots get the same colour: plain `{}` slots take one argument each, unlike the numbered
// `{0}` ones above. "Annuler" uses this style too.
constexpr std::string_view kUninstallStyle =
    "padding: 12px 24px; background: transparent; color: {}; border: 1px solid {}40; "
    "border-radius: 8px; font-size: 14px; cursor: pointer;";
constexpr std::string_view kInstallBlockStyle = "display: flex; flex-direction: column; gap: 8px;";
constexpr std::string_view kUpdateBlockStyle = "display: flex; flex-direction: column; gap: 6px;";
constexpr std::string_view kUpdateStyle =
    "padding: 10px 24px; background: {}; color: white; border: none; border-radius: 8px; "
    "font-size: 13px; font-weight: 600; cursor: pointer; display: flex; align-items: center; "
    "gap: 8px;";
constexpr std::string_view kUpdateColor = "#f59e0b";
// The colour is written out again because this string is used without formatting; a change to
// `kUpdateColor` has to be made here too.
constexpr std::string_view kUpdateVersionsStyle = "font-size: 11px; color: #f59e0b;";
constexpr std::string_view kFailureStyle = "font-size: 12px; color: {};";
constexpr std::string_view kProgressTrackStyle =
    "width: 100%; height: 4px; background: {}; border-radius: 2px; overflow: hidden;";
// The percentage comes first, as a whole number from 0 to 100 computed in `progress_block`, then
// the colour.
constexpr std::string_view kProgressFillStyle =
    "width: {}%; height: 100%; background: {}; border-radius: 2px;";
constexpr std::string_view kProgressRowStyle =
    "display: flex; align-items: center; justify-content: space-between; gap: 12px;";
constexpr std::string_view kProgressTextStyle = "font-size: 12px; color: {};";
constexpr std::string_view kInfoGridStyle =
    "display: grid; grid-template-columns: repeat(2, 1fr); gap: 16px;";
constexpr std::string_view kInfoBoxStyle =
    "background: {}; border: 1px solid {}; border-radius: 8px; padding: 16px;";
constexpr std::string_view kInfoBoxRowStyle = "display: flex; gap: 12px; align-items: flex-start;";
constexpr std::string_view kInfoBoxTitleStyle =
    "font-size: 13px; color: {}; font-weight: 500; margin-bottom: 4px;";
constexpr std::string_view kInfoBoxTextStyle = "font-size: 12px; color: {}; line-height: 1.5;";
constexpr std::string_view kInfoRowStyle =
    "background: {}; border-radius: 8px; padding: 14px; display: flex; align-items: center; "
    "gap: 12px;";
constexpr std::string_view kInfoLabelStyle = "font-size: 11px; color: {}; margin-bottom: 2px;";
constexpr std::string_view kInfoValueStyle = "font-size: 14px; color: {}; font-weight: 500;";
// Added to the style of "Lancer", "Arrêter" and "Désinstaller" while they are disabled.
constexpr std::string_view kDimmed = " opacity: 0.6;";

// `kDimmed` is appended as one more declaration, so `style` has to end with a semicolon, as the
// styles passed here do.
std::string dimmed_if(bool locked, std::string style) {
  if (locked) style += kDimmed;
  return style;
}

// What the install status says about the shown service; a status naming another service
// counts as none.
struct OwnStatus {
  // Empty when there is no status for this service. An empty optional is unequal to every enum
  // value, so `busy()` and `done()` are both false then without a separate check.
  std::optional<InstallStatus::Kind> kind;
  // Set only for a Failed status, with its message; it is drawn under the install or update button
  // rather than in the page's `outcome` line.
  std::optional<std::string> failure;
  bool busy() const {
    return kind == InstallStatus::Kind::Downloading || kind == InstallStatus::Kind::Installing;
  }
  bool done() const { return kind == InstallStatus::Kind::Done; }
};

// The market state holds a single install status, as an (id, status) pair. Matching the id here
// keeps another service's download from locking this page or showing its failure on it. The result
// holds copies, so it does not depend on the state afterwards.
OwnStatus own_status(const MarketState& state, const std::string& service_id) {
  OwnStatus own;
  if (!state.install_status || state.install_status->first != service_id) return own;
  const InstallStatus& status = state.install_status->second;
  own.kind = status.kind;
  if (status.kind == InstallStatus::Kind::Failed) own.failure = status.message;
  return own;
}

// No status is mapped to Failed, which lands in the default case: both read "Installer", so after
// a failure the button offers the install again.
std::string_view install_label(const OwnStatus& own) {
  switch (own.kind.value_or(InstallStatus::Kind::Failed)) {
    case InstallStatus::Kind::Downloading:
      return "Telechargement...";
    case InstallStatus::Kind::Installing:
      return "Installation...";
    case InstallStatus::Kind::Done:
      return "Installe !";
    default:
      return "Installer";
  }
}

struct StatusTile {
  std::string_view icon, label;
};

// The order of the tests is the priority. A running service whose update is downloading shows
// "Téléchargement…", not "En cours"; Done and Failed are not tested, so they fall through to what
// the launcher and the service list say.
StatusTile status_tile(const OwnStatus& own, bool running, bool installed) {
  if (own.kind == InstallStatus::Kind::Downloading) return {"⏳", "Téléchargement…"};
  if (own.kind == InstallStatus::Kind::Installing) return {"⏳", "Installation…"};
  if (running) return {"🟢", "En cours"};
  if (installed) return {"✅", "Installé"};
  return {"📥", "Disponible"};
}

// The service's stop handle, shared by every page of it in the market view, so that a page
// reopened during the download can end it; a page of its own without a market view.
std::shared_ptr<DownloadStop> download_stop(const ui::Scope& cx, const std::string& service_id) {
  const auto* tasks = cx.try_context<MarketTasks>();
  if (tasks == nullptr || !tasks->stops) return std::make_shared<DownloadStop>();
  // `operator[]` inserts a null pointer for an id not seen before, which the next line fills.
  // Working through the reference stores the handle in the map, so the next page of this service
  // finds the same one. The return is a copy that shares ownership.
  std::shared_ptr<DownloadStop>& stop = (*tasks->stops)[service_id];
  if (!stop) stop = std::make_shared<DownloadStop>();
  return stop;
}

// Done has no label of its own here, unlike on the install button: an update still listed after a
// Done can be started, so it reads "Mettre à jour".
std::string_view update_label(const OwnStatus& own) {
  switch (own.kind.value_or(InstallStatus::Kind::Failed)) {
    case InstallStatus::Kind::Installing:
      return "Installation...";
    case InstallStatus::Kind::Downloading:
      return "Téléchargement...";
    default:
      return "Mettre à jour";
  }
}

// A button without a handler while `disabled`; `style` is already the dimmed one then.
ui::Element action_button(std::string label, std::string style, bool disabled,
                          std::function<void()> click) {
  // The disabled form drops `click` altogether, so a locked action cannot start even if a click
  // event reaches the button.
  if (disabled)
    return ui::button({ui::style(std::move(style)), ui::disabled(true)}, {std::move(label)});
  return ui::button({ui::style(std::move(style)), ui::on_click(std::move(click))},
                    {std::move(label)});
}

// A failed operation's text, or a launch's error text or notice, under the action row; nothing
// for an empty text.
ui::Element failure_line(const std::string& line, const ThemePalette& pal) {
  if (line.empty()) return ui::none();
  return ui::p({ui::style(fmt::format(kFailureStyle, pal.danger))}, {line});
}

// "12,4 Mo / 48,0 Mo", or "12,4 Mo reçus" without an announced length.
std::string progress_text(const InstallStatus& status) {
  using service_manager::package_preflight::size_text;
  if (!status.total) return size_text(status.received) + " reçus";
  return fmt::format("{} / {}", size_text(status.received), size_text(*status.total));
}

// Under the button while its package downloads: the bar, the byte counts and "Annuler".
ui::Element progress_block(const MarketState& state, const std::string& service_id,
                           const ThemePalette& pal, std::function<void()> cancel) {
  // Checks the raw status rather than `OwnStatus`, because the byte counts are needed too. An
  // Installing status draws nothing, so "Annuler" is offered only during the download.
  if (!state.install_status || state.install_status->first != service_id ||
      state.install_status->second.kind != InstallStatus::Kind::Downloading) {
    return ui::none();
  }
  const InstallStatus& status = state.install_status->second;
  // Whole percent, rounded down: 30 of 48 bytes gives 3000 / 48 = 62. `received` is capped at the
  // total, so 60 of 48 gives 100 and the bar cannot pass its track. An absent or zero total gives
  // 0, which also avoids a division by zero; the byte counts in the text still move.
  const std::uint64_t percent =
      status.total && *status.total > 0
          ? std::min<std::uint64_t>(status.received, *status.total) * 100 / *status.total
          : 0;
  return ui::fragment(
      {ui::div({ui::style(fmt::format(kProgressTrackStyle, pal.bg_raised))},
               {ui::div({ui::style(fmt::format(kProgressFillStyle, percent, pal.accent))})}),
       ui::div({ui::style(std::string(kProgressRowStyle))},
               {ui::span({ui::style(fmt::format(kProgressTextStyle, pal.text_secondary))},
                         {progress_text(status)}),
                ui::button({ui::style(fmt::format(kUninstallStyle, pal.danger, pal.danger)),
                            ui::on_click(std::move(cancel))},
                           {"Annuler"})})});
}

// Each blocking job is named before its co_await: GCC 12 destroys a closure made inside a
// co_await expression twice.
boost::asio::awaitable<void> launch_task(std::string service_id, std::string profile_id,
                                         ServiceManager manager, ui::Signal<bool> busy,
                                         ui::Signal<std::string> outcome) {
  // The coroutine's parameters are values, since it goes on after the click handler that spawned
  // it has returned and references could dangle. The job copies them in turn, so it owns what it
  // uses.
  auto launch = [manager, service_id, profile_id] {
    return manager.launch_service(service_id, profile_id);
  };
  auto launched = co_await ui::blocking(std::move(launch));
  // A launch that succeeds may still carry a notice, shown in the same place as an error. An empty
  // notice writes nothing: `on_launch` has already cleared the previous text.
  if (!launched) {
    platform::log::error(kLogTarget, "Lancement échoué: {}", launched.error());
    outcome.set(launched.error());
  } else if (!launched->notice.empty()) {
    outcome.set(launched->notice);
  }
  // Reached on success and on a reported failure alike. Leaving `busy` set would keep the page's
  // launch, stop, uninstall and update buttons disabled.
  busy.set(false);
}

boost::asio::awaitable<void> stop_task(std::string service_id, ServiceManager manager,
                                       ui::Signal<bool> busy) {
  auto stop = [manager, service_id] { return launcher::stop(manager.launcher(), service_id); };
  auto stopped = co_await ui::blocking(std::move(stop));
  busy.set(false);
  if (!stopped) platform::log::error(kLogTarget, "Arrêt échoué: {}", stopped.error());
}

// `neighbours`: the cards listed around the service's own before it was removed, which the
// catalogue focuses where its card is gone.
boost::asio::awaitable<void> uninstall_task(std::string service_id, ServiceManager manager,
                                            ui::Signal<MarketState> market_state,
                                            ui::Signal<bool> busy, ui::Signal<std::string> outcome,
                                            std::function<void()> installed_changed,
                                            std::vector<std::string> neighbours) {
  auto uninstall = [manager, service_id] { return manager.uninstall_service(service_id); };
  auto removed = co_await ui::blocking(std::move(uninstall));
  // Cleared before the result is looked at, so the early return on failure leaves the page
  // unlocked too.
  busy.set(false);
  if (!removed) {
    platform::log::error(kLogTarget, "Désinstallation échouée: {}", removed.error());
    outcome.set(removed.error());
    // A folder that could not be removed once set aside: the service is gone from the list.
    if (installed_changed && !manager.is_installed(service_id)) installed_changed();
    co_return;
  }
  platform::log::info(kLogTarget, "Service désinstallé: {}", service_id);
  if (installed_changed) installed_changed();
  // Back to the catalogue, unless the person has meanwhile gone to another page, with the focus
  // where the service's card was.
  if (market_state.peek().selected_id == service_id) {
    // One update for the three fields, so the page closes together with the id and neighbours that
    // the catalogue uses to place the focus.
    market_state.update([&](MarketState& s) {
      s.selected_id.reset();
      s.left_page = service_id;
      s.left_neighbours = std::move(neighbours);
    });
  }
}

// Claims the page's guard; false when its own work is already running.
bool claim(const ui::Signal<bool>& busy) {
  // There is no suspension between the test and the set, so a second click handled before the page
  // is redrawn finds the signal taken and is refused.
  if (busy.peek()) return false;
  busy.set(true);
  return true;
}

// Writes (id, Downloading) and readies the download's stop; false when this service's operation
// or download has not ended yet.
bool start_operation(const ui::Signal<MarketState>& market_state, const std::string& service_id,
                     const std::shared_ptr<DownloadStop>& stop) {
  // The handle is asked as well because the status alone is not enough: it names one service, so
  // an operation started on another may have replaced it while this download still runs. A null
  // `stop` skips this test.
  if (stop && stop->running()) return false;
  const auto& current = market_state.peek().install_status;
  if (current && current->first == service_id && current->second.busy()) return false;
  // Replaces whatever status was there, be it a Failed or Done one or another service's. The state
  // says Downloading from the click on, before the spawned task has done anything.
  market_state.update(
      [&](MarketState& s) { s.install_status.emplace(service_id, InstallStatus::downloading()); });
  // Done only after both tests have passed: resetting earlier could erase a stop already requested
  // of a download that is still running.
  if (stop) stop->reset();
  return true;
}

}  // namespace

void on_back(const ui::Signal<MarketState>& market_state) {
  market_state.update([](MarketState& s) {
    // `std::exchange` clears the selection and hands the old id to `left_page` in one step. The
    // neighbours are emptied because nothing was removed here; those of an earlier uninstall would
    // otherwise remain.
    s.left_page = std::exchange(s.selected_id, std::nullopt);
    s.left_neighbours.clear();
  });
}

void on_launch(const ui::Spawner& spawner, const std::string& service_id,
               const ui::Signal<AppState>& app_state, const ServiceManager& manager,
               const ui::Signal<bool>& busy, const ui::Signal<std::string>& outcome) {
  // Comes first, so a refused click leaves the outcome text of the work in progress untouched.
  // `launch_task` releases the claim when it ends.
  if (!claim(busy)) return;
  outcome.set(std::string());
  // Without a current profile the launch gets an empty profile id.
  const auto& profile = app_state.peek().current_profile;
  spawner.spawn(
      launch_task(service_id, profile ? profile->id : std::string(), manager, busy, outcome));
}

void on_stop(const ui::Spawner& spawner, const std::string& service_id,
             const ServiceManager& manager, const ui::Signal<bool>& busy,
             const ui::Signal<std::string>& outcome) {
  if (!claim(busy)) return;
  outcome.set(std::string());
  spawner.spawn(stop_task(service_id, manager, busy));
}

void on_uninstall(const ui::Spawner& spawner, const std::string& service_id,
                  const ServiceManager& manager, const ui::Signal<MarketState>& market_state,
                  const ui::Signal<bool>& busy, const ui::Signal<std::string>& outcome,
                  const std::function<void()>& installed_changed) {
  if (!claim(busy)) return;
  outcome.set(std::string());
  // Listed at the click, while the service is still installed; once the uninstall has run, the
  // list may no longer contain it and its neighbours could not be found.
  const std::vector<ServiceSummary> listed =
      catalog::listed_services(market_state.peek(), state::build_service_entries(manager));
  spawner.spawn(uninstall_task(service_id, manager, market_state, busy, outcome, installed_changed,
                               catalog::neighbours(listed, service_id)));
}

void on_install(const ui::Spawner& spawner, const std::string& service_id,
                const std::string& version, const ui::Signal<MarketState>& market_state,
                const ServiceManager& manager, const market_client::Limits& limits,
                const std::shared_ptr<DownloadStop>& stop,
                const std::function<void()>& installed_changed) {
  // `busy` is not consulted here: the page disables the button while its own work runs, and this
  // guard covers the package work, whose status is shared through the market state. Status and
  // stop handle are readied before the spawn, so the task starts with both in place.
  if (!start_operation(market_state, service_id, stop)) return;
  spawner.spawn(install_task(service_id, version, market_state, manager, spawner, limits, stop,
                             installed_changed));
}

void on_update(const ui::Spawner& spawner, const std::string& service_id,
               const std::string& version, const ui::Signal<MarketState>& market_state,
               const ServiceManager& manager, const market_client::Limits& limits,
               const std::shared_ptr<DownloadStop>& stop) {
  // Shares its guard with `on_install`, so an install and an update of one service exclude each
  // other.
  if (!start_operation(market_state, service_id, stop)) return;
  spawner.spawn(update_task(service_id, version, market_state, manager, spawner, limits, stop));
}

ui::Element ServiceDetail(ui::Scope& cx, const ServiceDetailProps& props) {
  auto app_state = use_app_state(cx);
  ServiceManager manager = use_service_manager(cx);
  // The hooks of this page are all called before the "Service introuvable." return, so a found and
  // a not-found render make the same calls in the same order. Keep new hooks above that return
  // too.
  auto busy = cx.use_signal(false);
  // The last launch's error text or notice, under the action row; empty for none.
  auto outcome = cx.use_signal(std::string());
  // "Désinstaller" asks first: set while its question is open.
  auto asking = cx.use_signal(false);
  // Started work ends in the hub's scope: a page or market left meanwhile never cuts it off.
  const ui::Spawner& finisher = cx.use_hook([&] { return market_tasks(cx, cx.spawner()); });
  const market_client::Limits limits = market_limits(cx);
  ui::Signal<MarketState> market_state = props.market_state;
  // "← Retour", its click and Escape.
  const auto back = [market_state] { on_back(market_state); };
  // The page is keyed by its service: the id it opened with is the one it shows.
  const std::shared_ptr<DownloadStop>& stop =
      cx.use_hook([&] { return download_stop(cx, market_state.peek().selected_id.value_or("")); });
  const std::function<void()>& installed_changed = cx.use_hook([&] { return market_recheck(cx); });

  const ThemePalette& pal = palette(app_state.read().theme);
  // Serves this render only. The handlers below run later, so they capture the signal itself
  // rather than this reference.
  const MarketState& state = market_state.read();
  const std::string selected = state.selected_id.value_or("");

  // Built again at each render, so an install or uninstall shows once the page is redrawn. The
  // vector must stay alive and unchanged while `found` points into it.
  std::vector<ServiceSummary> services = state::build_service_entries(manager);
  auto found = std::find_if(services.begin(), services.end(),
                            [&](const ServiceSummary& s) { return s.id == selected; });
  // Not one of the hub's own: a service the market publishes, while it is not installed.
  std::optional<PublishedService> published;
  if (found == services.end()) {
    published = find_published(state.published.entries, services, selected);
  }
  if (found == services.end() && !published) {
    return ui::div({ui::style(std::string(kNotFoundStyle)), ui::attr("tabindex", "-1"),
                    components::on_escape_key(back)},
                   {ui::button({ui::style(fmt::format(kNotFoundBackStyle, pal.bg_raised, pal.border,
                                                      pal.text_secondary)),
                                ui::on_click(back), ui::autofocus()},
                               {"← Retour"}),
                    ui::p({ui::style(fmt::format("color: {};", pal.text_muted))},
                          {"Service introuvable."})})
        // Never patched into a found page nor the reverse: each takes the focus as it opens.
        .key("introuvable");
  }
  // A copy, so that `id` below refers to a string local to this render; the handlers capture `id`
  // by value and so get strings of their own.
  const ServiceSummary service = published ? published->service : *found;
  // One of the hub's own services has no published entry and counts as downloadable; for the
  // others the entry decides.
  const bool downloadable = !published || published->downloadable;
  const std::string& id = service.id;
  const bool running = launcher::is_running(manager.launcher(), id);
  const components::ServiceTypeLook type = components::service_type_look(service.service_type);
  const SourceLook source = source_look(service.community);
  std::optional<ServiceUpdate> update;
  for (const ServiceUpdate& u : state.updates) {
    if (u.service_id == id) {
      update = u;
      break;
    }
  }
  const OwnStatus own = own_status(state, id);
  // While its package comes or is installed, the tile says so rather than the state before.
  const StatusTile tile = status_tile(own, running, service.installed);
  // The page's own blocking work, or an install or update of this service that has not ended:
  // meanwhile no other action may start on it.
  const bool locked = busy.read() || own.busy();

  std::vector<ui::Element> actions;
  auto cancel = [stop, market_state, id] {
    if (stop->request()) return;
    // The download went with an earlier page of this service: only its status is left.
    platform::log::info(kLogTarget, "Téléchargement annulé: {}", platform::log::escape_control(id));
    // The id is tested again inside the update: by the time of the click the single status may
    // belong to another service, whose progress must not be wiped.
    market_state.update([&](MarketState& s) {
      if (s.install_status && s.install_status->first == id) s.install_status.reset();
    });
  };
  if (!service.installed) {
    // Done disables the button as well, so the install cannot be started a second time while the
    // page still shows the service as not installed. Failed does not, which makes a retry
    // possible. An entry that is not downloadable keeps the button disabled whatever the status.
    const bool disabled = own.busy() || own.done() || busy.read() || !downloadable;
    const std::string_view background =
        own.busy() || own.done() || !downloadable ? pal.bg_raised : pal.success;
    const std::string label =
        downloadable ? std::string(install_label(own)) : std::string("Non disponible");
    // The click asks for the version this render shows, from the hub's list or the market entry;
    // the handler keeps its own copy.
    std::string version = service.version;
    // The progress block draws only for Downloading and the failure line only for Failed, so at
    // most one of them is seen under the button.
    actions.push_back(ui::div(
        {ui::style(std::string(kInstallBlockStyle))},
        {action_button(
             label, fmt::format(kPrimaryStyle, background), disabled,
             [finisher, id, version, market_state, manager, limits, stop, installed_changed] {
               on_install(finisher, id, version, market_state, manager, limits, stop,
                          installed_changed);
             }),
         progress_block(state, id, pal, cancel), failure_line(own.failure.value_or(""), pal)}));
  } else {
    // A running service gets neither "Lancer" nor "Désinstaller"; both appear once the launcher no
    // longer reports it as running. The update button below is offered in either case.
    if (running) {
      actions.push_back(action_button("Arrêter", dimmed_if(locked, std::string(kStopStyle)), locked,
                                      [finisher, id, manager, busy, outcome] {
                                        on_stop(finisher, id, manager, busy, outcome);
                                      }));
    } else {
      actions.push_back(action_button("Lancer",
                                      dimmed_if(locked, fmt::format(kPrimaryStyle, pal.accent)),
                                      locked, [finisher, id, app_state, manager, busy, outcome] {
                                        on_launch(finisher, id, app_state, manager, busy, outcome);
                                      }));
      actions.push_back(action_button(
          "Désinstaller", dimmed_if(locked, fmt::format(kUninstallStyle, pal.danger, pal.danger)),
          locked, [asking] { asking.set(true); }));
    }
    if (update) {
      // A Done left here is an install's, or an update's before the check found a greater
      // version still: either way this update is open.
      const bool disabled = own.busy() || busy.read();
      const std::string_view background = own.busy() ? pal.bg_raised : kUpdateColor;
      // Copied for the handler, because `update` lives only as long as this render.
      std::string version = update->new_version;
      actions.push_back(ui::div(
          {ui::style(std::string(kUpdateBlockStyle))},
          {action_button(fmt::format("⬆️ {}", update_label(own)),
                         fmt::format(kUpdateStyle, background), disabled,
                         [finisher, id, version, market_state, manager, limits, stop] {
                           on_update(finisher, id, version, market_state, manager, limits, stop);
                         }),
           ui::p({ui::style(std::string(kUpdateVersionsStyle))},
                 {fmt::format("v{} → v{}", update->current_version, update->new_version)}),
           progress_block(state, id, pal, cancel), failure_line(own.failure.value_or(""), pal)}));
    }
  }

  // Its data goes with it: the uninstall runs only once the person has said yes.
  ui::Element question;
  // All three are tested at each render, so an open question goes away once the service is running
  // or no longer installed.
  if (asking.read() && service.installed && !running) {
    question = components::confirm_dialog(
        pal,
        {"Désinstaller " + service.name,
         fmt::format("Désinstaller {} ? Ses données seront effacées.", service.name),
         "Désinstaller"},
        [asking] { asking.set(false); },
        [asking, finisher, id, manager, market_state, busy, outcome, installed_changed] {
          // Closes the question before the uninstall is started, so it is gone while the work runs
          // and also when the claim is refused.
          asking.set(false);
          on_uninstall(finisher, id, manager, market_state, busy, outcome, installed_changed);
        });
  }

  // Copies both views into the props, so the row component owns its text and does not depend on
  // strings local to this render.
  auto info = [](std::string_view icon, std::string_view label, std::string value) {
    return ui::component(InfoRow,
                         InfoRowProps{std::string(icon), std::string(label), std::move(value)});
  };

  // The page takes the focus on the back button when it opens, and keeps it when a click lands
  // on its text (tabindex -1), so Escape leaves it as that button does.
  return ui::div(
             {ui::style(std::string(kPageStyle)), ui::attr("tabindex", "-1"),
              components::on_escape_key(back)},
             {ui::button({ui::style(fmt::format(kBackStyle, pal.bg_raised, pal.border,
                                                pal.text_secondary)),
                          ui::on_click(back), ui::autofocus()},
                         {"← Retour au catalogue"}),
              ui::div(
                  {ui::style(std::string(kHeaderRowStyle))},
                  {ui::div({ui::style(fmt::format(kIconBoxStyle, type.color))},
                           {ui::span({ui::style("font-size: 48px;")}, {service.icon})}),
                   ui::div(
                       {ui::style("flex: 1;")},
                       {ui::h1({ui::style(fmt::format(kNameStyle, pal.text_white))},
                               {service.name}),
                        ui::p({ui::style(fmt::format(kDescriptionStyle, pal.text_secondary))},
                              {service.description}),
                        ui::div({ui::style(std::string(kBadgeRowStyle))},
                                {ui::div({ui::style(fmt::format(kTypeBadgeStyle, type.color))},
                                         {ui::span({ui::style(fmt::format(kDotStyle, type.color))}),
                                          std::string(type.label)}),
                                 ui::span({ui::style(fmt::format(kSourceBadgeStyle, source.color))},
                                          {std::string(source.label)}),
                                 ui::span({ui::style(fmt::format(kVersionBadgeStyle, pal.bg_raised,
                                                                 pal.border, pal.text_muted))},
                                          {"v" + service.version})})})}),
              ui::div({ui::style(std::string(kActionRowStyle))}, std::move(actions)),
              failure_line(outcome.read(), pal),
              ui::div({ui::style(fmt::format("height: 1px; background: {};", pal.border))}),
              ui::div({ui::style(std::string(kInfoGridStyle))},
                      {info("👤", "Développeur", service.developer),
                       info("🏷️", "Version", service.version),
                       info("⚙️", "Type", std::string(type.label)),
                       info(tile.icon, "Statut", std::string(tile.label))}),
              ui::div(
                  {ui::style(fmt::format(kInfoBoxStyle, pal.bg_raised, pal.border))},
                  {ui::div(
                      {ui::style(std::string(kInfoBoxRowStyle))},
                      {ui::span({ui::style("font-size: 18px;")}, {"ℹ️"}),
                       ui::div(
                           {},
                           {ui::p({ui::style(fmt::format(kInfoBoxTitleStyle, pal.text_white))},
                                  {"Service indépendant"}),
                            ui::p({ui::style(fmt::format(kInfoBoxTextStyle, pal.text_secondary))},
                                  {"Chaque service est un programme indépendant. Central le "
                                   "télécharge, l'installe et le lance dans sa propre fenêtre. Les "
                                   "mises à jour sont automatiques via le Market."})})})}),
              std::move(question)})
      .key("service:" + id);
}

ui::Element InfoRow(ui::Scope& cx, const InfoRowProps& props) {
  // The theme comes from the app state through the row's own scope, so the caller passes only the
  // texts.
  const ThemePalette& pal = palette(use_app_state(cx).read().theme);
  return ui::div(
      {ui::style(fmt::format(kInfoRowStyle, pal.bg_card))},
      {ui::span({ui::style("font-size: 20px;")}, {props.icon}),
       ui::div({},
               {ui::p({ui::style(fmt::format(kInfoLabelStyle, pal.text_muted))}, {props.label}),
                ui::p({ui::style(fmt::format(kInfoValueStyle, pal.text_white))}, {props.value})})});
}

}  // namespace central::services::market::service_detail
