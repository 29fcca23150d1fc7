// The assistant's speech bubble on screen: the one-shot task that shows it shortly after sign-in,
// the overlay that draws it, and the App's handlers for its buttons (the bubble record itself is
// the message catalogue's). UI thread only.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "app_context.h"
#include "state.h"
#include "tuvi/engine_state.h"
#include "tuvi/messages.h"
#include "ui/callback.h"
#include "ui/element.h"
#include "ui/scope.h"
#include "ui/signal.h"

namespace central::tuvi {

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

// Bubbles allowed per session, indexed by `BubbleSettings::bubble_frequency`.
inline constexpr std::array<std::uint32_t, 3> kBubbleQuotas = {2, 5, 10};

// The delay between the effect starting the task and the rules being evaluated.
inline constexpr std::chrono::milliseconds kBubbleDelay{2500};

// The current UTC time; tests give a fixed one.
using UtcClock = std::function<tuvi::UtcTime()>;

// What the App's bubble effect hands to one bubble task, taken when the task starts.
struct BubbleSnapshot {
  std::string pseudo;  // the profile's pseudonyme, "habitant" when it has none
  BubbleSettings settings;
  tuvi::BubbleEngineState engine;
  AppContext context;
  tuvi::BubbleSignal bubble;
  UtcClock utc_now;  // empty: the system clock
};

// The context the rules see at `now`: the snapshot's name, settings and shown count, the quota
// of its frequency level, the greeting on; every other fact at its default.
tuvi::BubbleContext bubble_context(const BubbleSnapshot& snapshot, tuvi::UtcTime now);

// Waits 2.5 s on the runtime's clock (ui::sleep), then builds the context at the current UTC
// time, runs the rules once and, when they choose a message, shows the filled bubble, sets
// `bubble_shown` and records the bubble in the live engine state. Writes nothing otherwise.
boost::asio::awaitable<void> bubble_task(BubbleSnapshot snapshot);

// The overlay's close button: a bubble whose category holds "pause" records a pause at `now`
// (UTC); the bubble is hidden.
void on_bubble_close(tuvi::BubbleSignal bubble, ui::Signal<AppState> app_state, tuvi::UtcTime now);
void on_bubble_close(tuvi::BubbleSignal bubble, ui::Signal<AppState> app_state);
// The overlay's action buttons, with a copy of the action: OpenService opens (or shows) the tab
// of the listed service whose id is the payload, TakePause records a pause at `now` (UTC),
// Dismiss does nothing more; the bubble is hidden in every case.
void on_bubble_action(tuvi::BubbleSignal bubble, ui::Signal<AppState> app_state,
                      const tuvi::BubbleAction& action, tuvi::UtcTime now);
void on_bubble_action(tuvi::BubbleSignal bubble, ui::Signal<AppState> app_state,
                      const tuvi::BubbleAction& action);

}  // namespace central::app
