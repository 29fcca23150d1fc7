/*
 * Renders the chat column and runs the exchanges behind it. The panel bundles its signals and
 * shared counters into one set of handles, which the effect, the event handlers and the coroutines
 * copy. A model check must first bring the status to Ready; a send then appends the user's text to
 * the history, copies the whole history into a request and spawns a reply task, which appends the
 * answer and sets the status again. Two small guard objects keep the in-flight mark and the reply
 * count right when a task is cancelled midway.
 */
#include "services/home/chat_panel.h"

#include <fmt/format.h>
#include <platform/unicode.h>

#include <algorithm>
#include <utility>

#include "app_context.h"
#include "services/home/home_environment.h"
#include "services/home/home_texts.h"

namespace central::services::home {

// The extern declaration in the header gives this constant external linkage; a const at namespace
// scope would otherwise be local to this file.
const std::string_view kTuviSystemPrompt =
    "Tu es Tuvi, un compagnon numérique bienveillant et espiègle de l'univers Velmora ULV. Tu "
    "parles français avec un ton doux, parfois taquin, toujours encourageant. Tu utilises des 🌸 "
    "de temps en temps. Tu connais les services du ULV (Skarrow, Lumaro, Plenvo, Dunmere, "
    "Ruvelle, Tessarin, VelmoraWatch, Quillfen). Tu gardes tes réponses courtes (2-3 phrases "
    "max) sauf si on te demande plus de détail.";

namespace {

// The status line shows at most this much of an error message.
constexpr std::size_t kErrorLabelBytes = 30;

// The placeholder takes flex-end for the user's bubbles, which puts them on the right, and
// flex-start for the others.
constexpr std::string_view kBubbleRowStyle = "max-width: 90%; align-self: {};";
// A reply keeps its own line breaks (lists, paragraphs); a word longer than the bubble (a link)
// breaks inside the bubble instead of running out of the panel.
constexpr std::string_view kBubbleStyle =
    "padding: 10px 14px; border-radius: 12px; font-size: 13px; line-height: 1.5; "
    "background: {}; border: 1px solid {}; color: {}; white-space: pre-line; "
    "overflow-wrap: anywhere;";
// Shared by the panel's left edge, the line under the header and the line above the input row, so
// the three stay alike.
constexpr std::string_view kSeparator = "1px solid rgba(255,255,255,0.08)";

}  // namespace

// The default branch is the text for Thinking, so a new Kind without a case of its own would be
// shown as thinking too.
std::string LlmStatus::label() const {
  switch (kind) {
    case Kind::Initializing:
      return "Initialisation...";
    case Kind::Connecting:
      return "Connexion au LLM...";
    case Kind::Ready:
      return "Modèle : " + text;
    case Kind::Error:
      return "Erreur : " + cut_at_char_boundary(text, kErrorLabelBytes);
    default:
      return "Tuvi réfléchit...";
  }
}

// Initializing and Connecting share the grey of the default branch: nothing is known about the
// model yet.
std::string_view LlmStatus::dot_colour() const {
  switch (kind) {
    case Kind::Ready:
      return "#10b981";
    case Kind::Error:
      return "#ef4444";
    case Kind::Thinking:
      return "#f59e0b";
    default:
      return "#6b7280";
  }
}

// Reading text[end] is in range because the early return leaves only texts longer than max_bytes.
// Example: "abé" is 4 bytes, the last two being C3 A9; with a limit of 3, end starts on A9, a
// continuation byte, steps back to C3 and stops, and the result is "ab". A limit smaller than the
// first character gives an empty string.
std::string cut_at_char_boundary(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  std::size_t end = max_bytes;
  // A continuation byte at `end` means the character there started before it.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

// The three ranges are inclusive and leave 23 and 0 to 5 to the last branch, so 22 still gives
// "Bonsoir" and 23 gives the late-night line.
std::string chat_greeting(std::string_view name, int hour,
                          const std::vector<ServiceSummary>& services) {
  std::string line;
  if (hour >= 6 && hour <= 11) {
    line = fmt::format("Bonjour {} !", name);
  } else if (hour >= 12 && hour <= 17) {
    line = fmt::format("Bon après-midi {} !", name);
  } else if (hour >= 18 && hour <= 22) {
    line = fmt::format("Bonsoir {} !", name);
  } else {
    line = fmt::format("Coucou {} ! Tu es encore debout ?", name);
  }
  const HourService& timed = hour_service(hour);
  // Testing for an empty suggestion first avoids a greeting that ends after the flower. A service
  // that is missing from the list, or listed but not installed, also falls back to the general
  // question.
  const bool installed =
      !timed.chat_suggestion.empty() &&
      std::any_of(services.begin(), services.end(),
                  [&](const ServiceSummary& s) { return s.id == timed.service_id && s.installed; });
  if (installed) return fmt::format("{} 🌸 {}", line, timed.chat_suggestion);
  return fmt::format("{} 🌸 Que veux-tu faire aujourd'hui ?", line);
}

// A successful check stores the model in AppState, so later runs take the first branch and start
// no exchange. A failed check leaves it unset, so the next AppState change may start another one.
void init_llm_effect(const ChatPanelHandles& panel) {
  const std::optional<std::string> model = panel.app_state.read().llm_model;
  if (model) {
    panel.status.set(LlmStatus::ready(*model));
    return;
  }
  // The mark is set before the task is spawned, so a second run of the effect finds it even if the
  // task has not begun.
  if (*panel.check_running) return;
  *panel.check_running = true;
  panel.spawner.spawn(
      init_llm_task(panel.app_state, panel.status, panel.make_client, panel.check_running));
}

namespace {

// Clears the in-flight mark however the check ends.
class CheckDone {
 public:
  explicit CheckDone(CheckRunning running) : running_(std::move(running)) {}
  // Runs on each co_return and also when the coroutine frame is destroyed by a cancellation, which
  // no statement at the end of the task would cover.
  ~CheckDone() { *running_ = false; }
  CheckDone(const CheckDone&) = delete;
  CheckDone& operator=(const CheckDone&) = delete;

 private:
  CheckRunning running_;
};

// Counts one awaited reply out once, when it settles or when its task goes away.
class ReplyAwaited {
 public:
  explicit ReplyAwaited(RepliesAwaited awaited) : awaited_(std::move(awaited)) {}
  ~ReplyAwaited() { settle(); }
  // A copy would carry its own settled_ flag and count the same reply out twice.
  ReplyAwaited(const ReplyAwaited&) = delete;
  ReplyAwaited& operator=(const ReplyAwaited&) = delete;
  // Safe to call again: the flag turns the destructor's later call into a no-op, so one reply
  // lowers the count by exactly one.
  void settle() {
    if (!settled_) {
      settled_ = true;
      --*awaited_;
    }
  }

 private:
  RepliesAwaited awaited_;
  bool settled_ = false;
};

}  // namespace

boost::asio::awaitable<void> init_llm_task(ui::Signal<AppState> app_state,
                                           ui::Signal<LlmStatus> status, ClientFactory make_client,
                                           CheckRunning running) {
  CheckDone done(std::move(running));
  status.set(LlmStatus::connecting());
  const LlmClient client = make_client();
  // The client is a local of the coroutine, so it lives in the frame and outlasts the suspension
  // here.
  LlmResult<std::string> model = co_await client.ensure_model();
  if (!model) {
    status.set(LlmStatus::error(model.error().display()));
    co_return;
  }
  app_state.update([&](AppState& st) { st.llm_model = *model; });
  status.set(LlmStatus::ready(*model));
}

void send_chat(const ChatPanelHandles& panel, std::string text) {
  // Taken as a copy because the status is set to Thinking below, which empties its text; the model
  // name is still needed for the reply task.
  const LlmStatus current = panel.status.peek();
  if (current.kind != LlmStatus::Kind::Ready) return;
  // Must come before the request is built: the history copied below then ends with this message.
  panel.app_state.update([&](AppState& st) {
    st.chat_history.push_back({"user", std::move(text)});
  });
  panel.input.set("");
  panel.status.set(LlmStatus::thinking());

  // The request owns its copy of the conversation, so later appends to the history do not alter
  // it. On the first send the history holds the greeting and the user's message, so three messages
  // go out: system, assistant, user.
  std::vector<ChatMessage> messages;
  const std::vector<ChatMessage>& history = panel.app_state.peek().chat_history;
  messages.reserve(history.size() + 1);
  messages.push_back({"system", std::string(kTuviSystemPrompt)});
  messages.insert(messages.end(), history.begin(), history.end());
  // Counted in before the spawn, so the task's matching decrement can never take the count below
  // zero.
  ++*panel.replies_awaited;
  panel.spawner.spawn(chat_reply_task(panel.app_state, panel.status, panel.make_client,
                                      current.text, std::move(messages), panel.replies_awaited));
}

boost::asio::awaitable<void> chat_reply_task(ui::Signal<AppState> app_state,
                                             ui::Signal<LlmStatus> status,
                                             ClientFactory make_client, std::string model,
                                             std::vector<ChatMessage> messages,
                                             RepliesAwaited awaited) {
  // Created before the first suspension, so a task cancelled while waiting for the endpoint still
  // counts its reply out.
  ReplyAwaited pending(std::move(awaited));
  const LlmClient client = make_client();
  LlmResult<std::string> reply = co_await client.chat(model, std::move(messages));
  // Counted out before the history grows: the render that write causes must see whether a
  // reply is still awaited.
  pending.settle();
  if (!reply) {
    const std::string failure = reply.error().display();
    // The failure note is stored with the assistant role like a real reply, so it stays in the
    // conversation and is part of what later sends copy.
    app_state.update([&](AppState& st) {
      st.chat_history.push_back(
          {"assistant", fmt::format("Oups, je n'arrive pas à répondre... ({})", failure)});
    });
    status.set(LlmStatus::error(failure));
    co_return;
  }
  app_state.update([&](AppState& st) { st.chat_history.push_back({"assistant", *reply}); });
  // Puts back the model name that Thinking dropped, since send_chat takes the name from the Ready
  // status.
  status.set(LlmStatus::ready(std::move(model)));
}

namespace {

// Any role other than "user" gets the assistant's side and colours.
ui::Element message_bubble(const ChatMessage& message) {
  const bool user = message.role == "user";
  return ui::div({ui::style(fmt::format(kBubbleRowStyle, user ? "flex-end" : "flex-start"))},
                 {ui::div({ui::style(user ? fmt::format(kBubbleStyle, "rgba(99,102,241,0.25)",
                                                        "rgba(99,102,241,0.4)", "#e2e8f0")
                                          : fmt::format(kBubbleStyle, "rgba(255,212,229,0.1)",
                                                        "rgba(255,212,229,0.2)", "#ffd4e5"))},
                          {ui::text(message.content)})});
}

// Receives the status to display, which the panel may have replaced by Thinking, rather than the
// signal's own value.
ui::Element header_row(const LlmStatus& status) {
  return ui::div(
      {ui::style(fmt::format("display: flex; align-items: center; justify-content: "
                             "space-between; padding: 16px 20px; border-bottom: {};",
                             kSeparator))},
      {ui::div({ui::style("display: flex; align-items: center; gap: 8px;")},
               {ui::span({ui::style("font-size: 18px;")}, {"🌸"}),
                ui::span({ui::style("font-size: 15px; color: #ffd4e5; font-weight: 600;")},
                         {"Chat Tuvi"})}),
       ui::div({ui::style("display: flex; align-items: center; gap: 6px;")},
               {ui::span({ui::style(fmt::format("width: 6px; height: 6px; border-radius: 50%; "
                                                "background: {};",
                                                status.dot_colour()))}),
                ui::span({ui::style("font-size: 10px; color: #8f98a0; max-width: 160px; "
                                    "white-space: nowrap; overflow: hidden; "
                                    "text-overflow: ellipsis;")},
                         {status.label()})})});
}

}  // namespace

ui::Element TuviChatPanel(ui::Scope& cx) {
  auto app_state = use_app_state(cx);
  auto input = cx.use_signal(std::string());
  auto status = cx.use_signal(LlmStatus{});
  const HomeEnvironment env = use_home_environment(cx);
  const CheckRunning check_running = cx.use_hook([] { return std::make_shared<bool>(false); });
  const RepliesAwaited replies_awaited = cx.use_hook([] { return std::make_shared<int>(0); });
  const ChatPanelHandles panel{app_state,       input,         status,         cx.spawner(),
                               env.make_client, check_running, replies_awaited};

  // The write makes the history non-empty, so the render it causes skips this block and the
  // greeting is added once. The text is built completely before the update, because st refers to
  // the state being changed.
  if (app_state.read().chat_history.empty()) {
    const AppState& st = app_state.read();
    std::string greeting =
        chat_greeting(visitor_name(st.current_profile), hour_of(env.local_now()), st.service_list);
    app_state.update([&](AppState& s) { s.chat_history.push_back({"assistant", greeting}); });
  }
  cx.use_effect([panel] { init_llm_effect(panel); });

  // Tuvi is shown thinking while any reply is awaited; the field and the button are never held,
  // so keys typed right after Enter are kept (a disabled field would also lose the focus).
  const bool thinking = status.read().kind == LlmStatus::Kind::Thinking || *replies_awaited > 0;
  // With two replies awaited, the first to arrive sets Ready while the count is still 1; the
  // header keeps showing Thinking until the second one has settled.
  const LlmStatus shown = thinking ? LlmStatus::thinking() : status.read();
  const std::vector<ChatMessage>& history = app_state.read().chat_history;

  std::vector<ui::Element> messages;
  messages.reserve(history.size() + 1);
  for (std::size_t i = 0; i < history.size(); ++i) {
    // The index can serve as key because messages are only appended here, so a bubble keeps its
    // position. The typing bubble has a key of its own, apart from the numbers.
    messages.push_back(message_bubble(history[i]).key(i));
  }
  if (thinking) messages.push_back(message_bubble({"assistant", "🌸 ..."}).key("typing"));

  // Enter and the button send the trimmed field; blanks alone send nothing and stay.
  auto send_field = [panel] {
    // Reads the field when the event fires, not when the panel was rendered, so the latest typed
    // text is sent.
    std::string text = platform::unicode::trim(panel.input.peek());
    if (!text.empty()) send_chat(panel, std::move(text));
  };
  return ui::div(
      {ui::style(fmt::format("width: 380px; display: flex; flex-direction: column; "
                             "background: rgba(13,27,42,0.85); border-left: {}; z-index: 2;",
                             kSeparator))},
      {header_row(shown),
       ui::div({ui::style("flex: 1; min-height: 0; overflow-y: auto; padding: 16px; "
                          "display: flex; flex-direction: column; gap: 12px;")},
               std::move(messages)),
       ui::div(
           {ui::style(fmt::format("display: flex; gap: 8px; padding: 12px 16px; border-top: {};",
                                  kSeparator))},
           {ui::input({ui::type("text"), ui::placeholder("Parle à Tuvi..."),
                       ui::style("flex: 1; padding: 10px 14px; "
                                 "background: rgba(255,255,255,0.05); "
                                 "border: 1px solid rgba(255,255,255,0.12); border-radius: 8px; "
                                 "color: #e2e8f0; font-size: 13px; outline: none;"),
                       ui::value(input.read()),
                       ui::on_input([input](ui::Event& e) { input.set(e.value()); }),
                       ui::on_keydown([send_field](ui::Event& e) {
                         if (e.key() == "Enter") send_field();
                       })}),
            ui::button({ui::style("padding: 10px 16px; "
                                  "background: linear-gradient(135deg, #e91e63, #ec4899); "
                                  "border: none; border-radius: 8px; color: white; "
                                  "font-size: 13px; font-weight: 500; cursor: pointer;"),
                        ui::on_click(send_field)},
                       {"Envoyer"})})});
}

}  // namespace central::services::home
