/*
 * Writes the chat request and reads the two answers the client needs. Both answers are a list of
 * objects inside an outer object, so `read_models` and `read_first_choice` share
 * `read_answer_list`, which walks the token stream and calls back for the one wanted value of each
 * item. Errors travel up as results through each level, and the first one ends the reading, so a
 * caller gets a full result or an error, never a partial list.
 */
#include "clients/llm_json.h"

#include <fmt/format.h>

namespace central {

namespace json = platform::json;

namespace {

// One required member of an object whose opening brace is consumed: `key`; other keys skipped.
template <typename ReadValue>
platform::Result<void, json::Error> read_one_member(json::Cursor& c, std::string_view key,
                                                    ReadValue&& read_value) {
  // The set has a single key, so its index is 0 and the callback can ignore the index it receives.
  json::FieldSet fields{key};
  auto read = json::read_members(c, fields, [&](std::size_t) { return read_value(); });
  if (!read) return read;
  // Checked after the whole object has been read, because the key may stand anywhere among the
  // skipped ones. `{"x":1}` read for "id" fails here.
  return fields.require({0});
}

// An answer shaped {list_key: [{item_key: value}, …]}; `read_value` reads each item's value.
template <typename ReadValue>
platform::Result<void, json::Error> read_answer_list(
    std::string_view body, std::string_view answer_name, std::string_view list_key,
    std::string_view item_name, std::string_view item_key, ReadValue&& read_value) {
  // The whole body is tokenized before any value is read, so malformed JSON near the end fails the
  // call before `read_value` has run once.
  auto events = json::tokenize(body, json::DepthRule::ReadValuesOnly);
  if (!events) return platform::err(std::move(events).error());
  json::Cursor c(*events);
  if (auto r = c.begin_object(answer_name); !r) return r;
  return read_one_member(c, list_key, [&]() -> platform::Result<void, json::Error> {
    if (auto r = c.begin_array("a sequence"); !r) return r;
    // An empty list leaves at once and counts as success. Each item's opening brace must be
    // consumed before `read_one_member`, which expects to start inside the object.
    while (!c.end_array()) {
      if (auto r = c.begin_object(item_name); !r) return r;
      if (auto r = read_one_member(c, item_key, [&] { return read_value(c); }); !r) return r;
    }
    return {};
  });
}

}  // namespace

void write_chat_message(json::Writer& out, const ChatMessage& message) {
  out.begin_object();
  out.key("role");
  out.string(message.role);
  out.key("content");
  out.string(message.content);
  out.end_object();
}

platform::Result<ChatMessage, json::Error> read_chat_message(json::Cursor& c) {
  if (auto r = c.begin_object("struct ChatMessage"); !r) return platform::err(r.error());
  // The order here fixes the indexes used below: 0 is role, 1 is content. Swapping the names
  // without changing the callback would exchange the two texts.
  json::FieldSet fields{"role", "content"};
  ChatMessage message;
  auto read = json::read_members(c, fields, [&](std::size_t index) {
    return json::store(c.read_string(), index == 0 ? message.role : message.content);
  });
  if (!read) return platform::err(read.error());
  // `{"role":"user"}` fails here because index 1 was not seen; an empty string for content is
  // still a present key.
  if (auto r = fields.require({0, 1}); !r) return platform::err(r.error());
  return message;
}

// With model "m", one user message "Hi", 0.8 and 512 this gives
// {"model":"m","messages":[{"role":"user","content":"Hi"}],"temperature":0.8,"max_tokens":512}. An
// absent option leaves its key out rather than writing null, and no messages give an empty array.
std::string chat_request_json(std::string_view model, const std::vector<ChatMessage>& messages,
                              std::optional<float> temperature,
                              std::optional<std::uint32_t> max_tokens) {
  json::Writer out;
  out.begin_object();
  out.key("model");
  out.string(model);
  out.key("messages");
  out.begin_array();
  for (const ChatMessage& m : messages) write_chat_message(out, m);
  out.end_array();
  // The number is formatted as a float on purpose: widened to double first, 0.8F would print as
  // 0.800000011920929.
  if (temperature) {
    out.key("temperature");
    // fmt writes a float in its shortest exact form: 0.8F gives "0.8".
    out.raw_number(fmt::format("{}", *temperature));
  }
  if (max_tokens) {
    out.key("max_tokens");
    out.u64(*max_tokens);
  }
  out.end_object();
  return out.take();
}

platform::Result<std::vector<std::string>, json::Error> read_models(std::string_view body) {
  std::vector<std::string> ids;
  auto read = read_answer_list(body, "struct ModelsResponse", "data", "struct ModelInfo", "id",
                               [&](json::Cursor& c) -> platform::Result<void, json::Error> {
                                 auto id = c.read_string();
                                 if (!id) return platform::err(std::move(id).error());
                                 ids.push_back(std::move(*id));
                                 return {};
                               });
  // Ids gathered before the error are dropped with the local vector.
  if (!read) return platform::err(read.error());
  return ids;
}

platform::Result<std::optional<ChatMessage>, json::Error> read_first_choice(std::string_view body) {
  std::optional<ChatMessage> first;
  auto read =
      read_answer_list(body, "struct ChatResponse", "choices", "struct ChatChoice", "message",
                       [&](json::Cursor& c) -> platform::Result<void, json::Error> {
                         auto message = read_chat_message(c);
                         if (!message) return platform::err(std::move(message).error());
                         // Later messages are decoded and then discarded: choices A and B give A,
                         // but a malformed B still fails the whole answer.
                         if (!first) first = std::move(*message);
                         return {};
                       });
  if (!read) return platform::err(read.error());
  return first;
}

}  // namespace central
