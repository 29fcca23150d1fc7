// What the home view takes from the machine: its local time (the salon's suggestions and the
// chat greeting follow the local hour, unlike the bubble rules, which take UTC) and a client of
// the assistant's chat endpoint. App provides nothing, so the machine's clock and the built-in
// endpoint serve; a test provides a fixed local time and a client of its own endpoint as UI
// context above the home view.
// Thread rule: `use_home_environment` in a render on the UI thread; the rest anywhere.
#pragma once

#include <chrono>
#include <functional>

#include "clients/llm_client.h"
#include "ui/scope.h"

namespace central::services::home {

// A wall-clock reading: the UTC instant with the local offset in effect then applied.
using LocalTime = std::chrono::local_time<std::chrono::system_clock::duration>;

// The machine's local time now (the time zone as TZ or the system sets it at the moment of the
// call).
LocalTime machine_local_now();
// The hour of day of `t`, 0 to 23.
int hour_of(LocalTime t);

struct HomeEnvironment {
  std::function<LocalTime()> local_now;    // empty: machine_local_now
  std::function<LlmClient()> make_client;  // empty: the built-in endpoint, LlmClient()
};

// The environment provided above the calling component with every empty member filled with the
// machine's own.
HomeEnvironment use_home_environment(ui::Scope& cx);

}  // namespace central::services::home
