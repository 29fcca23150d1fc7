/*
 * Builds the run's shared state once, then draws the interface from it. App runs start in a hook
 * and, only when that succeeds, hands over to AppShell, which takes the context from its ancestor.
 * AppShell chooses a screen from AppState, and main_layout then chooses the content by section.
 * Beside the rendering, an effect reads the same AppState and may spawn a bubble task; the task,
 * the overlay and its callbacks share one bubble signal.
 */
#include "app.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "components/header.h"
#include "components/tab_bar.h"
#include "screens/connexion.h"
#include "screens/profile_window.h"
#include "screens/rite_entree.h"
#include "services/active_service_view.h"
#include "services/market/install_registry.h"

namespace central {

namespace {

constexpr std::string_view kLattisText =
    "Lattis (VLS) — bientôt disponible en service indépendant.";
constexpr std::string_view kMesAmisText = "Service Tessarin — installez-le depuis le Market.";
// The project's version, from the build.
constexpr std::string_view kFooterLeft = "Velmora Central v" VELMORA_VERSION;
constexpr std::string_view kFooterRight = "ULV: Actif • Amberlode: Connecté";

// Makes and provides the context; false after a fatal report.
bool start(ui::Scope& cx, const AppProps& props) {
  ServiceManager manager;
  if (props.market_gate) {
    market_client::Limits limits;
    limits.gate = props.market_gate;
    cx.provide_context(std::move(limits));
  }
  // A store that is already open takes the overload that gives a plain AppContext and has no
  // failure to report, so this path never reaches the fatal report below.
  if (props.profiles) {
    cx.provide_context(app::init_app_context(manager, *props.profiles));
    return true;
  }
  std::error_code ec;
  // The error_code form does not throw when the working directory cannot be read; the open is then
  // tried with an empty path and its result decides.
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) cwd.clear();
  auto context = app::init_app_context(manager, cwd);
  if (!context) {
    // With a callback, start returns false and App draws nothing. Without one the process ends
    // here: _Exit runs no destructors or exit handlers and may leave streams unflushed, hence the
    // fflush first.
    if (props.on_fatal) {
      props.on_fatal(context.error());
    } else {
      std::fprintf(stderr, "%s\n", context.error().c_str());
      std::fflush(stderr);
      std::_Exit(1);
    }
    return false;
  }
  cx.provide_context(std::move(*context));
  return true;
}

ui::Element placeholder(std::string_view text) {
  return ui::div({ui::style("padding: 32px; color: #8f98a0;")}, {std::string(text)});
}

ui::Element main_layout(const AppState& st, const ThemePalette& p,
                        const tuvi::TuviBubbleOverlayProps& overlay) {
  // Sections other than these two have no tab bar, though one that is neither Lattis nor MesAmis
  // still shows ActiveServiceView through the default case.
  const bool tabbed = st.section == HeaderSection::Salon || st.section == HeaderSection::Services;
  ui::Element content;
  switch (st.section) {
    case HeaderSection::Lattis:
      content = placeholder(kLattisText);
      break;
    case HeaderSection::MesAmis:
      content = placeholder(kMesAmisText);
      break;
    default:
      content = ui::component(services::ActiveServiceView);
      break;
  }
  return ui::fragment(
      {ui::component(components::Header),
       ui::main({ui::role("main"),
                 ui::style("flex: 1; display: flex; flex-direction: column; overflow: hidden;")},
                {tabbed ? ui::component(components::TabBar) : ui::none(),
                 ui::div({ui::style(fmt::format(
                             "flex: 1; display: flex; flex-direction: column; min-height: 0; "
                             "background: {}; padding: {}; overflow: hidden;",
                             p.bg_panel, "24px"))},
                         {ui::div({ui::style("flex: 1; min-height: 0; display: flex; "
                                             "flex-direction: column; overflow-y: auto;")},
                                  {std::move(content)})})}),
       ui::footer(
           {ui::style(
               fmt::format("display: flex; align-items: center; justify-content: space-between; "
                           "height: 24px; background: {}; padding: 0 16px; font-size: 11px; "
                           "color: {}; border-top: 1px solid {};",
                           p.bg_primary, p.text_muted, p.border))},
           {ui::span({}, {std::string(kFooterLeft)}), ui::span({}, {std::string(kFooterRight)})}),
       st.profile_window_open ? ui::component(screens::ProfileWindow) : ui::none(),
       ui::component(tuvi::TuviBubbleOverlay, overlay)});
}

}  // namespace

ui::Element App(ui::Scope& cx, const AppProps& props) {
  // The hook keeps the result of its single run, so a failed start is not tried again on later
  // renders: App goes on returning an empty element.
  const bool started = cx.use_hook([&] { return start(cx, props); });
  if (!started) return ui::none();
  return ui::component(AppShell);
}

ui::Element AppShell(ui::Scope& cx) {
  const AppContext context = cx.use_context<AppContext>();
  const tuvi::BubbleSignal bubble = cx.use_signal(std::optional<tuvi::AssistantBubble>());
  // Package operations belong to the hub, not to the view that started them.
  cx.use_hook([&] {
    cx.provide_context(services::market::make_install_registry(cx));
    return true;
  });
  const ui::Spawner spawner = cx.spawner();
  cx.use_effect([context, bubble, spawner] { app::bubble_effect(context, bubble, spawner); });
  // Made once, so the overlay's props stay equal and it renders only when its bubble changes.
  const tuvi::TuviBubbleOverlayProps& overlay = cx.use_hook([&] {
    const ui::Signal<AppState> app_state = context.app_state;
    return tuvi::TuviBubbleOverlayProps{
        bubble,
        ui::Callback<void(const tuvi::BubbleAction&)>(
            [bubble, app_state](const tuvi::BubbleAction& action) {
              app::on_bubble_action(bubble, app_state, action);
            }),
        ui::Callback<void()>([bubble, app_state] { app::on_bubble_close(bubble, app_state); })};
  });

  const AppState& st = context.app_state.read();
  const ThemePalette& p = palette(st.theme);
  ui::Element screen;
  // The order decides: with questionnaire_pending true and a current_profile set, the person still
  // gets RiteEntree, not the main layout. Only the last branch passes the overlay on, so it is
  // absent from the other two screens.
  if (st.first_run || st.questionnaire_pending) {
    screen = ui::component(screens::RiteEntree);
  } else if (!st.current_profile) {
    screen = ui::component(screens::Connexion);
  } else {
    screen = main_layout(st, p, overlay);
  }
  return ui::div({ui::style(fmt::format("display: flex; flex-direction: column; min-height: 100vh; "
                                        "background: {}; color: {}; font-family: 'Segoe UI', "
                                        "Arial, sans-serif;",
                                        p.bg_darkest, p.text_primary))},
                 {ui::style_sheet(std::string(kGlobalStyleSheet)),
                  ui::style_sheet(std::string(kBubbleStyleSheet)), std::move(screen)});
}

namespace app {

std::optional<BubbleSnapshot> bubble_snapshot(const AppState& state, const AppContext& context,
                                              tuvi::BubbleSignal bubble) {
  // The first three conditions are the ones that keep AppShell off the main layout, so a task
  // starts only when the overlay has a place on screen.
  if (!state.current_profile || state.first_run || state.questionnaire_pending ||
      state.bubble_shown) {
    return std::nullopt;
  }
  // The fallback name covers a missing pseudonyme only; one stored as an empty string is passed on
  // empty.
  return BubbleSnapshot{state.current_profile->pseudonyme.value_or("habitant"), state.settings,
                        state.bubble_engine, context, std::move(bubble)};
}

void bubble_effect(const AppContext& context, tuvi::BubbleSignal bubble,
                   const ui::Spawner& spawner) {
  // AppState is read before any condition is tested, so the effect is tied to it even when no
  // snapshot comes; a later sign-in runs it again and can then spawn the task.
  auto snapshot = bubble_snapshot(context.app_state.read(), context, std::move(bubble));
  if (snapshot) spawner.spawn(bubble_task(std::move(*snapshot)));
}

}  // namespace app
}  // namespace central
