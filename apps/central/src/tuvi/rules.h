// The bubble rules: which speech bubble, if any, is due. A pure function of one snapshot of the
// situation (`BubbleContext`) and of the run's memory of shown bubbles (`BubbleEngineState`);
// the trigger id it returns names a category of the message catalogue. Hours are taken in UTC,
// never in local time. Pure functions on values: safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tuvi/engine_state.h"

namespace central::tuvi {

// One evaluation's view of the situation.
struct BubbleContext {
  std::string pseudo = "habitant";
  std::optional<std::string> neglected_service;  // display name
  std::uint32_t service_idle_days = 0;
  std::optional<std::string> neglected_friend;
  std::uint32_t friend_idle_days = 0;
  std::optional<std::string> upcoming_event;
  std::optional<std::uint32_t> absence_days;
  std::optional<UtcTime> now;
  std::uint32_t session_minutes = 0;
  std::uint32_t seuil_pause = 120;  // minutes
  std::uint32_t quota = 5;
  std::uint32_t shown_count = 0;
  std::uint32_t ram_mb = 0;   // 0: not known
  float disk_free_gb = 0.0F;  // 0: not known
  bool greeting_enabled = true;
  bool event_soon = false;  // `upcoming_event` starts within the hour
  bool bulles_actives = true;
  bool dnd_actif = false;
  bool pause_reminders = true;
  bool specs_improved = false;

  // The defaults, evaluated at `now` (UTC).
  static BubbleContext make_default(UtcTime now);
  // The defaults, evaluated at the current UTC time.
  static BubbleContext make_default();
};

enum class TriggerKind { Pause, Event, Greeting, Absence, Friend, Service, Specs };

struct TriggerDecision {
  std::string reason;  // which rule decided; diagnostic only, never shown
  std::optional<std::string> trigger;
  std::optional<TriggerKind> kind;
  bool operator==(const TriggerDecision&) const = default;
};

TriggerDecision make_decision(std::string_view reason, std::optional<std::string_view> trigger,
                              std::optional<TriggerKind> kind);

// "matin" (6–11 h UTC), "apres_midi" (12–17 h, or no `now`), "soir" (18–22 h), "nuit".
std::string_view time_of_day_bucket(const BubbleContext& context);

// The first rule that applies, in their fixed order; changes nothing. The pause rule measures the
// age of the last pause against `clock_now` (the UTC clock at the moment of evaluation, not the
// context's `now`).
TriggerDecision evaluate_triggers(const BubbleContext& context, const BubbleEngineState& state,
                                  UtcTime clock_now);
// The same against the current UTC clock.
TriggerDecision evaluate_triggers(const BubbleContext& context, const BubbleEngineState& state);

// The key under which an event's reminder is remembered: spaces become "_", then lower case.
std::string event_key(std::string_view event_name);

}  // namespace central::tuvi
