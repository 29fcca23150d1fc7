/*
 * Draws the assistant's bubble and runs its life from trigger to dismissal. `bubble_task` waits,
 * lets the rules choose a trigger and a message, and puts the finished bubble in a signal; the
 * overlay draws whatever that signal holds, and nothing when it is empty. The close and action
 * handlers do their work on the app state and then empty the signal, which takes the bubble off
 * the screen. What was shown and when a pause was taken are kept in the app state's
 * `bubble_engine`, which feeds later decisions through the snapshot.
 */
#include "tuvi/bubble.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "tuvi/rules.h"
#include "ui/task.h"

namespace central::tuvi {

namespace {

// The bubble stands in the lower right corner above the footer (24px), the content area's
// padding (24px) and the chat panel's input row (about 64px with its field and "Envoyer"), so it
// never hides where a person types; a window too short for it gets a bubble that scrolls. It
// stays beneath modal layers (the profile window's overlay is at 1000).
constexpr const char* kOverlayStyle =
    "position: fixed; bottom: 128px; right: 16px; z-index: 900; "
    "max-height: calc(100vh - 144px); max-width: calc(100vw - 32px); display: flex; "
    "flex-direction: column; "
    "animation: tuvi-slide-up 200ms ease-out;";
// `min-height: 0` lets this flex child shrink below its content's height; without it the card
// would overflow the overlay's height limit instead of scrolling. In a 700px high window the
// overlay gets at most 700 - 144 = 556px.
constexpr const char* kCardStyle =
    "max-width: 360px; min-width: 280px; min-height: 0; padding: 16px; overflow-y: auto; "
    "background: linear-gradient(135deg, #2d3748 0%, #1a202c 100%); border: 1px solid #4a5568; "
    "border-radius: 12px; box-shadow: 0 8px 32px rgba(0, 0, 0, 0.4); color: #f7fafc; "
    "font-family: 'Segoe UI', sans-serif;";
constexpr const char* kHeaderStyle =
    "display: flex; align-items: center; justify-content: space-between; margin-bottom: 12px; "
    "padding-bottom: 8px; border-bottom: 1px solid #4a5568;";
constexpr const char* kTitleStyle =
    "display: flex; align-items: center; gap: 8px; font-weight: 600; font-size: 14px; "
    "color: #ffd4e5;";
constexpr const char* kCloseStyle =
    "background: transparent; border: none; color: #a0aec0; cursor: pointer; padding: 4px 8px; "
    "border-radius: 4px; font-size: 16px; transition: all 0.15s ease;";
constexpr const char* kMessageStyle =
    "font-size: 14px; line-height: 1.5; color: #e2e8f0; margin-bottom: 12px;";
constexpr const char* kActionsStyle =
    "display: flex; gap: 8px; flex-wrap: wrap; justify-content: flex-end;";
// Neither action style sets `filter` or `transform` inline, so the hover rule of
// `kBubbleStyleSheet` applies to these buttons without an important declaration.
constexpr const char* kPrimaryActionStyle =
    "padding: 8px 16px; border-radius: 6px; cursor: pointer; font-size: 13px; font-weight: 500; "
    "transition: all 0.15s ease; border: none; "
    "background: linear-gradient(135deg, #e91e63 0%, #c2185b 100%); color: white;";
constexpr const char* kSecondaryActionStyle =
    "padding: 8px 16px; border-radius: 6px; cursor: pointer; font-size: 13px; font-weight: 500; "
    "transition: all 0.15s ease; border: 1px solid #4a5568; background: transparent; "
    "color: #a0aec0;";

}  // namespace

ui::Element TuviBubbleOverlay(ui::Scope&, const TuviBubbleOverlayProps& props) {
  const std::optional<AssistantBubble>& shown = props.bubble.read();
  if (!shown) return ui::none();
  const AssistantBubble& bubble = *shown;

  // Copied so that the click handler owns its callback and doesn't depend on `props`, a reference
  // that may be gone when the click comes.
  auto on_close = props.on_close;
  ui::Element header =
      ui::div({ui::style(kHeaderStyle)},
              {ui::div({ui::style(kTitleStyle)}, {ui::span({}, {"🌸"}), ui::span({}, {"Tuvi"})}),
               ui::button({ui::class_name("tuvi-close-btn"), ui::title("Fermer"),
                           ui::style(kCloseStyle), ui::on_click([on_close] { on_close(); })},
                          {"✕"})});

  // Texts of the bubble come from profiles and other outside sources: text nodes only.
  std::vector<ui::Element> children = {
      std::move(header), ui::p({ui::style(kMessageStyle)}, {ui::text(bubble.message)})};
  // A bubble without actions gets no row at all, which would otherwise leave an empty flex box
  // under the message.
  if (!bubble.actions.empty()) {
    std::vector<ui::Element> buttons;
    for (std::size_t i = 0; i < bubble.actions.size(); ++i) {
      const BubbleAction& action = bubble.actions[i];
      auto on_action = props.on_action;
      buttons.push_back(ui::button({ui::class_name("tuvi-action-btn"),
                                    ui::style(i == 0 ? kPrimaryActionStyle : kSecondaryActionStyle),
                                    ui::on_click([on_action, action] { on_action(action); })},
                                   {ui::text(action.label)})
                            .key(i));
    }
    children.push_back(ui::div({ui::style(kActionsStyle)}, std::move(buttons)));
  }

  return ui::div(
      {ui::class_name("tuvi-bubble-overlay"), ui::style(kOverlayStyle)},
      {ui::div({ui::class_name("tuvi-bubble"), ui::style(kCardStyle)}, std::move(children))});
}

}  // namespace central::tuvi

namespace central::app {

namespace {

// An empty clock means the system's; a set one decides the time for the whole of `bubble_task`.
tuvi::UtcTime read_clock(const UtcClock& clock) {
  return clock ? clock() : std::chrono::system_clock::now();
}

// Shared by the "pause" action and by closing a pause bubble, so both leave the same trace in the
// engine state.
void record_pause(const ui::Signal<AppState>& app_state, tuvi::UtcTime now) {
  app_state.update([now](AppState& st) { st.bubble_engine.last_pause_at = now; });
}

}  // namespace

// Starts from the defaults and overwrites what the snapshot knows; fields not set here keep their
// default. Level 1 picks the second quota, while a level of 7 is cut to the last index.
tuvi::BubbleContext bubble_context(const BubbleSnapshot& snapshot, tuvi::UtcTime now) {
  tuvi::BubbleContext context = tuvi::BubbleContext::make_default(now);
  context.pseudo = snapshot.pseudo;
  context.seuil_pause = snapshot.settings.seuil_pause;
  context.bulles_actives = snapshot.settings.bulles_actives;
  context.dnd_actif = snapshot.settings.dnd_actif;
  context.pause_reminders = snapshot.settings.pause_reminders;
  // The frequency is a level 0–2; a larger one gets the largest quota.
  context.quota = kBubbleQuotas[std::min<std::size_t>(snapshot.settings.bubble_frequency,
                                                      kBubbleQuotas.size() - 1)];
  context.shown_count = snapshot.engine.shown_count;
  context.greeting_enabled = true;
  // The session length stays 0: nothing measures it yet, so the pause rule does not apply here.
  return context;
}

// The snapshot is taken by value: it then lives in the coroutine's frame and survives the wait,
// where a reference could dangle.
boost::asio::awaitable<void> bubble_task(BubbleSnapshot snapshot) {
  co_await ui::sleep(kBubbleDelay);

  // The clock is read after the wait, so the rules judge the moment the bubble would appear.
  // Settings and engine state are still those of the snapshot, taken before it.
  const tuvi::BubbleContext context = bubble_context(snapshot, read_clock(snapshot.utc_now));
  tuvi::TriggerDecision decision =
      tuvi::evaluate_triggers(context, snapshot.engine, read_clock(snapshot.utc_now));
  // Without a trigger, or without a message for it below, the task ends with the bubble and the
  // app state untouched.
  if (!decision.trigger) co_return;
  const std::string& trigger = *decision.trigger;
  auto message = tuvi::pick_message(trigger, snapshot.engine.shown_keys);
  if (!message) co_return;

  // The context fills the placeholders of the text and of the actions alike, so both agree on the
  // same values.
  std::string text = tuvi::fill_placeholders(message->text, context);
  std::vector<tuvi::BubbleAction> actions = tuvi::fill_actions(message->actions(), context);
  snapshot.bubble.set(
      tuvi::build_bubble(std::move(text), message->category, message->id, std::move(actions)));

  ui::Signal<AppState> app_state = snapshot.context.app_state;
  app_state.update([](AppState& st) { st.bubble_shown = true; });
  // Recorded on the live state, not on the snapshot: another task may have recorded meanwhile.
  std::string message_id(message->id);
  // Needs the trigger as well as the message id, and runs only once a bubble was really set: an
  // attempt that ended early is not marked as shown.
  app_state.update([&](AppState& st) { tuvi::mark_shown(st.bubble_engine, trigger, message_id); });
}

// Closing a bubble whose category contains "pause" anywhere counts as taking the pause. The
// category must be looked at before the signal is emptied. With no bubble shown, nothing is
// recorded.
void on_bubble_close(tuvi::BubbleSignal bubble, ui::Signal<AppState> app_state, tuvi::UtcTime now) {
  const auto& shown = bubble.peek();
  if (shown && shown->category.find("pause") != std::string::npos) record_pause(app_state, now);
  bubble.set(std::nullopt);
}

void on_bubble_close(tuvi::BubbleSignal bubble, ui::Signal<AppState> app_state) {
  on_bubble_close(std::move(bubble), std::move(app_state), std::chrono::system_clock::now());
}

// Each path, including an action that can't be carried out, leaves the switch with `break` and so
// reaches the final `set` that removes the bubble.
void on_bubble_action(tuvi::BubbleSignal bubble, ui::Signal<AppState> app_state,
                      const tuvi::BubbleAction& action, tuvi::UtcTime now) {
  switch (action.kind) {
    case tuvi::BubbleActionKind::OpenService: {
      if (!action.payload) break;
      // A copy of the list: `it` points into it and is still used while `update` changes the live
      // state.
      const std::vector<ServiceSummary> services = app_state.peek().service_list;
      auto it = std::find_if(services.begin(), services.end(),
                             [&](const ServiceSummary& s) { return s.id == *action.payload; });
      // The payload names a service that isn't in the list: no tab opens, but the bubble still
      // goes.
      if (it == services.end()) break;
      app_state.update([&](AppState& st) { state::open_tab(st, *it); });
      break;
    }
    case tuvi::BubbleActionKind::TakePause:
      record_pause(app_state, now);
      break;
    // Records no pause, even on a pause bubble, whereas the close button would record one there.
    case tuvi::BubbleActionKind::Dismiss:
      break;
  }
  bubble.set(std::nullopt);
}

void on_bubble_action(tuvi::BubbleSignal bubble, ui::Signal<AppState> app_state,
                      const tuvi::BubbleAction& action) {
  on_bubble_action(std::move(bubble), std::move(app_state), action,
                   std::chrono::system_clock::now());
}

}  // namespace central::app
