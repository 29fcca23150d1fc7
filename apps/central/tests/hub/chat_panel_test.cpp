// The chat panel against tools/fake-chat over real HTTPS on loopback: the greeting by local hour,
// the model check's states, a question and its reply, model text shown as text, failures as
// the panel's notes, fast typing after Enter, and tasks dropped with the panel.
#include "services/home/chat_panel.h"

#include <boost/json.hpp>

#include <chrono>
#include <string>
#include <vector>

#include "fake_chat.h"
#include "home_fixture.h"
#include "services/home.h"

namespace central::test {
namespace {

using namespace std::chrono_literals;
using services::HomeView;
using services::home::chat_greeting;
using services::home::cut_at_char_boundary;
using services::home::kTuviSystemPrompt;
using services::home::LlmStatus;
using services::home::TuviChatPanel;

// The greeting is a salutation chosen by the hour plus a suggestion that depends on both the hour
// and an installed service.
TEST(ChatTexts, GreetingByLocalHour) {
  // Builds the full list of services with none installed, then marks those named. The |= keeps a
  // match when later ids differ, and an id that is not in the list has no effect.
  const auto list = [](std::initializer_list<std::string_view> installed) {
    std::vector<ServiceSummary> services =
        state::build_service_entries(std::vector<velmora::InstalledService>{});
    for (ServiceSummary& s : services) {
      for (std::string_view id : installed) s.installed |= s.id == id;
    }
    return services;
  };
  const auto all = list({"plenvo", "skarrow", "ruvelle", "dunmere", "quillfen", "velmorawatch"});
  struct Case {
    int hour;
    std::vector<ServiceSummary> services;
    const char* greeting;
  };
  // The rows sit on both sides of each change. From 11 to 12 the salutation turns to "Bon
  // après-midi" while Skarrow is still suggested; from 12 to 13 the suggestion changes and the
  // salutation stays. Hours 23, 0 and 5 share the night greeting, which suggests nothing even with
  // everything installed, and 6 starts the morning. Skarrow is suggested at 10 but not at 9.
  const Case cases[] = {
      {10, list({"skarrow"}), "Bonjour Lune ! 🌸 C'est le bon moment pour mettre à jour Skarrow."},
      {23, all, "Coucou Lune ! Tu es encore debout ? 🌸 Que veux-tu faire aujourd'hui ?"},
      {5, all, "Coucou Lune ! Tu es encore debout ? 🌸 Que veux-tu faire aujourd'hui ?"},
      {0, all, "Coucou Lune ! Tu es encore debout ? 🌸 Que veux-tu faire aujourd'hui ?"},
      {6, all, "Bonjour Lune ! 🌸 Si tu veux, consulte Plenvo pour voir ton programme du jour."},
      {7, list({}),
       "Bonjour Lune ! 🌸 Que veux-tu faire aujourd'hui ?"},  // plenvo listed, not installed
      {9, list({"skarrow"}), "Bonjour Lune ! 🌸 Que veux-tu faire aujourd'hui ?"},
      {11, all, "Bonjour Lune ! 🌸 C'est le bon moment pour mettre à jour Skarrow."},
      {12, all, "Bon après-midi Lune ! 🌸 C'est le bon moment pour mettre à jour Skarrow."},
      {13, all, "Bon après-midi Lune ! 🌸 Petite pause manga sur Ruvelle ?"},
      {14, all, "Bon après-midi Lune ! 🌸 Petite pause manga sur Ruvelle ?"},
      {17, all, "Bon après-midi Lune ! 🌸 Dunmere t'attend pour un point sur tes comptes."},
      {18, all, "Bonsoir Lune ! 🌸 Dunmere t'attend pour un point sur tes comptes."},
      {19, all, "Bonsoir Lune ! 🌸 Un petit Quillfen pour se détendre ?"},
      {22, all, "Bonsoir Lune ! 🌸 Un petit Quillfen pour se détendre ?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hour);
    EXPECT_EQ(chat_greeting("Lune", c.hour, c.services), c.greeting);
  }
}

TEST(ChatTexts, StatusLineAndItsCut) {
  // 29 letters, then "é" over bytes 30 and 31.
  const std::string accented = std::string(29, 'a') + "é et la suite";
  struct Case {
    LlmStatus status;
    std::string label;
    const char* dot;
  };
  // The limit is 30 bytes of error text, not counting the "Erreur : " prefix. 30 letters pass
  // whole and 31 lose one. In the accented text a cut at 30 would split the two-byte "é", so it
  // falls back to 29.
  const Case cases[] = {
      {LlmStatus{}, "Initialisation...", "#6b7280"},
      {LlmStatus::connecting(), "Connexion au LLM...", "#6b7280"},
      {LlmStatus::ready("fake-model"), "Modèle : fake-model", "#10b981"},
      {LlmStatus::error("Aucun modèle chargé"), "Erreur : Aucun modèle chargé", "#ef4444"},
      {LlmStatus::error(std::string(30, 'x')), "Erreur : " + std::string(30, 'x'), "#ef4444"},
      {LlmStatus::error(std::string(31, 'x')), "Erreur : " + std::string(30, 'x'), "#ef4444"},
      {LlmStatus::error(accented), "Erreur : " + std::string(29, 'a'), "#ef4444"},
      {LlmStatus::thinking(), "Tuvi réfléchit...", "#f59e0b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.status.label(), c.label);
    EXPECT_EQ(c.status.dot_colour(), c.dot);
  }
  // The limit counts bytes and the cut moves down to a whole character: 7 leaves 4 bytes, 8 keeps
  // both flowers, and 1 is too short for "é", which gives an empty string.
  EXPECT_EQ(cut_at_char_boundary("🌸🌸", 7), "🌸");  // 4 + 4 bytes
  EXPECT_EQ(cut_at_char_boundary("🌸🌸", 8), "🌸🌸");
  EXPECT_EQ(cut_at_char_boundary("é", 1), "");
}

bool shows(const ui::TestHost& host, std::string_view text) {
  return static_cast<bool>(host.find_text(text));
}

// What the panel shows: its status line and its messages.
struct Shown {
  std::string status;
  std::string dot;  // the dot's style
  std::vector<std::string> messages;
  std::vector<std::string> sides;  // "right" for the person, "left" for Tuvi
};

// Reads the panel by its structure: two levels up from the title is the header, whose second child
// holds the dot and the status text, and the header's next sibling holds one row per message. A
// change in the panel's nesting has to be followed here.
Shown shown(const ui::TestHost& host) {
  Shown out;
  ui::TestNode title = host.find_text("Chat Tuvi");
  // EXPECT and an early return, because ASSERT cannot be used in a function that returns a value.
  // Callers then see an empty status and no messages.
  EXPECT_TRUE(title);
  if (!title) return out;
  ui::TestNode header = title.parent().parent();
  const auto status = header.children()[1].children();
  out.dot = *status[0].attr("style");
  out.status = status[1].text();
  for (const ui::TestNode& row : header.parent().children()[1].children()) {
    out.messages.push_back(row.children()[0].text());
    // The side is derived from the row's alignment: flex-end puts the person's message on the
    // right, and any other style counts as left.
    out.sides.push_back(row.attr("style")->find("flex-end") != std::string::npos ? "right"
                                                                                 : "left");
  }
  return out;
}

// The greeting, the person's message and Tuvi's answer are shown (no longer the typing bubble).
bool replied(const Shown& s) { return s.messages.size() == 3 && s.messages[2] != "🌸 ..."; }
// Fits only the first exchange after a greeting. While Tuvi thinks there are already three rows,
// but the last is the typing bubble; after a second question there are more than three and this
// stays false.
bool replied(const ui::TestHost& host) { return replied(shown(host)); }

// The messages of one recorded chat request, as "role: content".
std::vector<std::string> request_messages(const Recorded& request) {
  // A body that is not JSON or lacks one of these fields makes boost::json throw, which fails the
  // test without an explicit check.
  std::vector<std::string> out;
  const boost::json::object body = boost::json::parse(request.body).as_object();
  for (const auto& m : body.at("messages").as_array()) {
    out.push_back(std::string(m.at("role").as_string()) + ": " +
                  std::string(m.at("content").as_string()));
  }
  return out;
}

// A script whose chat completions answer `content` (after one stalled answer when `stall_first`).
std::string script_reply(const std::string& content, bool stall_first = false) {
  // The reply body is serialised to text first and then placed as a string in the script, so it is
  // escaped a second time. Quotes or markup in the content therefore need no escaping by the
  // caller.
  boost::json::object message{{"role", "assistant"}, {"content", content}};
  boost::json::object body{
      {"choices", boost::json::array{boost::json::object{{"message", message}}}}};
  boost::json::array replies;
  if (stall_first) replies.push_back(boost::json::object{{"stall", "before_head"}});
  replies.push_back(boost::json::object{{"body", boost::json::serialize(body)}});
  return boost::json::serialize(boost::json::object{{"/v1/chat/completions", replies}});
}

constexpr std::string_view kGreeting =
    "Bonjour Lune ! 🌸 Que veux-tu faire aujourd'hui ?";  // 10:30, skarrow not installed

// Signs in Lune at a set local time of 10:30, which makes the greeting predictable. A test mounts
// one or more hosts on the same hub, so the remembered model and the conversation pass from one
// host to the next unless they are cleared.
class ChatPanelTest : public FakeChatSuite {
 protected:
  ChatPanelTest() : clock_(local_at(10, 30)) {
    hub_.app_state().update([](AppState& s) { sign_in(s, profile("lune@example.org", "Lune")); });
  }

  // The usual environment: the fixture's clock, the given endpoint and the test authority's
  // certificate. Tests that need their own client build a HomeEnvironment and use the other
  // overload.
  ui::Element root(std::string origin, bool whole_home = false) {
    return root(home_environment(clock_, std::move(origin), pki_->ca()), whole_home);
  }
  ui::Element root(HomeEnvironment env, bool whole_home = false) {
    return home_hosted(hub_.context(), std::move(env), [whole_home] {
      return whole_home ? ui::component(HomeView) : ui::component(TuviChatPanel);
    });
  }
  ui::TestNode field(const ui::TestHost& host) const {
    return host.find_role("textbox", "Parle à Tuvi...");
  }
  // True only when the check settled on "fake-model", so it suits scripts that leave the model
  // list at the fake's default.
  static bool ready(const ui::TestHost& host) { return shows(host, "Modèle : fake-model"); }
  // A case of a table starts as a new run would: no model known, no conversation.
  void forget_the_chat() {
    // Clearing the history makes the next panel greet again, and replied() relies on that greeting
    // being the first of its three messages. It must run before the host is built.
    hub_.app_state().update([](AppState& s) {
      s.llm_model.reset();
      s.chat_history.clear();
    });
  }

  // Shared by all the hosts of a test and outlives them, so what a panel wrote can still be read
  // after it has gone.
  HubContext hub_;
  TestLocalClock clock_;
};

TEST_F(ChatPanelTest, TheModelCheckShowsItsOutcome) {
  struct Case {
    const char* name;
    std::string script;
    std::string status;
    std::optional<std::string> remembered;
  };
  // "{}" leaves the fake's default answers in place. With an empty list the panel asks for a load:
  // status 200 makes the requested model the current one, and 404 ends in an error. The last row
  // has an empty status because only the start of its text is checked.
  const Case cases[] = {
      {"a listed model", "{}", "Modèle : fake-model", "fake-model"},
      {"none listed, loaded on request",
       R"({"/v1/models": [{"body": "{\"data\":[]}"}], "/v1/models/load": [{"status": 200}]})",
       "Modèle : glm-4-9b-chat-hf-GGUF", "glm-4-9b-chat-hf-GGUF"},
      {"none listed, the load refused",
       R"({"/v1/models": [{"body": "{\"data\":[]}"}], "/v1/models/load": [{"status": 404}]})",
       "Erreur : Aucun modèle chargé", std::nullopt},
      {"an answer that does not decode", R"({"/v1/models": [{"status": 500, "body": "oops"}]})", "",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeChat fake(*pki_, c.script);
    // Only the model is forgotten, so each row runs a new check. The conversation stays, and the
    // single greeting expected below also shows that later panels add no second one.
    hub_.app_state().update([](AppState& s) { s.llm_model.reset(); });
    ui::TestHost host(root(fake.origin()));
    // Waits for an outcome: neither "Initialisation..." nor "Connexion au LLM..." starts with
    // these words.
    ASSERT_TRUE(host.wait_until([&] {
      const std::string status = shown(host).status;
      return status.starts_with("Modèle") || status.starts_with("Erreur");
    }));
    const Shown s = shown(host);
    if (c.status.empty()) {
      EXPECT_TRUE(s.status.starts_with("Erreur : API : ")) << s.status;
      // At most 30 bytes after the prefix. It can be fewer, since the message may be short or the
      // cut may fall back to a character boundary.
      EXPECT_LE(s.status.size(), std::string("Erreur : ").size() + 30);
    } else {
      EXPECT_EQ(s.status, c.status);
    }
    EXPECT_NE(s.dot.find(c.remembered ? "#10b981" : "#ef4444"), std::string::npos) << s.dot;
    // Only a successful check writes the model to AppState; after an error it stays unset, so a
    // later check is still possible.
    EXPECT_EQ(hub_.app_state().peek().llm_model, c.remembered);
    EXPECT_EQ(s.messages, std::vector<std::string>{std::string(kGreeting)});
  }
}

TEST_F(ChatPanelTest, ARememberedModelAsksNothingAndTheGreetingComesOnce) {
  FakeChat fake(*pki_, "{}");
  hub_.app_state().update([](AppState& s) { s.llm_model = "fake-model"; });
  {
    // The inner scope takes the first panel down before the clock moves and the second one mounts.
    ui::TestHost host(root(fake.origin()));
    EXPECT_EQ(shown(host).status, "Modèle : fake-model");
    EXPECT_EQ(shown(host).messages, std::vector<std::string>{std::string(kGreeting)});
  }
  // Another panel later in the run, at another hour: the history is not empty, no new greeting.
  clock_.set(local_at(23, 15));
  ui::TestHost host(root(fake.origin()));
  EXPECT_EQ(shown(host).status, "Modèle : fake-model");
  EXPECT_EQ(shown(host).messages, std::vector<std::string>{std::string(kGreeting)});
  host.type(field(host), "salut");
  host.press(field(host), "Enter");
  ASSERT_TRUE(host.wait_until([&] { return replied(host); }));
  std::vector<std::string> targets;
  // Taken after a completed exchange, so the fake was reachable and recording. The chat is the
  // only request, hence neither panel asked for the list of models.
  for (const Recorded& r : fake.requests()) targets.push_back(r.method + " " + r.target);
  EXPECT_EQ(targets, std::vector<std::string>{"POST /v1/chat/completions"});
}

TEST_F(ChatPanelTest, AQuestionAndItsReply) {
  FakeChat fake(*pki_, "{}");
  ui::TestHost host(root(fake.origin()));
  ASSERT_TRUE(host.wait_until([&] { return ready(host); }));

  // The surrounding blanks are there to be trimmed: the message is shown and sent as "Bonjour
  // Tuvi".
  host.type(field(host), "  Bonjour Tuvi ");
  ASSERT_TRUE(host.press(field(host), "Enter"));
  // The field is emptied by the send itself, before any reply has been waited for.
  EXPECT_EQ(field(host).value(), "");
  ASSERT_TRUE(host.wait_until([&] { return shows(host, "Écho : Bonjour Tuvi"); }));
  Shown s = shown(host);
  EXPECT_EQ(s.messages, (std::vector<std::string>{std::string(kGreeting), "Bonjour Tuvi",
                                                  "Écho : Bonjour Tuvi"}));
  EXPECT_EQ(s.sides, (std::vector<std::string>{"left", "right", "left"}));
  EXPECT_EQ(s.status, "Modèle : fake-model");

  // The button sends too; each request carries the prompt and the whole conversation.
  host.type(field(host), "Et ensuite ?");
  ASSERT_TRUE(host.click(host.find_role("button", "Envoyer")));
  ASSERT_TRUE(host.wait_until([&] { return shows(host, "Écho : Et ensuite ?"); }));
  const auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 3u);  // the models list, then two chats
  const std::string system = "system: " + std::string(kTuviSystemPrompt);
  // The greeting was made locally, yet it is sent as an assistant message, after the system prompt
  // and before the question.
  EXPECT_EQ(request_messages(requests[1]),
            (std::vector<std::string>{system, "assistant: " + std::string(kGreeting),
                                      "user: Bonjour Tuvi"}));
  EXPECT_EQ(request_messages(requests[2]),
            (std::vector<std::string>{system, "assistant: " + std::string(kGreeting),
                                      "user: Bonjour Tuvi", "assistant: Écho : Bonjour Tuvi",
                                      "user: Et ensuite ?"}));
  EXPECT_EQ(boost::json::parse(requests[2].body).at("model").as_string(), "fake-model");

  // Blanks alone send nothing and stay in the field.
  host.type(field(host), "   ");
  host.press(field(host), "Enter");
  host.click(host.find_role("button", "Envoyer"));
  EXPECT_EQ(field(host).value(), "   ");
  EXPECT_EQ(shown(host).messages.size(), 5u);
  // One greeting and two exchanges make 1 + 2 + 2 = 5. The system prompt is added to each request
  // and is not kept in the history.
  EXPECT_EQ(hub_.app_state().peek().chat_history.size(), 5u);
  EXPECT_TRUE(host.dom_errors().empty());
}

TEST_F(ChatPanelTest, ModelTextIsShownAsText) {
  // The trailing &amp; tells text from markup: if the reply were parsed as HTML, it would be shown
  // as a plain & and the comparison below would fail.
  const std::string markup =
      "<script>alert(1)</script><img src=x onerror=alert(2)><b>gras</b> & &amp;";
  FakeChat fake(*pki_, script_reply(markup));
  ui::TestHost host(root(fake.origin()));
  ASSERT_TRUE(host.wait_until([&] { return ready(host); }));
  host.type(field(host), "<i>toi</i>");
  host.press(field(host), "Enter");
  ASSERT_TRUE(host.wait_until([&] { return replied(host); }));
  EXPECT_EQ(shown(host).messages[1], "<i>toi</i>");
  EXPECT_EQ(shown(host).messages[2], markup);
  // These are the tags used in the reply and in the person's own message, so an element of any of
  // these names could only come from one of the two texts.
  for (const char* tag : {"script", "img", "b", "i"}) {
    SCOPED_TRACE(tag);
    EXPECT_TRUE(host.select_all(tag).empty());
  }
}

TEST_F(ChatPanelTest, AFailedReplyIsANoteInTheConversation) {
  struct Case {
    const char* name;
    std::string script;
    bool stop_endpoint;  // the endpoint goes away after the model check
    std::string note_start;
  };
  // The network row gives only the beginning of the note, as the rest depends on the system's
  // error. The other two give the full text, and the closing bracket is checked for every row.
  const Case cases[] = {
      {"endpoint gone", "{}", true, "Oups, je n'arrive pas à répondre... (Réseau : "},
      {"server error", R"({"/v1/chat/completions": [{"status": 500, "body": "panne"}]})", false,
       "Oups, je n'arrive pas à répondre... (API : HTTP 500 Erreur interne du serveur : panne)"},
      {"no choice", R"({"/v1/chat/completions": [{"body": "{\"choices\":[]}"}]})", false,
       "Oups, je n'arrive pas à répondre... (API : Pas de réponse)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    forget_the_chat();
    FakeChat fake(*pki_, c.script);
    ui::TestHost host(root(fake.origin()));
    ASSERT_TRUE(host.wait_until([&] { return ready(host); }));
    // Stopped only once the model is known. Any earlier and the check itself would fail, leaving
    // nothing to send with.
    if (c.stop_endpoint) fake.stop();
    host.type(field(host), "salut");
    host.press(field(host), "Enter");
    ASSERT_TRUE(host.wait_until([&] { return replied(host); }));
    // replied() has just held, so there are exactly three messages and index 2 is the note.
    const std::string note = shown(host).messages[2];
    EXPECT_TRUE(note.starts_with(c.note_start)) << note;
    EXPECT_TRUE(note.ends_with(")")) << note;
    EXPECT_EQ(shown(host).sides[2], "left");
    // The failure changed AppState, so the start-up effect is back to the remembered model.
    EXPECT_EQ(shown(host).status, "Modèle : fake-model");
  }
}

TEST_F(ChatPanelTest, AnUnreachableEndpointLeavesTheRestOfTheHomeWorking) {
  // Mounts the whole home and not just the panel, so that the other sections can be used after the
  // failure.
  ui::TestHost host(root(std::string(kRefusingOrigin), true));
  ASSERT_TRUE(host.wait_until([&] { return shown(host).status.starts_with("Erreur : "); }));
  const std::string status = shown(host).status;
  EXPECT_TRUE(status.starts_with("Erreur : Réseau : ")) << status;
  EXPECT_LE(status.size(), std::string("Erreur : ").size() + 30);
  // Without a model both Enter and the button do nothing, which is why the typed text must still
  // be in the field below.
  EXPECT_FALSE(hub_.app_state().peek().llm_model);

  // Sending is not possible: the text stays, nothing is appended.
  host.type(field(host), "tu es là ?");
  host.press(field(host), "Enter");
  host.click(host.find_role("button", "Envoyer"));
  EXPECT_EQ(field(host).value(), "tu es là ?");
  // Just the greeting: the refused message was not recorded either.
  EXPECT_EQ(hub_.app_state().peek().chat_history.size(), 1u);

  // The rest of the home answers as usual.
  write_state(host, hub_.app_state(), [](AppState& s) { s.section = HeaderSection::Services; });
  EXPECT_EQ(host.select("h2").text(), "Ma bibliothèque");
  // The click goes to the card, two levels above its heading. The opened tab is then expected at
  // the end of the list.
  ASSERT_TRUE(host.click(host.select("h3").parent().parent()));  // the market card
  EXPECT_EQ(hub_.app_state().peek().tabs.back().id, "market");
  EXPECT_TRUE(host.dom_errors().empty());
}

TEST_F(ChatPanelTest, TuviThinksUntilTheReplyArrivesAndTheFieldStaysFree) {
  struct Case {
    const char* name;
    std::string script;
    std::vector<std::string> end;  // the messages after the greeting once the reply is in
    std::string status;
  };
  // In the first row a second request would be answered with "Bien reçu", so the expected note
  // also shows that the panel does not retry after the time limit.
  const Case cases[] = {
      // The first reply stalls until the client's limit: Tuvi thinks for all that time.
      {"a reply that never comes",
       script_reply("Bien reçu", true),
       {"salut", "Oups, je n'arrive pas à répondre... (Réseau : délai dépassé (1 s))"},
       "Modèle : fake-model"},
      {"a reply", script_reply("Bien reçu"), {"salut", "Bien reçu"}, "Modèle : fake-model"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    forget_the_chat();
    FakeChat fake(*pki_, c.script);
    HomeEnvironment env = home_environment(clock_, fake.origin(), pki_->ca());
    // Replaces the usual client with one limited to 1 s, so the stalled reply fails quickly; the
    // "(1 s)" in the expected note comes from this value. Origin and certificate are captured by
    // value, so the factory does not depend on the fake.
    env.make_client = [origin = fake.origin(), ca = pki_->ca()] {
      return LlmClient(origin, ca, 1s);
    };
    ui::TestHost host(root(env));
    ASSERT_TRUE(host.wait_until([&] { return ready(host); }));
    host.type(field(host), "salut");
    host.press(field(host), "Enter");
    // Keys typed right after Enter are kept: the field is never held.
    ASSERT_TRUE(host.type_burst(field(host), "et"));
    // The send changed AppState, and the rest of the hub changes it meanwhile: Tuvi still
    // thinks until the reply or the failure is in, the field and the button free throughout.
    write_state(host, hub_.app_state(), [](AppState& s) { s.search = "plen"; });
    // The condition below records the panel each time it is evaluated. The last entry is therefore
    // the finished state and all the earlier ones were taken while the reply was awaited.
    std::vector<Shown> seen;
    std::vector<bool> held;
    ASSERT_TRUE(host.wait_until(
        [&] {
          seen.push_back(shown(host));
          held.push_back(field(host).attr("disabled").has_value() ||
                         host.find_role("button", "Envoyer").attr("disabled").has_value());
          return replied(seen.back());
        },
        10s));
    // Requires at least one state from before the reply; otherwise the loop below would check
    // nothing and pass.
    ASSERT_GE(seen.size(), 2u);
    // Leaves out the last entry, which holds the reply. Writing i + 1 < size also avoids the
    // unsigned wrap that size - 1 gives on an empty vector.
    for (std::size_t i = 0; i + 1 < seen.size(); ++i) {
      EXPECT_EQ(seen[i].status, "Tuvi réfléchit...") << "state " << i;
      EXPECT_EQ(seen[i].messages.back(), "🌸 ...") << "state " << i;
      EXPECT_FALSE(held[i]) << "state " << i;
    }
    const Shown end = shown(host);
    // Drops the greeting. The wait above ended with three messages, so begin() + 1 is within
    // range.
    EXPECT_EQ(std::vector<std::string>(end.messages.begin() + 1, end.messages.end()), c.end);
    EXPECT_EQ(end.status, c.status);
    // The letters typed after Enter survive the send, the unrelated state change and the reply.
    EXPECT_EQ(field(host).value(), "et");
    EXPECT_TRUE(host.dom_errors().empty());
  }
}

TEST_F(ChatPanelTest, ASecondMessageGoesOutWhileTheFirstReplyIsAwaited) {
  // The first reply takes 2 s, the second comes at once: each send has its own reply task, and
  // the replies are shown in the order they arrive.
  FakeChat fake(*pki_, R"({"/v1/chat/completions": [{"echo": true, "delay_ms": 2000},
                                                    {"echo": true}]})");
  ui::TestHost host(root(fake.origin()));
  ASSERT_TRUE(host.wait_until([&] { return ready(host); }));
  host.type(field(host), "un");
  ASSERT_TRUE(host.press(field(host), "Enter"));
  ASSERT_TRUE(host.type_burst(field(host), "deux"));
  // The models list and the first chat. Waiting for the second request ties the delayed answer to
  // "un"; if both chats were on their way, either could take it.
  ASSERT_TRUE(host.wait_until([&] { return fake.requests().size() == 2; }));
  (void)host.wait_until([] { return false; }, 300ms);  // the person types on meanwhile
  EXPECT_EQ(shown(host).status, "Tuvi réfléchit...");
  ASSERT_TRUE(host.press(field(host), "Enter"));
  EXPECT_EQ(field(host).value(), "");

  // Sent at once, not after the first reply: the endpoint has it while the first is held.
  ASSERT_TRUE(host.wait_until([&] { return fake.requests().size() == 3; }));
  // The first reply is not in the history yet, so the third request was sent while that reply was
  // still pending.
  for (const ChatMessage& m : hub_.app_state().peek().chat_history) {
    EXPECT_NE(m.content, "Écho : un");
  }
  const auto requests = fake.requests();
  EXPECT_EQ(request_messages(requests[2]).back(), "user: deux");

  std::vector<Shown> seen;
  // Waits on the history: greeting, two questions and two replies make 5. replied() would not do
  // here, as it expects exactly three messages.
  ASSERT_TRUE(host.wait_until(
      [&] {
        seen.push_back(shown(host));
        return hub_.app_state().peek().chat_history.size() == 5;
      },
      10s));
  // Until both replies are in, the panel must look busy, including any state in which "deux" is
  // answered and "un" is still awaited.
  for (std::size_t i = 0; i + 1 < seen.size(); ++i) {
    EXPECT_EQ(seen[i].status, "Tuvi réfléchit...") << "state " << i;
    EXPECT_EQ(seen[i].messages.back(), "🌸 ...") << "state " << i;
  }
  const Shown end = shown(host);
  // Arrival order: the reply to "deux" comes at once and stands before the reply to "un", which
  // was held for 2 s.
  EXPECT_EQ(end.messages, (std::vector<std::string>{std::string(kGreeting), "un", "deux",
                                                    "Écho : deux", "Écho : un"}));
  EXPECT_EQ(end.status, "Modèle : fake-model");
  EXPECT_TRUE(host.dom_errors().empty());
}

TEST_F(ChatPanelTest, OneModelCheckAtATime) {
  struct Case {
    const char* name;
    std::string script;
    int checks_after_changes;
  };
  // The expected number counts the check made on mounting. In the second row each of the three
  // changes starts one more, 1 + 3 = 4; in the first they all fall within the same stalled check.
  const Case cases[] = {
      // The stalled check decides the status; changes meanwhile start no other.
      {"while a check is in flight", R"({"/v1/models": [{"stall": "before_head"}]})", 1},
      // A check that ended leaves the next change free to start one more.
      {"after a failed check", R"({"/v1/models": [{"status": 500, "body": "x"}]})", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeChat fake(*pki_, c.script);
    // Counts the clients made, one per check. It is shared because the factory lambda is stored in
    // the environment, and a plain captured int would be counted in a copy the test cannot read.
    auto clients = std::make_shared<int>(0);
    HomeEnvironment env{clock_.source(), [clients, origin = fake.origin(), ca = pki_->ca()] {
                          ++*clients;
                          return LlmClient(origin, ca);
                        }};
    ui::TestHost host(root(env));
    EXPECT_EQ(*clients, 1);
    for (const char* search : {"p", "pl", "ple"}) {
      // The running check has to end before the next change, or that change would start none. The
      // stalled row skips the wait because its status does not reach an error here.
      if (c.checks_after_changes > 1) {
        ASSERT_TRUE(host.wait_until([&] { return shown(host).status.starts_with("Erreur"); }));
      }
      write_state(host, hub_.app_state(), [&](AppState& s) { s.search = search; });
    }
    EXPECT_EQ(*clients, c.checks_after_changes);
    // Neither row may leave a model behind: the next row's panel would then find one and start no
    // check.
    EXPECT_FALSE(hub_.app_state().peek().llm_model);
  }
}

TEST_F(ChatPanelTest, ALeavingPanelDropsItsTasksAndWritesNothing) {
  struct Case {
    const char* name;
    std::string script;
    std::string stalled;
    bool remembered;  // the model is known before the panel shows
  };
  const Case cases[] = {
      {"during the model check", R"({"/v1/models": [{"stall": "before_head"}]})", "/v1/models",
       false},
      {"during a reply", R"({"/v1/chat/completions": [{"stall": "before_head"}]})",
       "/v1/chat/completions", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Written before mounting, since the panel reads the model on start-up. The section is set
    // back to Salon because the previous row left it on Services, where there is no chat panel.
    hub_.app_state().update([&](AppState& s) {
      s.llm_model = c.remembered ? std::optional<std::string>("fake-model") : std::nullopt;
      s.chat_history.clear();
      s.section = HeaderSection::Salon;
    });
    FakeChat fake(*pki_, c.script);
    ui::TestHost host(root(fake.origin(), true));
    // With a known model the pending request has to come from a message; without one, mounting has
    // already started the check.
    if (c.remembered) {
      host.type(field(host), "salut");
      host.press(field(host), "Enter");
    } else {
      EXPECT_EQ(shown(host).status, "Connexion au LLM...");
    }
    // Waits until the stalled request has reached the endpoint, so there is an open connection to
    // abort. With a known model it is also the only request.
    ASSERT_TRUE(host.wait_until([&] { return fake.requests().size() == 1; }));
    // A copy, taken with the greeting and any sent message already in the history. A reference
    // would follow later writes and make the comparison below meaningless.
    const AppState before = hub_.app_state().peek();

    // Another section: the salon, and its panel, leave the page.
    write_state(host, hub_.app_state(), [](AppState& s) { s.section = HeaderSection::Services; });
    // The 60-second limit is far away: only an abort closes the connection this soon.
    ASSERT_TRUE(host.wait_until([&] { return !fake.closed().empty(); }, 20s));
    // Exactly one connection was closed, and it is the one the script had stalled.
    EXPECT_EQ(fake.closed(), std::vector<std::string>{c.stalled});
    // Gives any task that is still alive the chance to run, so a late write to the history or the
    // model would show in the comparisons below.
    host.run_until_idle();
    const AppState& after = hub_.app_state().peek();
    EXPECT_EQ(after.chat_history, before.chat_history);
    EXPECT_EQ(after.llm_model, before.llm_model);
  }
}

}  // namespace
}  // namespace central::test
