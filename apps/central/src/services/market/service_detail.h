// The service detail page of the market view: one of the hub's services or one the market
// publishes, with its icon, texts and badges, the action buttons that fit its situation
// (install, with the download's progress and "Annuler"; or launch, stop, uninstall and update),
// under them the outcome of the page's last launch when it failed or left the service without
// its database, four information tiles and a fixed explanatory box. Process start and stop,
// uninstall and the install and update tasks run off the UI thread, in the hub's scope
// (install_registry.h): leaving the page or the market ends none of them, and a page reopened
// during a download shows its progress and can end it. Only the hub's end drops a download.
// "Désinstaller" asks first; Escape leaves the page as "← Retour au catalogue" does. UI thread
// only.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "services/market/install_tasks.h"
#include "services/market/market_state.h"
#include "state.h"
#include "ui/element.h"
#include "ui/scope.h"
#include "ui/signal.h"

namespace central::services::market::service_detail {

inline constexpr const char* kLogTarget = "velmora_central::services::market::service_detail";

struct ServiceDetailProps {
  ui::Signal<MarketState> market_state;
  bool operator==(const ServiceDetailProps&) const = default;
};

struct InfoRowProps {
  std::string icon;
  std::string label;
  std::string value;
  bool operator==(const InfoRowProps&) const = default;
};

ui::Element ServiceDetail(ui::Scope& cx, const ServiceDetailProps& props);
ui::Element InfoRow(ui::Scope& cx, const InfoRowProps& props);

// Back to the catalogue: selected_id := none, left_page := the service it showed (its card
// takes the focus); the install status stays.
void on_back(const ui::Signal<MarketState>& market_state);

// The launch, stop and uninstall buttons. Each sets `busy` (the page's own guard, which disables
// the action buttons), runs its blocking call on the worker pool through a task of `spawner`
// (the hub's, so that leaving the page or the market does not drop it), then clears `busy`. A
// click while `busy` is set does nothing. Failures are logged at ERROR
// ("Lancement échoué: …", "Arrêt échoué: …", "Désinstallation échouée: …"); a successful
// uninstall logs INFO "Service désinstallé: …", calls `installed_changed` (when set) and returns
// to the catalogue (unless another page was opened meanwhile), its card, or where it is gone the
// nearest one listed around it when the uninstall was asked, taking the focus (left_page).
// `outcome` is the page's line under its action row: a launch, stop or uninstall empties it as it
// starts, a launch leaves there its error text or its notice (a service started without its
// database), a failed uninstall its error text (the page stays; `installed_changed` is called when
// the service is no longer installed all the same).
void on_launch(const ui::Spawner& spawner, const std::string& service_id,
               const ui::Signal<AppState>& app_state, const ServiceManager& manager,
               const ui::Signal<bool>& busy, const ui::Signal<std::string>& outcome);
void on_stop(const ui::Spawner& spawner, const std::string& service_id,
             const ServiceManager& manager, const ui::Signal<bool>& busy,
             const ui::Signal<std::string>& outcome);
void on_uninstall(const ui::Spawner& spawner, const std::string& service_id,
                  const ServiceManager& manager, const ui::Signal<MarketState>& market_state,
                  const ui::Signal<bool>& busy, const ui::Signal<std::string>& outcome,
                  const std::function<void()>& installed_changed = {});

// The install and update buttons: install_status := (id, Downloading), then the install or
// update task (install_tasks.h) is spawned through `spawner` (the hub's, so that leaving
// the page ends neither the download nor what follows), its download ended by `stop` (the
// service's "Annuler"). A click while the status names this service with an unfinished
// operation does nothing, so one service never has two. A successful install calls
// `installed_changed` (when set).
void on_install(const ui::Spawner& spawner, const std::string& service_id,
                const std::string& version, const ui::Signal<MarketState>& market_state,
                const ServiceManager& manager, const market_client::Limits& limits,
                const std::shared_ptr<DownloadStop>& stop = {},
                const std::function<void()>& installed_changed = {});
void on_update(const ui::Spawner& spawner, const std::string& service_id,
               const std::string& version, const ui::Signal<MarketState>& market_state,
               const ServiceManager& manager, const market_client::Limits& limits,
               const std::shared_ptr<DownloadStop>& stop = {});

}  // namespace central::services::market::service_detail
