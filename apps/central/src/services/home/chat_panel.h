// TuviChatPanel: the assistant's chat column in the salon: the conversation kept in AppState, a
// status line telling whether the chat endpoint is usable, a text field and a send button. It
// greets once per run (by the local hour), checks the endpoint's model in a task, and sends each
// message with the system prompt and the whole conversation in a reply task. Model texts are
// shown as text, never as markup. The tasks belong to the panel: when it leaves the page they are
// cancelled with their request in flight and write nothing. Nothing here logs.
// Thread rule: UI thread only; the client's exchanges run off it (see clients/llm_client.h).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "chat_message.h"
#include "clients/llm_client.h"
#include "state.h"
#include "ui/element.h"
#include "ui/scope.h"
#include "ui/signal.h"

namespace central::services::home {

// Opens every chat request as the "system" message; never stored in the history.
extern const std::string_view kTuviSystemPrompt;

// Whether a model is usable and whether a reply is awaited.
struct LlmStatus {
  enum class Kind { Initializing, Connecting, Ready, Error, Thinking };
  Kind kind = Kind::Initializing;
  std::string text;  // the model name (Ready) or the message (Error); empty otherwise

  static LlmStatus connecting() { return {Kind::Connecting, {}}; }
  static LlmStatus ready(std::string model) { return {Kind::Ready, std::move(model)}; }
  static LlmStatus error(std::string message) { return {Kind::Error, std::move(message)}; }
  static LlmStatus thinking() { return {Kind::Thinking, {}}; }

  // The status line: "Initialisation...", "Connexion au LLM...", "Modèle : {}", "Erreur : {}"
  // with the message cut to 30 bytes, "Tuvi réfléchit...".
  std::string label() const;
  // The status dot's CSS colour.
  std::string_view dot_colour() const;
  bool operator==(const LlmStatus&) const = default;
};

// At most the first `max_bytes` bytes of UTF-8 `text`, cut back to a character boundary.
std::string cut_at_char_boundary(std::string_view text, std::size_t max_bytes);

// The greeting of `name` at local `hour`: the hour's line, then the suggestion of the hour's
// service when `services` lists it installed, else "Que veux-tu faire aujourd'hui ?".
std::string chat_greeting(std::string_view name, int hour,
                          const std::vector<ServiceSummary>& services);

ui::Element TuviChatPanel(ui::Scope& cx);

using ClientFactory = std::function<LlmClient()>;

// Whether one of the panel's model checks is in flight. Only touched on the UI thread.
using CheckRunning = std::shared_ptr<bool>;
// How many of the panel's replies are awaited: while any is, Tuvi is shown thinking whatever the
// status. Each change of it comes with a write of AppState, which the panel reads, so the
// render sees it. Only touched on the UI thread.
using RepliesAwaited = std::shared_ptr<int>;

// What the panel's handlers, effect and tasks write through: copies of its handles.
struct ChatPanelHandles {
  ui::Signal<AppState> app_state;
  ui::Signal<std::string> input;
  ui::Signal<LlmStatus> status;
  ui::Spawner spawner;
  ClientFactory make_client;
  CheckRunning check_running;
  RepliesAwaited replies_awaited;
};

// The start-up effect: Ready with the remembered model, else a model check unless one of this
// panel's is still in flight (that one decides the status). Reads AppState, so it runs again
// after every change of it: without the guard each change (a key in the header's search box)
// would start one more exchange, and a few stalled ones would hold the whole worker pool.
// A send writes AppState, so Thinking ends here at once: the field and the button stay usable
// and a second message goes out while the first reply is awaited.
void init_llm_effect(const ChatPanelHandles& panel);
// The model check: Connecting, then Ready with the endpoint's model (remembered in AppState) or
// Error with the failure's display text. Clears `running` when it ends.
boost::asio::awaitable<void> init_llm_task(ui::Signal<AppState> app_state,
                                           ui::Signal<LlmStatus> status, ClientFactory make_client,
                                           CheckRunning running);
// Sends `text` (trimmed, not empty) when the status is Ready: appends it to the history, empties
// the field, goes to Thinking and starts the reply task. Does nothing in any other status.
void send_chat(const ChatPanelHandles& panel, std::string text);
// Asks the endpoint for the reply to `messages` and appends it (or a failure note) to the
// history, then Ready with `model` or Error with the failure's display text. Counts itself out
// of `awaited` however it ends; send_chat counted it in.
boost::asio::awaitable<void> chat_reply_task(ui::Signal<AppState> app_state,
                                             ui::Signal<LlmStatus> status,
                                             ClientFactory make_client, std::string model,
                                             std::vector<ChatMessage> messages,
                                             RepliesAwaited awaited);

}  // namespace central::services::home
