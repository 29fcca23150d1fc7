// LlmClient: the hub's client of the assistant's chat-completion endpoint: the list of loaded
// models, loading the default model when none is, and a chat reply. Fixed paths and JSON bodies;
// no credential of any kind is sent (the JSON forms: llm_json.h). The endpoint's HTTPS origin is
// fixed when the hub is built (the VELMORA_CHAT_ORIGIN setting); TLS verification is always on.
// Thread rule: the operations are awaited in tasks on the UI thread; each HTTPS exchange runs on
// the UI layer's worker pool (ui::blocking). A task that is cancelled or dropped aborts its
// exchange at once and gets no result. The client keeps no state between calls.
#pragma once

#include <platform/result.h>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "chat_message.h"
#include "clients/llm_json.h"

namespace central {

// The model loaded when the endpoint has none.
inline constexpr std::string_view kDefaultModel = "glm-4-9b-chat-hf-GGUF";
inline constexpr float kChatTemperature = 0.8F;
inline constexpr std::uint32_t kChatMaxTokens = 512;

// The error of every operation; its display text is shown to the person unchanged.
struct LlmError {
  enum class Kind {
    Network,  // the request could not be sent or no answer head came back
    NoModel,  // the endpoint lists no model even after the load request
    Api,      // the answer could not be read or decoded, "HTTP … : …" or "Pas de réponse"
  } kind;
  // Empty for NoModel; in French ("connexion refusée", "délai dépassé (60 s)", "certificat non
  // reconnu", "réponse illisible : JSON invalide ligne 1 colonne 1"…; see error_texts.h).
  std::string text;
  // "Réseau : {}", "Aucun modèle chargé", "API : {}".
  std::string display() const;
  bool operator==(const LlmError&) const = default;
};

template <typename T>
using LlmResult = platform::Result<T, LlmError>;

class LlmClient {
 public:
  // The built-in origin and the system's public root certificates.
  LlmClient();
  // For tests: another origin ("https://127.0.0.1:PORT"), the CA file to trust, and the total
  // time-out of one request (60 s otherwise).
  LlmClient(std::string base_url, std::string ca_file,
            std::chrono::milliseconds timeout = std::chrono::seconds(60));

  // The names of the models the endpoint has loaded, in its order. The status is not looked at:
  // any answer whose body decodes is taken.
  boost::asio::awaitable<LlmResult<std::vector<std::string>>> list_models() const;
  // The first loaded model; when none is, loads kDefaultModel (a 2xx answer gives its name at
  // once, anything else asks the list again: empty is NoModel).
  boost::asio::awaitable<LlmResult<std::string>> ensure_model() const;
  // The content of the endpoint's first proposed reply to `messages` with `model`.
  boost::asio::awaitable<LlmResult<std::string>> chat(std::string model,
                                                      std::vector<ChatMessage> messages) const;

  const std::string& base_url() const { return base_url_; }

 private:
  std::string base_url_;
  std::string ca_file_;
  std::chrono::milliseconds timeout_;
};

}  // namespace central
