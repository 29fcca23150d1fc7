#include "llm_client.h"

#include <fmt/format.h>
#include <platform/unicode.h>

#include <memory>
#include <utility>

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
  ~AbortOnExit() { abort_->trigger(); }
  AbortOnExit(const AbortOnExit&) = delete;
  AbortOnExit& operator=(const AbortOnExit&) = delete;

 private:
  std::shared_ptr<llm_detail::HttpsAbort> abort_;
};

// The work handed to the worker pool; a named type, as GCC 12 mishandles capturing lambdas in
// coroutines.
struct ExchangeJob {
  HttpsRequest request;
  std::shared_ptr<llm_detail::HttpsAbort> abort;
  platform::Result<HttpsAnswer, HttpsFailure> operator()() {
    return llm_detail::perform(request, *abort);
  }
};

boost::asio::awaitable<platform::Result<HttpsAnswer, HttpsFailure>> exchange(HttpsRequest request) {
  auto abort = std::make_shared<llm_detail::HttpsAbort>();
  AbortOnExit guard(abort);
  // Named, not a temporary in the co_await: GCC 12 destroys such a temporary twice.
  ExchangeJob job{std::move(request), abort};
  auto result = co_await ui::blocking(std::move(job));
  co_return result;
}

std::string decoding_failure(const json::Error& e) {
  return "error decoding response body: " + e.display();
}

// ModelsResponse {data: [ModelInfo {id}]}: the ids in order.
platform::Result<std::vector<std::string>, json::Error> read_models(std::string_view body) {
  auto events = json::tokenize(body, json::DepthRule::ReadValuesOnly);
  if (!events) return platform::err(std::move(events).error());
  json::Cursor c(*events);
  std::vector<std::string> ids;
  if (auto r = c.begin_object("struct ModelsResponse"); !r) return platform::err(r.error());
  json::FieldSet fields{"data"};
  auto read =
      json::read_members(c, fields, [&](std::size_t) -> platform::Result<void, json::Error> {
        if (auto r = c.begin_array("a sequence"); !r) return r;
        while (!c.end_array()) {
          if (auto r = c.begin_object("struct ModelInfo"); !r) return r;
          json::FieldSet model{"id"};
          std::string id;
          auto member = json::read_members(
              c, model, [&](std::size_t) { return json::store(c.read_string(), id); });
          if (!member) return member;
          if (auto r = model.require({0}); !r) return r;
          ids.push_back(std::move(id));
        }
        return {};
      });
  if (!read) return platform::err(read.error());
  if (auto r = fields.require({0}); !r) return platform::err(r.error());
  return ids;
}

// ChatResponse {choices: [ChatChoice {message: ChatMessage}]}: the first message, or none when
// `choices` is empty. Every choice must decode.
platform::Result<std::optional<ChatMessage>, json::Error> read_first_choice(std::string_view body) {
  auto events = json::tokenize(body, json::DepthRule::ReadValuesOnly);
  if (!events) return platform::err(std::move(events).error());
  json::Cursor c(*events);
  std::optional<ChatMessage> first;
  if (auto r = c.begin_object("struct ChatResponse"); !r) return platform::err(r.error());
  json::FieldSet fields{"choices"};
  auto read =
      json::read_members(c, fields, [&](std::size_t) -> platform::Result<void, json::Error> {
        if (auto r = c.begin_array("a sequence"); !r) return r;
        while (!c.end_array()) {
          if (auto r = c.begin_object("struct ChatChoice"); !r) return r;
          json::FieldSet choice{"message"};
          ChatMessage message;
          auto member = json::read_members(
              c, choice, [&](std::size_t) { return json::store(read_chat_message(c), message); });
          if (!member) return member;
          if (auto r = choice.require({0}); !r) return r;
          if (!first) first = std::move(message);
        }
        return {};
      });
  if (!read) return platform::err(read.error());
  if (auto r = fields.require({0}); !r) return platform::err(r.error());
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
    return json::store(c.read_string(), index == 0 ? message.role : message.content);
  });
  if (!read) return platform::err(read.error());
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

std::string status_text(int status) {
  // The reason phrases of the HTTP status code registry.
  std::string_view reason;
  switch (status) {
    case 100:
      reason = "Continue";
      break;
    case 101:
      reason = "Switching Protocols";
      break;
    case 102:
      reason = "Processing";
      break;
    case 103:
      reason = "Early Hints";
      break;
    case 200:
      reason = "OK";
      break;
    case 201:
      reason = "Created";
      break;
    case 202:
      reason = "Accepted";
      break;
    case 203:
      reason = "Non-Authoritative Information";
      break;
    case 204:
      reason = "No Content";
      break;
    case 205:
      reason = "Reset Content";
      break;
    case 206:
      reason = "Partial Content";
      break;
    case 207:
      reason = "Multi-Status";
      break;
    case 208:
      reason = "Already Reported";
      break;
    case 226:
      reason = "IM Used";
      break;
    case 300:
      reason = "Multiple Choices";
      break;
    case 301:
      reason = "Moved Permanently";
      break;
    case 302:
      reason = "Found";
      break;
    case 303:
      reason = "See Other";
      break;
    case 304:
      reason = "Not Modified";
      break;
    case 305:
      reason = "Use Proxy";
      break;
    case 307:
      reason = "Temporary Redirect";
      break;
    case 308:
      reason = "Permanent Redirect";
      break;
    case 400:
      reason = "Bad Request";
      break;
    case 401:
      reason = "Unauthorized";
      break;
    case 402:
      reason = "Payment Required";
      break;
    case 403:
      reason = "Forbidden";
      break;
    case 404:
      reason = "Not Found";
      break;
    case 405:
      reason = "Method Not Allowed";
      break;
    case 406:
      reason = "Not Acceptable";
      break;
    case 407:
      reason = "Proxy Authentication Required";
      break;
    case 408:
      reason = "Request Timeout";
      break;
    case 409:
      reason = "Conflict";
      break;
    case 410:
      reason = "Gone";
      break;
    case 411:
      reason = "Length Required";
      break;
    case 412:
      reason = "Precondition Failed";
      break;
    case 413:
      reason = "Content Too Large";
      break;
    case 414:
      reason = "URI Too Long";
      break;
    case 415:
      reason = "Unsupported Media Type";
      break;
    case 416:
      reason = "Range Not Satisfiable";
      break;
    case 417:
      reason = "Expectation Failed";
      break;
    case 421:
      reason = "Misdirected Request";
      break;
    case 422:
      reason = "Unprocessable Content";
      break;
    case 423:
      reason = "Locked";
      break;
    case 424:
      reason = "Failed Dependency";
      break;
    case 425:
      reason = "Too Early";
      break;
    case 426:
      reason = "Upgrade Required";
      break;
    case 428:
      reason = "Precondition Required";
      break;
    case 429:
      reason = "Too Many Requests";
      break;
    case 431:
      reason = "Request Header Fields Too Large";
      break;
    case 451:
      reason = "Unavailable For Legal Reasons";
      break;
    case 500:
      reason = "Internal Server Error";
      break;
    case 501:
      reason = "Not Implemented";
      break;
    case 502:
      reason = "Bad Gateway";
      break;
    case 503:
      reason = "Service Unavailable";
      break;
    case 504:
      reason = "Gateway Timeout";
      break;
    case 505:
      reason = "HTTP Version Not Supported";
      break;
    case 506:
      reason = "Variant Also Negotiates";
      break;
    case 507:
      reason = "Insufficient Storage";
      break;
    case 508:
      reason = "Loop Detected";
      break;
    case 511:
      reason = "Network Authentication Required";
      break;
    default:
      reason = "<unknown status code>";
      break;
  }
  return fmt::format("{:03} {}", status, reason);
}

LlmClient::LlmClient() : LlmClient(VELMORA_CHAT_ORIGIN, std::string()) {}

LlmClient::LlmClient(std::string base_url, std::string ca_file, std::chrono::milliseconds timeout)
    : base_url_(std::move(base_url)), ca_file_(std::move(ca_file)), timeout_(timeout) {}

boost::asio::awaitable<LlmResult<std::vector<std::string>>> LlmClient::list_models() const {
  HttpsRequest request{.url = base_url_ + "/v1/models", .ca_file = ca_file_, .timeout = timeout_};
  auto answer = co_await exchange(std::move(request));
  if (!answer) {
    const HttpsFailure& f = answer.error();
    co_return platform::err(f.head_received ? api(f.description) : network(f.description));
  }
  auto models = read_models(answer->body);
  if (!models) co_return platform::err(api(decoding_failure(models.error())));
  co_return std::move(*models);
}

boost::asio::awaitable<LlmResult<std::string>> LlmClient::ensure_model() const {
  auto models = co_await list_models();
  if (!models) co_return platform::err(std::move(models).error());
  if (!models->empty()) co_return std::move(models->front());

  json::Writer body;
  body.begin_object();
  body.key("model");
  body.string(kDefaultModel);
  body.end_object();
  HttpsRequest load{.url = base_url_ + "/v1/models/load",
                    .json_body = body.take(),
                    .read_body = false,
                    .ca_file = ca_file_,
                    .timeout = timeout_};
  auto loaded = co_await exchange(std::move(load));
  if (!loaded) co_return platform::err(network(loaded.error().description));
  if (success(loaded->status)) co_return std::string(kDefaultModel);

  auto again = co_await list_models();
  if (!again) co_return platform::err(std::move(again).error());
  if (again->empty()) co_return platform::err(LlmError{LlmError::Kind::NoModel, {}});
  co_return std::move(again->front());
}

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
    if (!f.head_received) co_return platform::err(network(f.description));
    // A failed answer whose body cannot be read is reported with an empty body.
    if (!success(f.status)) {
      co_return platform::err(api(fmt::format("HTTP {}: ", status_text(f.status))));
    }
    co_return platform::err(api(f.description));
  }
  if (!success(answer->status)) {
    co_return platform::err(api(fmt::format("HTTP {}: {}", status_text(answer->status),
                                            platform::unicode::from_utf8_lossy(answer->body))));
  }
  auto reply = read_first_choice(answer->body);
  if (!reply) co_return platform::err(api(decoding_failure(reply.error())));
  if (!*reply) co_return platform::err(api("Pas de réponse"));
  co_return std::move((*reply)->content);
}

}  // namespace central
