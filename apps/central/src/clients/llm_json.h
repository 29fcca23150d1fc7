// The JSON forms of the chat endpoint: the chat request the hub sends and the answers it reads
// (the list of loaded models, a chat reply). Readers follow the strict record rules of
// platform/json_reader.h and take whatever bytes the endpoint sends. Kept apart from the client
// for their fuzz target, as market_http.h is.
// Thread rule: pure functions, safe from any thread.
#pragma once

#include <platform/json_reader.h>
#include <platform/json_writer.h>
#include <platform/result.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat_message.h"

namespace central {

// {"role":…,"content":…}
void write_chat_message(platform::json::Writer& out, const ChatMessage& message);
// Both keys required, any role text accepted, other keys skipped.
platform::Result<ChatMessage, platform::json::Error> read_chat_message(
    platform::json::Cursor& cursor);
// The chat request, compact: model, messages, then temperature and max_tokens when present.
std::string chat_request_json(std::string_view model, const std::vector<ChatMessage>& messages,
                              std::optional<float> temperature,
                              std::optional<std::uint32_t> max_tokens);
// ModelsResponse {data: [ModelInfo {id}]}, the answer to the list of models: the ids in order.
// Other keys are skipped at any depth.
platform::Result<std::vector<std::string>, platform::json::Error> read_models(
    std::string_view body);
// ChatResponse {choices: [ChatChoice {message: ChatMessage}]}, a chat answer: the first message,
// or none when `choices` is empty. Every choice must decode.
platform::Result<std::optional<ChatMessage>, platform::json::Error> read_first_choice(
    std::string_view body);

}  // namespace central
