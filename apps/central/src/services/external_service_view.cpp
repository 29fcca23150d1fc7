#include "services/external_service_view.h"

#include <fmt/format.h>
#include <platform/log.h>

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>

#include "app_context.h"
#include "components/service_type.h"
#include "ui/blocking.h"

namespace central::services {

namespace {

namespace launcher = service_manager::launcher;

struct Status {
  std::string_view text;
  std::string_view color;
};

Status status_of(bool installed, bool running) {
  if (running) return {"En cours d'exécution", "#10b981"};
  if (installed) return {"Installé — Arrêté", "#6b7280"};
  return {"Non installé", "#ef4444"};
}

// One start or stop at a time per panel: a second click while one runs is ignored. Not a
// signal, so a click renders nothing while the start or stop holds the running map.
using Busy = std::shared_ptr<bool>;
// Bumped when a start or stop has finished, so the panel shows its outcome at once instead of
// a stale "Lancer" that a second click would turn into an error.
using Settled = ui::Signal<unsigned>;
// The line under the button: the last start's error text or its notice; empty for none.
using Outcome = ui::Signal<std::string>;

void settle(const Busy& busy, const Settled& settled) {
  *busy = false;
  settled.update([](unsigned& n) { ++n; });
}

// The line the start leaves under the button.
std::string launch(const ServiceManager& manager, const std::string& id,
                   const std::string& profile_id) {
  auto launched = manager.launch_service(id, profile_id);
  if (!launched) {
    platform::log::error(kExternalServiceViewTarget, "Lancement du service échoué: {}",
                         launched.error());
    return launched.error();
  }
  return launched->notice;
}

void stop(const ServiceManager& manager, const std::string& id) {
  if (auto stopped = launcher::stop(manager.launcher(), id); !stopped) {
    platform::log::error(kExternalServiceViewTarget, "Arrêt du service échoué: {}",
                         stopped.error());
  }
}

// The process start and stop block: they run on the worker pool. A failure is logged there,
// so it is reported even when the panel has left the page meanwhile.
boost::asio::awaitable<void> launch_task(Busy busy, Settled settled, Outcome outcome,
                                         ServiceManager manager, std::string id,
                                         std::string profile_id) {
  auto work = [manager, id, profile_id] { return launch(manager, id, profile_id); };
  std::string line = co_await ui::blocking(std::move(work));
  if (!line.empty()) outcome.set(std::move(line));
  settle(busy, settled);
}

// A new start or stop takes the last start's line away. Written only when there is one: a click
// that renders would ask for the running map, which the work it starts may hold.
void clear(const Outcome& outcome) {
  if (!outcome.peek().empty()) outcome.set(std::string());
}

boost::asio::awaitable<void> stop_task(Busy busy, Settled settled, ServiceManager manager,
                                       std::string id) {
  auto work = [manager, id] { stop(manager, id); };
  co_await ui::blocking(std::move(work));
  settle(busy, settled);
}

ui::Element outcome_line(const std::string& line, const ThemePalette& p) {
  if (line.empty()) return ui::none();
  return ui::p({ui::style(fmt::format(
                   "font-size: 13px; color: {}; text-align: center; max-width: 500px;", p.danger))},
               {line});
}

}  // namespace

ui::Element ExternalServiceView(ui::Scope& cx, const ExternalServiceViewProps& props) {
  auto app_state = use_app_state(cx);
  ServiceManager manager = use_service_manager(cx);
  Busy busy = cx.use_hook([] { return std::make_shared<bool>(false); });
  const Settled settled = cx.use_signal(0u);
  settled.read();
  const Outcome outcome = cx.use_signal(std::string());
  ui::Spawner spawner = cx.spawner();
  const AppState& st = app_state.read();
  const ThemePalette& p = palette(st.theme);
  const std::string& id = props.service_id;

  std::optional<ServiceSummary> summary;
  for (const ServiceSummary& s : st.service_list) {
    if (s.id == id) {
      summary = s;
      break;
    }
  }
  const bool installed = manager.is_installed(id);
  const bool running = launcher::is_running(manager.launcher(), id);
  const Status status = status_of(installed, running);

  if (!summary) {
    return ui::div(
        {ui::style(fmt::format("display: flex; flex-direction: column; align-items: center; "
                               "justify-content: center; height: 100%; color: {};",
                               p.text_muted))},
        {ui::p({}, {fmt::format("Service introuvable : {}", id)})});
  }
  const components::ServiceTypeLook type = components::service_type_look(summary->service_type);

  ui::Element button;
  if (!installed) {
    button = ui::button(
        {ui::disabled(true),
         ui::style(fmt::format("padding: 14px 40px; background: {}; color: white; border: none; "
                               "border-radius: 10px; font-size: 15px; font-weight: 600; "
                               "cursor: pointer; opacity: 0.6;",
                               p.success))},
        {"Installer depuis le Market"});
  } else if (!running) {
    button = ui::button(
        {ui::style(fmt::format("padding: 14px 40px; background: {}; color: white; border: none; "
                               "border-radius: 10px; font-size: 15px; font-weight: 600; "
                               "cursor: pointer; transition: opacity 0.2s;",
                               p.accent)),
         ui::on_click([app_state, manager, id, busy, settled, outcome, spawner] {
           if (*busy) return;
           const auto& profile = app_state.peek().current_profile;
           *busy = true;
           clear(outcome);
           spawner.spawn(launch_task, busy, settled, outcome, manager, id,
                         profile ? profile->id : std::string());
         })},
        {"Lancer"});
  } else {
    button = ui::button(
        {ui::style("padding: 14px 40px; background: #ef4444; color: white; border: none; "
                   "border-radius: 10px; font-size: 15px; font-weight: 600; cursor: pointer; "
                   "transition: opacity 0.2s;"),
         ui::on_click([manager, id, busy, settled, outcome, spawner] {
           if (*busy) return;
           *busy = true;
           clear(outcome);
           spawner.spawn(stop_task, busy, settled, manager, id);
         })},
        {"Arrêter"});
  }

  auto fact = [&](std::string_view label, ui::Element value) {
    return ui::div({ui::style("text-align: center;")},
                   {ui::p({ui::style(fmt::format("font-size: 11px; color: {};", p.text_muted))},
                          {std::string(label)}),
                    std::move(value)});
  };
  const std::string value_style =
      fmt::format("font-size: 13px; color: {}; font-weight: 500;", p.text_secondary);

  // A page taller than the content area (a long description or name, a small window) starts at
  // the top and grows with its content, so the content area scrolls over all of it: centred,
  // its top would be out of reach and the icon box squashed; held to the area's height, its
  // last rows would run past it. A word wider than the page (a long name) breaks.
  return ui::div(
      {ui::style("display: flex; flex-direction: column; align-items: center; "
                 "justify-content: safe center; flex: 1 0 auto; padding: 48px; gap: 32px; "
                 "overflow-wrap: anywhere;")},
      {ui::div({ui::style(fmt::format("width: 120px; height: 120px; background: "
                                      "linear-gradient(135deg, {0}30, {0}10); "
                                      "border-radius: 24px; display: flex; align-items: center; "
                                      "justify-content: center; flex-shrink: 0;",
                                      type.color))},
               {ui::span({ui::style("font-size: 56px;")}, {summary->icon})}),
       ui::div({ui::style("text-align: center; max-width: 500px;")},
               {ui::h1({ui::style(fmt::format("font-size: 28px; color: {}; font-weight: 600; "
                                              "margin-bottom: 8px;",
                                              p.text_white))},
                       {summary->name}),
                ui::p({ui::style(fmt::format("font-size: 14px; color: {}; line-height: 1.6;",
                                             p.text_secondary))},
                      {summary->description})}),
       ui::div({ui::style("display: flex; align-items: center; gap: 8px;")},
               {ui::span({ui::style(fmt::format("width: 10px; height: 10px; border-radius: 50%; "
                                                "background: {};",
                                                status.color))}),
                ui::span({ui::style(fmt::format("font-size: 14px; color: {}; font-weight: 500;",
                                                status.color))},
                         {std::string(status.text)})}),
       ui::div({ui::style("display: flex; gap: 16px;")}, {std::move(button)}),
       outcome_line(outcome.read(), p),
       ui::div({ui::style("display: flex; flex-wrap: wrap; justify-content: center; gap: 24px; "
                          "margin-top: 16px;")},
               {fact("Version", ui::p({ui::style(value_style)}, {"v" + summary->version})),
                fact("Développeur", ui::p({ui::style(value_style)}, {summary->developer})),
                fact("Type",
                     ui::div({ui::style("display: flex; align-items: center; gap: 4px;")},
                             {ui::span({ui::style(fmt::format("width: 6px; height: 6px; "
                                                              "border-radius: 50%; background: {};",
                                                              type.color))}),
                              ui::p({ui::style(value_style)}, {std::string(type.label)})}))})});
}

}  // namespace central::services
