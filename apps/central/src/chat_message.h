// One message of a conversation with the assistant: `role` is "system", "user" or "assistant".
// A plain value; the chat client gives it its JSON form.
#pragma once

#include <string>

namespace central {

struct ChatMessage {
  std::string role;
  std::string content;
  bool operator==(const ChatMessage&) const = default;
};

}  // namespace central
