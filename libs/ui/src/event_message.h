// Reading one event message from the page (bridge.h). Anything not exactly of the expected
// shape is refused; the caller drops it.
// Pure function: safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "patch_writer.h"
#include "ui/element.h"

namespace ui::detail {

// Messages longer than this are refused unread (a pasted text stays far below it).
inline constexpr std::size_t kMaxEventMessageBytes = 1 << 20;

struct EventMessage {
  NodeId node = 0;
  EventType type = EventType::Click;
  std::string value;
  std::string key;
  std::uint64_t seq = 0;        // 0: the message reports no field state
  std::optional<bool> checked;  // a checkbox's state after the event
};

// The message, or nullopt for bad JSON (invalid UTF-8 included), a missing or non-positive
// integer `node`, an unknown `type`, a `value`/`key` that is not a string, a `seq` that is not
// a positive integer or a `checked` that is not a boolean.
std::optional<EventMessage> parse_event_message(std::string_view text);

}  // namespace ui::detail
