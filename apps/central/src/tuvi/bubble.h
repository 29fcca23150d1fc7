// The assistant's speech bubble: the filled bubble and its buttons, the one-shot task that shows
// it shortly after sign-in, the overlay that draws it, and the App's handlers for its buttons.
// UI thread only.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <vector>

#include "app_context.h"
#include "state.h"
#include "tuvi/engine_state.h"
#include "ui/callback.h"
#include "ui/element.h"
#include "ui/scope.h"
#include "ui/signal.h"

namespace central::tuvi {

enum class BubbleActionKind { OpenService, TakePause, Dismiss };

struct BubbleAction {
  std::string label;
  std::optional<std::string> payload;  // the service id of an OpenService button
  BubbleActionKind kind = BubbleActionKind::Dismiss;
  bool operator==(const BubbleAction&) const = default;
};

struct AssistantBubble {
  std::string message;
  std::string category;  // the trigger id
  std::string id;        // the message id
  std::vector<BubbleAction> actions;
  bool operator==(const AssistantBubble&) const = default;
};

using BubbleSignal = ui::Signal<std::optional<AssistantBubble>>;

struct TuviBubbleOverlayProps {
  BubbleSignal bubble;
  ui::Callback<void(const BubbleAction&)> on_action;
  ui::Callback<void()> on_close;
  bool operator==(const TuviBubbleOverlayProps&) const = default;
};

ui::Element TuviBubbleOverlay(ui::Scope& cx, const TuviBubbleOverlayProps& props);

}  // namespace central::tuvi

namespace central::app {

// What the App's bubble effect hands to one bubble task, taken when the task starts.
struct BubbleSnapshot {
  std::string pseudo;  // the profile's pseudonyme, "habitant" when it has none
  BubbleSettings settings;
  tuvi::BubbleEngineState engine;
  AppContext context;
  tuvi::BubbleSignal bubble;
};

// Waits 2.5 s, runs the rules once and, when they choose a message, shows it and records it.
boost::asio::awaitable<void> bubble_task(BubbleSnapshot snapshot);

// The overlay's close button.
void on_bubble_close(tuvi::BubbleSignal bubble, ui::Signal<AppState> app_state);
// The overlay's action buttons, with a copy of the action.
void on_bubble_action(tuvi::BubbleSignal bubble, ui::Signal<AppState> app_state,
                      const tuvi::BubbleAction& action);

}  // namespace central::app
