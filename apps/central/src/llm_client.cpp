/*
 * Talks to the chat endpoint: lists its models, has one loaded when there is none, and sends
 * conversations. Each public coroutine builds an HttpsRequest and awaits exchange, which runs the
 * blocking transfer on the worker pool and aborts it if the coroutine is destroyed first. The JSON
 * answers are then read through a cursor by the readers shared in the unnamed namespace. Failures
 * come back as LlmError values, whose kind picks the prefix that display shows. The client's
 * methods only read its address, CA file and time limit.
 */
#include "llm_client.h"

#include <fmt/format.h>
#include <platform/unicode.h>

#include <memory>
#include <utility>

#include "error_texts.h"
#include "llm_transport.h"
#include "ui/blocking.h"

#ifndef VELMORA_CHAT_ORIGIN
#error "VELMORA_CHAT_ORIGIN must name the chat endpoint's HTTPS origin"
#endif

namespace central {

namespace json = platform::json;
using llm_detail::HttpsAnswer;
using llm_detail::HttpsFailure;
using llm_detail::HttpsRequest;

std::string LlmError::display() const {
  switch (kind) {
    case Kind::Network:
      return "Réseau : " + text;
    case Kind::NoModel:
      // This text is complete in itself, so `text` is left unused; ensure_model leaves it empty.
      return "Aucun modèle chargé";
    case Kind::Api:
      return "API : " + text;
  }
  return text;
}

namespace {

LlmError network(std::string text) { return LlmError{LlmError::Kind::Network, std::move(text)}; }
LlmError api(std::string text) { return LlmError{LlmError::Kind::Api, std::move(text)}; }

bool success(int status) { return status >= 200 && status <= 299; }

// Aborts the exchange when the awaiting task goes away before it ends (cancelled or dropped):
// the frame is destroyed, and with it this guard.
class AbortOnExit {
 public:
  explicit AbortOnExit(std::shared_ptr<llm_detail::HttpsAbort> abort) : abort_(std::move(abort)) {}
  // Runs on normal completion as well, when the transfer has already returned and there is nothing
  // left to interrupt.
  ~AbortOnExit() { abort_->trigger(); }
  // A copy would trigger the abort at its own destruction, while the exchange may still be
  // running.
  AbortOnExit(const AbortOnExit&) = delete;
  AbortOnExit& operator=(const AbortOnExit&) = delete;

 private:
  std::shared_ptr<llm_detail::HttpsAbort> abort_;
};

// The work handed to the worker pool; a named type, as GCC 12 mishandles capturing lambdas in
// coroutines.
struct ExchangeJob {
  // The job owns its request and a share of the abort handle, so neither depends on the coroutine
  // frame, which may be destroyed while a worker is still in perform.
  HttpsRequest request;
  std::shared_ptr<llm_detail::HttpsAbort> abort;
  platform::Result<HttpsAnswer, HttpsFailure> operator()() {
    return llm_detail::perform(request, *abort);
  }
};

boost::asio::awaitable<platform::Result<HttpsAnswer, HttpsFailure>> exchange(HttpsRequest request) {
  auto abort = std::make_shared<llm_detail::HttpsAbort>();
  // Must exist before the co_await below: a frame destroyed while suspended runs the destructors
  // of the locals built so far.
  AbortOnExit guard(abort);
  // Named, not a temporary in the co_await: GCC 12 destroys such a temporary twice.
  ExchangeJob job{std::move(request), abort};
  auto result = co_await ui::blocking(std::move(job));
  co_return result;
}

std::string decoding_failure(const json::Error& e) {
  return "réponse illisible : " + error_texts::json_detail(e);
}

// "HTTP 500 Erreur interne du serveur : " and the body.
std::string http_failure(int status, std::string_view body) {
  // The status is padded to three digits, so 7 would show as 007. An empty body leaves the text
  // ending in " : ".
  return fmt::format("HTTP {:03} {} : {}", status, error_texts::http_reason(status), body);
}

// One required member of an object whose opening brace is consumed: `key`; other keys skipped.
template <typename ReadValue>
platform::Result<void, json::Error> read_one_member(json::Cursor& c, std::string_view key,
                                                    ReadValue&& read_value) {
  json::FieldSet fields{key};
  // The index handed to the callback is ignored, as the set holds a single key.
  auto read = json::read_members(c, fields, [&](std::size_t) { return read_value(); });
  if (!read) return read;
  // Reading the members succeeds even if the key never came; this is what turns its absence into
  // an error. 0 is the key's place in `fields`.
  return fields.require({0});
}

// An answer shaped {list_key: [{item_key: value}, …]}; `read_value` reads each item's value.
template <typename ReadValue>
platform::Result<void, json::Error> read_answer_list(
    std::string_view body, std::string_view answer_name, std::string_view list_key,
    std::string_view item_name, std::string_view item_key, ReadValue&& read_value) {
  // The whole body is tokenized before any value is read. The cursor works on `events`, which
  // therefore has to stay alive until the last read below.
  auto events = json::tokenize(body, json::DepthRule::ReadValuesOnly);
  if (!events) return platform::err(std::move(events).error());
  json::Cursor c(*events);
  if (auto r = c.begin_object(answer_name); !r) return r;
  return read_one_member(c, list_key, [&]() -> platform::Result<void, json::Error> {
    if (auto r = c.begin_array("a sequence"); !r) return r;
    // An empty list ends the loop at once and counts as success; the callers decide what no item
    // means.
    while (!c.end_array()) {
      if (auto r = c.begin_object(item_name); !r) return r;
      // The item's opening brace was consumed just above, as read_one_member expects.
      if (auto r = read_one_member(c, item_key, [&] { return read_value(c); }); !r) return r;
    }
    return {};
  });
}

// ModelsResponse {data: [ModelInfo {id}]}: the ids in order.
platform::Result<std::vector<std::string>, json::Error> read_models(std::string_view body) {
  std::vector<std::string> ids;
  // {"data":[{"id":"a"},{"id":"b"}]} gives "a" then "b". An item without "id" fails the whole
  // read, and the ids gathered before it are dropped.
  auto read = read_answer_list(body, "struct ModelsResponse", "data", "struct ModelInfo", "id",
                               [&](json::Cursor& c) -> platform::Result<void, json::Error> {
                                 auto id = c.read_string();
                                 if (!id) return platform::err(std::move(id).error());
                                 ids.push_back(std::move(*id));
                                 return {};
                               });
  if (!read) return platform::err(read.error());
  return ids;
}

// ChatResponse {choices: [ChatChoice {message: ChatMessage}]}: the first message, or none when
// `choices` is empty. Every choice must decode.
platform::Result<std::optional<ChatMessage>, json::Error> read_first_choice(std::string_view body) {
  std::optional<ChatMessage> first;
  auto read =
      read_answer_list(body, "struct ChatResponse", "choices", "struct ChatChoice", "message",
                       [&](json::Cursor& c) -> platform::Result<void, json::Error> {
                         auto message = read_chat_message(c);
                         if (!message) return platform::err(std::move(message).error());
                         // Later messages are decoded and then discarded, so a malformed second
                         // choice still fails the answer.
                         if (!first) first = std::move(*message);
                         return {};
                       });
  if (!read) return platform::err(read.error());
  return first;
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
  json::FieldSet fields{"role", "content"};
  ChatMessage message;
  auto read = json::read_members(c, fields, [&](std::size_t index) {
    // The index follows the order of the names given to `fields`: 0 is role, 1 is content.
    // Reordering that list without changing this test would swap the two.
    return json::store(c.read_string(), index == 0 ? message.role : message.content);
  });
  if (!read) return platform::err(read.error());
  // Both members are required; an object with only "role" is an error, not a message with empty
  // content.
  if (auto r = fields.require({0, 1}); !r) return platform::err(r.error());
  return message;
}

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
  // Tests whether a value was given, not what it is: a temperature of 0 is still written, while an
  // absent one leaves the key out altogether.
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

LlmClient::LlmClient() : LlmClient(VELMORA_CHAT_ORIGIN, std::string()) {}

LlmClient::LlmClient(std::string base_url, std::string ca_file, std::chrono::milliseconds timeout)
    : base_url_(std::move(base_url)), ca_file_(std::move(ca_file)), timeout_(timeout) {}

boost::asio::awaitable<LlmResult<std::vector<std::string>>> LlmClient::list_models() const {
  HttpsRequest request{.url = base_url_ + "/v1/models", .ca_file = ca_file_, .timeout = timeout_};
  auto answer = co_await exchange(std::move(request));
  if (!answer) {
    const HttpsFailure& f = answer.error();
    // The arrival of the response head decides the kind: before it the server was not heard, a
    // network failure; after it the server did answer, so the fault is reported as the API's.
    co_return platform::err(f.head_received ? api(f.detail) : network(f.detail));
  }
  auto models = read_models(answer->body);
  if (!models) co_return platform::err(api(decoding_failure(models.error())));
  co_return std::move(*models);
}

boost::asio::awaitable<LlmResult<std::string>> LlmClient::ensure_model() const {
  auto models = co_await list_models();
  if (!models) co_return platform::err(std::move(models).error());
  // The first model listed wins, and no load is requested.
  if (!models->empty()) co_return std::move(models->front());

  json::Writer body;
  body.begin_object();
  body.key("model");
  body.string(kDefaultModel);
  body.end_object();
  // Only the status of this answer is used, so its body is not read.
  HttpsRequest load{.url = base_url_ + "/v1/models/load",
                    .json_body = body.take(),
                    .read_body = false,
                    .ca_file = ca_file_,
                    .timeout = timeout_};
  auto loaded = co_await exchange(std::move(load));
  if (!loaded) co_return platform::err(network(loaded.error().detail));
  if (success(loaded->status)) co_return std::string(kDefaultModel);

  // A refused load is not reported as such: the list is read again, and a model that has appeared
  // meanwhile is used. Only a list that is still empty gives NoModel.
  auto again = co_await list_models();
  if (!again) co_return platform::err(std::move(again).error());
  if (again->empty()) co_return platform::err(LlmError{LlmError::Kind::NoModel, {}});
  co_return std::move(again->front());
}

// Parameters are taken by value so that the coroutine frame owns them; references could outlive
// the caller's objects across a suspension.
boost::asio::awaitable<LlmResult<std::string>> LlmClient::chat(
    std::string model, std::vector<ChatMessage> messages) const {
  HttpsRequest request{
      .url = base_url_ + "/v1/chat/completions",
      .json_body = chat_request_json(model, messages, kChatTemperature, kChatMaxTokens),
      .ca_file = ca_file_,
      .timeout = timeout_};
  auto answer = co_await exchange(std::move(request));
  if (!answer) {
    const HttpsFailure& f = answer.error();
    if (!f.head_received) co_return platform::err(network(f.detail));
    // A failed answer whose body cannot be read is reported with an empty body.
    if (!success(f.status)) co_return platform::err(api(http_failure(f.status, {})));
    // The head announced success but the exchange failed afterwards, so the transport's own detail
    // says more than the status would.
    co_return platform::err(api(f.detail));
  }
  if (!success(answer->status)) {
    co_return platform::err(
        api(http_failure(answer->status, platform::unicode::from_utf8_lossy(answer->body))));
  }
  auto reply = read_first_choice(answer->body);
  if (!reply) co_return platform::err(api(decoding_failure(reply.error())));
  // Two levels to check: `reply` holds the decoding result, `*reply` the optional message, which
  // is empty when "choices" was an empty list.
  if (!*reply) co_return platform::err(api("Pas de réponse"));
  co_return std::move((*reply)->content);
}

}  // namespace central
