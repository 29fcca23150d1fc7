/*
 * Creates the memory of one run's bubbles and updates it after each one shown; the keys and
 * triggers stored here are what pick_message and the rules look up to avoid repeats.
 */
#include "tuvi/engine_state.h"

#include <platform/uuid.h>

namespace central::tuvi {

BubbleEngineState BubbleEngineState::create() {
  BubbleEngineState state;
  state.session_id = platform::uuid_v4();
  state.session_started_at = std::chrono::system_clock::now();
  return state;
}

void mark_shown(BubbleEngineState& state, std::string_view trigger_id,
                std::string_view message_id) {
  state.last_shown_at = std::chrono::system_clock::now();
  ++state.shown_count;
  // Must keep the form pick_message builds, such as "pause_sante:pause_1", or shown messages would
  // be chosen again.
  std::string key(trigger_id);
  key += ':';
  key += message_id;
  state.shown_keys.insert(std::move(key));
  state.shown_triggers.emplace(trigger_id);
}

}  // namespace central::tuvi
