// App: the hub's root component. On its first render it creates the run's ServiceManager and
// AppContext (opening the profile store in the working directory unless the start-up did) and
// provides the market's gate and the context to
// the whole tree; AppShell below it owns the assistant's bubble signal and the bubble effect,
// provides the registry of package operations (which outlive any view) and shows one of three
// screens: onboarding, sign-in, or the main layout.
// UI thread only.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "app_context.h"
#include "clients/market_client.h"
#include "tuvi/bubble.h"
#include "ui/callback.h"
#include "ui/element.h"
#include "ui/scope.h"

namespace central {

struct AppProps {
  // Called once, on the first render, with the fatal message when the profile store cannot be
  // opened; the hub does not run without it, so the callee ends the process. Unset: the message
  // goes to standard error and the process ends with exit code 1.
  ui::Callback<void(const std::string&)> on_fatal;
  // The profile store, opened by the start-up before any window; none: App opens it itself.
  std::optional<velmora::AuthDb> profiles;
  // The market tasks' gate (market_client::Limits::gate); none: the market is always asked.
  std::shared_ptr<const market_client::Gate> market_gate;
  bool operator==(const AppProps&) const = default;
};

ui::Element App(ui::Scope& cx, const AppProps& props);

// Everything below the context: the bubble signal and effect, the screen switch with its
// wrapper and style sheets. Needs AppContext from an ancestor.
ui::Element AppShell(ui::Scope& cx);

namespace app {

// What one bubble task starts with, or none while no profile is signed in, the onboarding runs
// (first run or questionnaire pending) or a bubble was already shown.
std::optional<BubbleSnapshot> bubble_snapshot(const AppState& state, const AppContext& context,
                                              tuvi::BubbleSignal bubble);

// The effect body: reads AppState (so it runs again after each change) and spawns one
// bubble_task through `spawner` when bubble_snapshot gives a snapshot.
void bubble_effect(const AppContext& context, tuvi::BubbleSignal bubble,
                   const ui::Spawner& spawner);

}  // namespace app
}  // namespace central
