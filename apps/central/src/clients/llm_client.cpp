/*
 * Serves the hub's coroutines on the UI side: an operation builds a request, hands it to
 * `exchange`, which runs the blocking transfer on a worker, and turns the answer into a value or
 * an LlmError. `ensure_model` builds on `list_models` and may call it twice, around a load
 * request. In the list and chat calls a failure is sorted by how far the answer got: Network
 * without a head, Api after one. Each exchange has its own abort object, shared by the coroutine
 * frame and the worker, so destroying the frame stops the transfer.
 */
#include "clients/llm_client.h"

#include <fmt/format.h>
#include <platform/unicode.h>

#include <memory>
#include <utility>

#include "clients/llm_transport.h"
#include "error_texts.h"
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

// 2xx only. The transport does not turn on redirect following, so a 302 arrives here as it is and
// counts as a failure.
bool success(int status) { return status >= 200 && status <= 299; }

// Aborts the exchange when the awaiting task goes away before it ends (cancelled or dropped):
// the frame is destroyed, and with it this guard.
class AbortOnExit {
 public:
  explicit AbortOnExit(std::shared_ptr<llm_detail::HttpsAbort> abort) : abort_(std::move(abort)) {}
  // Runs after a normal end too; it then only sets the flag, because `perform` has already
  // withdrawn its multi handle.
  ~AbortOnExit() { abort_->trigger(); }
  // Not copyable: a copy going out of scope would abort a transfer that is still awaited.
  AbortOnExit(const AbortOnExit&) = delete;
  AbortOnExit& operator=(const AbortOnExit&) = delete;

 private:
  std::shared_ptr<llm_detail::HttpsAbort> abort_;
};

// The work handed to the worker pool; a named type, as GCC 12 mishandles capturing lambdas in
// coroutines.
struct ExchangeJob {
  // Owned by the job rather than borrowed from the coroutine, whose frame can be destroyed while
  // the worker is still inside `perform`.
  HttpsRequest request;
  std::shared_ptr<llm_detail::HttpsAbort> abort;
  platform::Result<HttpsAnswer, HttpsFailure> operator()() {
    return llm_detail::perform(request, *abort);
  }
};

boost::asio::awaitable<platform::Result<HttpsAnswer, HttpsFailure>> exchange(HttpsRequest request) {
  auto abort = std::make_shared<llm_detail::HttpsAbort>();
  // Must exist before the co_await, so that a frame destroyed while suspended triggers the abort.
  // The job holds its own reference, which keeps the flag and mutex alive until the worker has
  // finished with them.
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
  return fmt::format("HTTP {:03} {} : {}", status, error_texts::http_reason(status), body);
}

}  // namespace

LlmClient::LlmClient() : LlmClient(VELMORA_CHAT_ORIGIN, std::string()) {}

LlmClient::LlmClient(std::string base_url, std::string ca_file, std::chrono::milliseconds timeout)
    : base_url_(std::move(base_url)), ca_file_(std::move(ca_file)), timeout_(timeout) {}

boost::asio::awaitable<LlmResult<std::vector<std::string>>> LlmClient::list_models() const {
  HttpsRequest request{.url = base_url_ + "/v1/models", .ca_file = ca_file_, .timeout = timeout_};
  auto answer = co_await exchange(std::move(request));
  if (!answer) {
    const HttpsFailure& f = answer.error();
    // A connection cut halfway through the body is Api, since the head had arrived; a refused
    // connection is Network.
    co_return platform::err(f.head_received ? api(f.detail) : network(f.detail));
  }
  auto models = read_models(answer->body);
  if (!models) co_return platform::err(api(decoding_failure(models.error())));
  co_return std::move(*models);
}

boost::asio::awaitable<LlmResult<std::string>> LlmClient::ensure_model() const {
  auto models = co_await list_models();
  if (!models) co_return platform::err(std::move(models).error());
  // Any loaded model is preferred to the default one: with ["a", "b"] the result is "a" and no
  // load request is sent.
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
  // With `read_body` false the exchange succeeds as soon as a final head is in, whatever its
  // status, so a failure seen here means no head came back.
  if (!loaded) co_return platform::err(network(loaded.error().detail));
  if (success(loaded->status)) co_return std::string(kDefaultModel);

  // A refused load is not final. After a 409, for instance, a list that now holds "a" still gives
  // "a"; only an empty one gives NoModel.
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
    // The order of these tests picks the message. No head is Network; a 503 whose body was cut off
    // keeps its HTTP status text; a 200 whose body was cut off or too long has only the transfer's
    // detail to report.
    if (!f.head_received) co_return platform::err(network(f.detail));
    // A failed answer whose body cannot be read is reported with an empty body.
    if (!success(f.status)) co_return platform::err(api(http_failure(f.status, {})));
    co_return platform::err(api(f.detail));
  }
  if (!success(answer->status)) {
    // An error body may hold any bytes, and this text is displayed, so invalid UTF-8 is replaced
    // instead of being passed on.
    co_return platform::err(
        api(http_failure(answer->status, platform::unicode::from_utf8_lossy(answer->body))));
  }
  auto reply = read_first_choice(answer->body);
  if (!reply) co_return platform::err(api(decoding_failure(reply.error())));
  // The answer decoded correctly but its `choices` list was empty, which is kept apart from a
  // decoding failure.
  if (!*reply) co_return platform::err(api("Pas de réponse"));
  co_return std::move((*reply)->content);
}

}  // namespace central
