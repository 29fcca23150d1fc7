// The assistant's memory of the bubbles shown during one run: which trigger and message pairs
// were shown, how many, and when the person last took a pause offered by a bubble. A plain value
// kept in AppState; UI thread only, like AppState.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

namespace central::tuvi {

using UtcTime = std::chrono::system_clock::time_point;

struct BubbleEngineState {
  std::string session_id;                      // no rule reads it
  std::unordered_set<std::string> shown_keys;  // "trigger:message" of every bubble shown
  std::unordered_set<std::string> shown_triggers;
  std::unordered_set<std::string> reminded_events;
  UtcTime session_started_at;            // no rule reads it
  std::optional<UtcTime> last_shown_at;  // no rule reads it
  std::uint32_t shown_count = 0;
  std::optional<UtcTime> last_pause_at;  // written by the bubble's pause action

  // A fresh state: a new version-4 session id, empty sets, started now (UTC).
  static BubbleEngineState create();
  bool operator==(const BubbleEngineState&) const = default;
};

// Records one shown bubble: last shown now, one more shown, its key and trigger remembered.
void mark_shown(BubbleEngineState& state, std::string_view trigger_id, std::string_view message_id);

}  // namespace central::tuvi
