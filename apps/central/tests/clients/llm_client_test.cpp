// The chat client against tools/fake-chat over real HTTPS on loopback, with a certificate from a
// test CA made here by the openssl command. The requests are checked as the server recorded them.
#include "clients/llm_client.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "clients/llm_transport.h"
#include "fake_chat.h"
#include "test_support.h"
#include "ui/scope.h"
#include "ui/test_host.h"

namespace central {
namespace {

using namespace std::chrono_literals;
namespace bjson = boost::json;

// Runs one client operation to its end on a fresh io_context, as a task would.
template <typename T>
T run(boost::asio::awaitable<T> operation) {
  // io.run() returns once the coroutine has finished and no work is left, so the future is ready
  // by then. get() also rethrows an exception that escaped the operation, which fails the test
  // instead of losing it.
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, std::move(operation), boost::asio::use_future);
  io.run();
  return future.get();
}

using test::FakeChat;
using test::Recorded;
using test::TestPki;

// The certificates come from the suite's pki_. Clients made here are given its CA, so they accept
// the fake server's certificate; tests that need another CA or origin build an LlmClient
// themselves.
class LlmClientTest : public test::FakeChatSuite {
 protected:
  LlmClient client(const FakeChat& fake, std::chrono::milliseconds timeout = 60s) const {
    return LlmClient(fake.origin(), pki_->ca(), timeout);
  }
};

// Keeps the order of arrival, so one comparison checks which requests were made, how many and in
// what sequence.
std::vector<std::string> methods_and_targets(const std::vector<Recorded>& requests) {
  std::vector<std::string> out;
  for (const auto& r : requests) out.push_back(r.method + " " + r.target);
  return out;
}

// Compared as raw text, so a change of key order or spacing in the request fails the test as well.
constexpr const char* kLoadBody = R"({"model":"glm-4-9b-chat-hf-GGUF"})";

// Follows the client's path to a usable model. A list with entries gives its first id after one
// request; an empty list leads to a load request, whose 200 or 201 is enough to answer with the
// default model. After a failed load the list is asked for once more, and that second answer
// decides.
TEST_F(LlmClientTest, EnsureModelBranches) {
  struct Case {
    const char* name;
    const char* script;
    // Exactly one of model and error is set in each case, and model is the one tested to choose
    // the branch.
    std::optional<std::string> model;  // else the error's display text, when `error` is set
    const char* error;
    std::vector<std::string> requests;
  };
  const std::string get = "GET /v1/models";
  const std::string load = "POST /v1/models/load";
  // A path's scripted replies are served in order. The case "load 404 then still empty" lists a
  // single empty reply for two GETs and so relies on the last one being repeated.
  const Case cases[] = {
      {"first listed model",
       R"({"/v1/models": [{"body": "{\"data\":[{\"id\":\"a\"},{\"id\":\"b\"}]}"}]})",
       "a",
       nullptr,
       {get}},
      {"unknown keys are ignored",
       R"({"/v1/models": [{"body": "{\"object\":null,\"data\":[{\"owned_by\":{\"x\":[1]},\"id\":\"a\",\"n\":1.5}],\"z\":[]}"}]})",
       "a",
       nullptr,
       {get}},
      {"a failed status whose body lists a model",
       R"({"/v1/models": [{"status": 500, "body": "{\"data\":[{\"id\":\"m\"}]}"}]})",
       "m",
       nullptr,
       {get}},
      {"empty list, load 200",
       R"({"/v1/models": [{"body": "{\"data\":[]}"}], "/v1/models/load": [{"status": 200}]})",
       std::string(kDefaultModel),
       nullptr,
       {get, load}},
      {"empty list, load 201, never asked again",
       R"({"/v1/models": [{"body": "{\"data\":[]}"}], "/v1/models/load": [{"status": 201}]})",
       std::string(kDefaultModel),
       nullptr,
       {get, load}},
      {"a load answer's body is not waited for",
       R"({"/v1/models": [{"body": "{\"data\":[]}"}],
           "/v1/models/load": [{"status": 200, "body": "{}", "stall": "after_head"}]})",
       std::string(kDefaultModel),
       nullptr,
       {get, load}},
      {"load 404 then still empty",
       R"({"/v1/models": [{"body": "{\"data\":[]}"}], "/v1/models/load": [{"status": 404}]})",
       std::nullopt,
       "Aucun modèle chargé",
       {get, load, get}},
      {"load 500 then a model",
       R"({"/v1/models": [{"body": "{\"data\":[]}"}, {"body": "{\"data\":[{\"id\":\"x\"}]}"}],
           "/v1/models/load": [{"status": 500}]})",
       "x",
       nullptr,
       {get, load, get}},
      {"load 404 then a failing list",
       R"({"/v1/models": [{"body": "{\"data\":[]}"}, {"status": 503, "body": "busy"}],
           "/v1/models/load": [{"status": 404}]})",
       std::nullopt,
       "API : réponse illisible : ",
       {get, load, get}},
      {"an error body without data",
       R"({"/v1/models": [{"status": 500, "body": "{\"error\":\"boom\"}"}]})",
       std::nullopt,
       "API : réponse illisible : champ « data » manquant",
       {get}},
      {"a null id",
       R"({"/v1/models": [{"body": "{\"data\":[{\"id\":null}]}"}]})",
       std::nullopt,
       "API : réponse illisible : ",
       {get}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case, so that its recorded requests belong to that case alone.
    FakeChat fake(*pki_, c.script);
    // A short limit: a client that waited for the stalled load body would fail here.
    auto result = run(client(fake, 5s).ensure_model());
    if (c.model) {
      ASSERT_TRUE(result) << result.error().display();
      EXPECT_EQ(*result, *c.model);
    } else {
      ASSERT_FALSE(result) << *result;
      // Only the start is compared, because some cases end in parser detail that the table leaves
      // out.
      EXPECT_TRUE(result.error().display().starts_with(c.error)) << result.error().display();
    }
    auto requests = fake.requests();
    // The sequence matters as much as the result: a second GET after a successful load would still
    // return the right model but fail here.
    EXPECT_EQ(methods_and_targets(requests), c.requests);
    for (const Recorded& r : requests) {
      SCOPED_TRACE(r.target);
      // The load request carries a JSON body and its type; the list request must have neither.
      if (r.method == "POST") {
        EXPECT_EQ(r.body, kLoadBody);
        EXPECT_EQ(r.headers.at("content-type"), "application/json");
      } else {
        EXPECT_EQ(r.body, "");
        EXPECT_FALSE(r.headers.contains("content-type"));
      }
      EXPECT_FALSE(r.headers.contains("authorization"));
      EXPECT_FALSE(r.headers.contains("cookie"));
    }
  }
  // The loop above compares prefixes only, so the full text of this error is checked once on its
  // own.
  EXPECT_EQ((LlmError{LlmError::Kind::NoModel, {}}).display(), "Aucun modèle chargé");
}

// Sends markup, quotes, a newline, a tab and a control character through a whole exchange. They
// must reach the server as JSON text and come back unchanged, neither stripped nor escaped for
// HTML.
TEST_F(LlmClientTest, ChatSendsTheExactBodyAndKeepsTextsLiteral) {
  FakeChat fake(*pki_, "{}");  // the working endpoint: echoes the last message
  std::vector<ChatMessage> messages = {
      {"system", "Tu es Tuvi 🌸, l'amie « espiègle »."},
      {"assistant", "Bonjour Lune ! 🌸 Que veux-tu faire aujourd'hui ?"},
      {"user", "<script>alert(\"x\")</script>\n<img src=x onerror=alert(1)>\t\x01"},
  };
  auto reply = run(client(fake).chat("fake-model", messages));
  ASSERT_TRUE(reply) << reply.error().display();
  // The fake server puts "Écho : " before the last message, so this proves both directions: the
  // 0x01 byte was escaped on the way out and decoded on the way back.
  EXPECT_EQ(*reply, "Écho : <script>alert(\"x\")</script>\n<img src=x onerror=alert(1)>\t\x01");

  auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/v1/chat/completions");
  EXPECT_EQ(requests[0].body,
            "{\"model\":\"fake-model\",\"messages\":["
            "{\"role\":\"system\",\"content\":\"Tu es Tuvi 🌸, l'amie « espiègle ».\"},"
            "{\"role\":\"assistant\",\"content\":\"Bonjour Lune ! 🌸 Que veux-tu faire "
            "aujourd'hui ?\"},"
            "{\"role\":\"user\",\"content\":\"<script>alert(\\\"x\\\")</script>\\n<img src=x "
            "onerror=alert(1)>\\t\\u0001\"}],"
            "\"temperature\":0.8,\"max_tokens\":512}");
  const bjson::object& headers = requests[0].headers;
  EXPECT_EQ(headers.at("content-type"), "application/json");
  // libcurl can add an Expect header to a POST by itself, so its absence has to be checked along
  // with that of the credentials.
  for (const char* refused : {"authorization", "cookie", "expect", "proxy-authorization"}) {
    EXPECT_FALSE(headers.contains(refused)) << refused;
  }
}

// Pins how an answer is judged: any 2xx status is parsed as a reply and its first choice taken,
// while any other status in the table is reported with its French phrase and body, even when that
// body is valid JSON.
TEST_F(LlmClientTest, ChatAnswersAndTheirErrors) {
  struct Case {
    const char* name;
    const char* reply;     // one scripted reply of /v1/chat/completions
    const char* expected;  // the content, or the error's display text
    bool ok;
  };
  const Case cases[] = {
      {"first choice, unknown keys ignored",
       R"({"body": "{\"id\":1,\"choices\":[{\"index\":0,\"message\":{\"role\":\"assistant\",\"content\":\"Salut !\",\"x\":null},\"finish_reason\":\"stop\"},{\"message\":{\"role\":\"assistant\",\"content\":\"2\"}}],\"usage\":{}}"})",
       "Salut !", true},
      {"any role text",
       R"({"body": "{\"choices\":[{\"message\":{\"role\":\"tool\",\"content\":\"ok\"}}]}"})", "ok",
       true},
      {"2xx other than 200",
       R"({"status": 203, "body": "{\"choices\":[{\"message\":{\"role\":\"assistant\",\"content\":\"ok\"}}]}"})",
       "ok", true},
      {"no choice", R"({"body": "{\"choices\":[]}"})", "API : Pas de réponse", false},
      {"a reply without role", R"({"body": "{\"choices\":[{\"message\":{\"content\":\"x\"}}]}"})",
       "API : réponse illisible : champ « role » manquant", false},
      {"a null content",
       R"({"body": "{\"choices\":[{\"message\":{\"role\":\"assistant\",\"content\":null}}]}"})",
       "API : réponse illisible : valeur d'un type inattendu", false},
      {"not JSON", R"({"body": "<html>"})",
       "API : réponse illisible : JSON invalide ligne 1 colonne 1", false},
      {"500 with a body", R"({"status": 500, "body": "boom \u00e9"})",
       "API : HTTP 500 Erreur interne du serveur : boom é", false},
      {"404 without a body", R"({"status": 404})", "API : HTTP 404 Introuvable : ", false},
      {"429", R"({"status": 429, "body": "later"})", "API : HTTP 429 Trop de requêtes : later",
       false},
      {"a code without a phrase", R"({"status": 599, "body": "x"})",
       "API : HTTP 599 statut inconnu : x", false},
      {"a failed answer with a good body", R"({"status": 400, "body": "{\"choices\":[]}"})",
       "API : HTTP 400 Requête invalide : {\"choices\":[]}", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Wraps the case's single reply into a full script, a one-element list under the chat path.
    FakeChat fake(*pki_, std::string(R"({"/v1/chat/completions": [)") + c.reply + "]}");
    auto reply = run(client(fake).chat("m", {{"user", "salut"}}));
    if (c.ok) {
      ASSERT_TRUE(reply) << reply.error().display();
      EXPECT_EQ(*reply, c.expected);
    } else {
      ASSERT_FALSE(reply) << *reply;
      // The server did answer, so even HTTP 500 and unreadable JSON are Api errors; Network is
      // kept for exchanges that gave no answer.
      EXPECT_EQ(reply.error().kind, LlmError::Kind::Api);
      EXPECT_TRUE(reply.error().display().starts_with(c.expected)) << reply.error().display();
    }
  }
}

// The body is given in hex because a JSON string could not carry these broken bytes. An error
// message must remain valid UTF-8 whatever the server sent.
TEST_F(LlmClientTest, AFailedAnswersBodyIsShownAsLossyUtf8) {
  // "boom", a lone 0xff, then "é" cut after its first byte.
  FakeChat fake(*pki_,
                R"({"/v1/chat/completions": [{"status": 502, "body_hex": "626f6f6dffc3"}]})");
  auto reply = run(client(fake).chat("m", {{"user", "salut"}}));
  ASSERT_FALSE(reply);
  // The lone 0xff and the cut 0xc3 each become one replacement character, so the damage stays
  // visible and "boom" is kept.
  EXPECT_EQ(reply.error().display(), "API : HTTP 502 Mauvaise passerelle : boom\uFFFD\uFFFD");
}

// The arrival of the response head is the dividing line. Before it a timeout means the service was
// not reached, a Network error; after it the service has answered, so the same timeout is an Api
// error. A failed status is reported even if its body never comes.
TEST_F(LlmClientTest, StallsEndWithTheTimeLimitAsNetworkBeforeTheHeadAndApiAfterIt) {
  struct Case {
    const char* name;
    const char* script;
    bool chat;  // else the models list
    LlmError::Kind kind;
    const char* prefix;
  };
  const Case cases[] = {
      {"chat, no head", R"({"/v1/chat/completions": [{"stall": "before_head"}]})", true,
       LlmError::Kind::Network, "Réseau : "},
      {"chat, 200 head then nothing",
       R"({"/v1/chat/completions": [{"status": 200, "body": "{}", "stall": "after_head"}]})", true,
       LlmError::Kind::Api, "API : "},
      {"chat, 500 head then nothing",
       R"({"/v1/chat/completions": [{"status": 500, "body": "x", "stall": "after_head"}]})", true,
       LlmError::Kind::Api, "API : HTTP 500 Erreur interne du serveur : "},
      {"models, no head", R"({"/v1/models": [{"stall": "before_head"}]})", false,
       LlmError::Kind::Network, "Réseau : "},
      {"models, head then nothing",
       R"({"/v1/models": [{"status": 200, "body": "{}", "stall": "after_head"}]})", false,
       LlmError::Kind::Api, "API : "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeChat fake(*pki_, c.script);
    // Short enough to keep five stalls quick, and below one second so that the rounding in the
    // message is exercised: 400 ms is shown as 1 s.
    LlmClient quick = client(fake, 400ms);
    // The two calls succeed with different types but fail with the same one, so a single variable
    // can hold the error of either.
    auto error =
        c.chat ? run(quick.chat("m", {{"user", "?"}})).error() : run(quick.list_models()).error();
    EXPECT_EQ(error.kind, c.kind);
    EXPECT_TRUE(error.display().starts_with(c.prefix)) << error.display();
    // The view makes this a comparison of text; two const char pointers would be compared by
    // address.
    if (std::string_view(c.prefix) == "API : HTTP 500 Erreur interne du serveur : ") {
      EXPECT_EQ(error.display(), c.prefix);  // the unread body counts as empty
    } else {
      // The limit, in whole seconds rounded up, in French.
      EXPECT_TRUE(error.display().ends_with("délai dépassé (1 s)")) << error.display();
    }
  }
}

// Each case must fail before any request is sent, with a fixed French text in place of libcurl's
// own wording.
TEST_F(LlmClientTest, TlsIsVerifiedAndOnlyHttpsIsSpoken) {
  FakeChat fake(*pki_, "{}");
  const std::string port = fake.origin().substr(fake.origin().rfind(':') + 1);
  struct Case {
    const char* name;
    std::string origin;
    std::string ca;
    const char* shown;  // in French, whatever libcurl said
  };
  // The certificate cases use the running server and change only the CA or the host name, so
  // verification alone can reject them. The last name is under .invalid, a domain reserved so that
  // it never resolves.
  const Case cases[] = {
      {"a CA that did not sign the server", fake.origin(), pki_->other_ca(),
       "Réseau : certificat non reconnu"},
      {"the system's public roots", fake.origin(), "", "Réseau : certificat non reconnu"},
      {"a name the certificate does not hold", "https://localhost:" + port, pki_->ca(),
       "Réseau : certificat non reconnu"},
      {"plain http", "http://127.0.0.1:" + port, pki_->ca(), "Réseau : adresse invalide"},
      {"nothing listening", "https://127.0.0.1:1", pki_->ca(), "Réseau : connexion refusée"},
      {"not an address", "https://", pki_->ca(), "Réseau : hôte introuvable"},
      {"a name that does not resolve", "https://chat.velmora.invalid", pki_->ca(),
       "Réseau : hôte introuvable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto models = run(LlmClient(c.origin, c.ca).list_models());
    ASSERT_FALSE(models);
    EXPECT_EQ(models.error().kind, LlmError::Kind::Network);
    // Compared in full and not by prefix, so no library detail may trail the French text.
    EXPECT_EQ(models.error().display(), c.shown);
  }
  // None of them reached the endpoint with a request.
  EXPECT_TRUE(fake.requests().empty());
  // The same endpoint with its CA answers.
  EXPECT_TRUE(run(client(fake).list_models()));
}

// Every failure libcurl reports for an HTTPS exchange has its French kind; the system's error
// number tells a refused connection from an unreachable network.
TEST(LlmTransport, CurlFailuresByKind) {
  using error_texts::Network;
  // os_errno is the system's error number that goes with the curl code, 0 where the case has none.
  struct Case {
    CURLcode code;
    long os_errno;
    Network kind;
  };
  // CURLE_COULDNT_CONNECT appears four times because the code alone is ambiguous: ECONNREFUSED
  // gives Refused, ENETUNREACH and EHOSTUNREACH give Unreachable, and ETIMEDOUT gives TimedOut,
  // the same kind as curl's own timeout.
  const Case cases[] = {
      {CURLE_COULDNT_RESOLVE_HOST, 0, Network::HostNotFound},
      {CURLE_COULDNT_RESOLVE_PROXY, 0, Network::Proxy},
      {CURLE_COULDNT_CONNECT, ECONNREFUSED, Network::Refused},
      {CURLE_COULDNT_CONNECT, ENETUNREACH, Network::Unreachable},
      {CURLE_COULDNT_CONNECT, EHOSTUNREACH, Network::Unreachable},
      {CURLE_COULDNT_CONNECT, ETIMEDOUT, Network::TimedOut},
      {CURLE_OPERATION_TIMEDOUT, 0, Network::TimedOut},
      {CURLE_PEER_FAILED_VERIFICATION, 0, Network::Certificate},
      {CURLE_SSL_CACERT_BADFILE, 0, Network::Certificate},
      {CURLE_SSL_ISSUER_ERROR, 0, Network::Certificate},
      {CURLE_SSL_PINNEDPUBKEYNOTMATCH, 0, Network::Certificate},
      {CURLE_SSL_INVALIDCERTSTATUS, 0, Network::Certificate},
      {CURLE_SSL_CONNECT_ERROR, 0, Network::Tls},
      {CURLE_SSL_CERTPROBLEM, 0, Network::Tls},
      {CURLE_SSL_CIPHER, 0, Network::Tls},
      {CURLE_SSL_ENGINE_NOTFOUND, 0, Network::Tls},
      {CURLE_SSL_ENGINE_SETFAILED, 0, Network::Tls},
      {CURLE_SSL_ENGINE_INITFAILED, 0, Network::Tls},
      {CURLE_SSL_SHUTDOWN_FAILED, 0, Network::Tls},
      {CURLE_SSL_CRL_BADFILE, 0, Network::Tls},
      {CURLE_USE_SSL_FAILED, 0, Network::Tls},
      {CURLE_GOT_NOTHING, 0, Network::NoReply},
      {CURLE_SEND_ERROR, ECONNRESET, Network::Reset},
      {CURLE_RECV_ERROR, ECONNRESET, Network::Reset},
      {CURLE_PARTIAL_FILE, 0, Network::Reset},
      {CURLE_URL_MALFORMAT, 0, Network::InvalidAddress},
      {CURLE_UNSUPPORTED_PROTOCOL, 0, Network::InvalidAddress},
      {CURLE_ABORTED_BY_CALLBACK, 0, Network::Abandoned},
      {CURLE_WEIRD_SERVER_REPLY, 0, Network::Other},
      {CURLE_OUT_OF_MEMORY, 0, Network::Other},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(curl_easy_strerror(c.code));
    // The mapping is called directly, which covers failures that would be hard to provoke over a
    // real connection.
    EXPECT_EQ(llm_detail::failure_kind(c.code, c.os_errno), c.kind);
  }
}

// The same client setup is used twice and only the environment changes in between, so the second
// failure can come only from the proxy setting.
TEST_F(LlmClientTest, ProxiesComeFromTheEnvironment) {
  FakeChat fake(*pki_, "{}");
  // Shows that the endpoint answers without the proxy, and accounts for the one request counted at
  // the end.
  ASSERT_TRUE(run(client(fake).list_models()));
  // A proxy that does not answer: the request goes there, not to the endpoint, and fails.
  test::ScopedEnv no_proxy("NO_PROXY", std::nullopt);
  test::ScopedEnv no_proxy_lower("no_proxy", std::nullopt);
  test::ScopedEnv proxy("HTTPS_PROXY", "http://127.0.0.1:1");
  auto models = run(client(fake).list_models());
  ASSERT_FALSE(models);
  EXPECT_EQ(models.error().kind, LlmError::Kind::Network);
  // Still the one request made before the proxy was set.
  EXPECT_EQ(fake.requests().size(), 1u);
}

// A component whose task asks for a reply and writes it into a signal.
struct AskerProps {
  std::string origin;
  std::string ca;
  // Copies of a signal share one value: the task writes through its own copy and the test reads
  // the result through the original.
  ui::Signal<std::optional<std::string>> answer;
  bool operator==(const AskerProps&) const = default;
};

// The props are taken by value so that the coroutine's frame owns them; a reference could dangle
// once the component that started the task is gone.
boost::asio::awaitable<void> ask(AskerProps props) {
  LlmClient client(props.origin, props.ca);
  std::vector<ChatMessage> messages(1, ChatMessage{"user", "salut"});
  auto reply = co_await client.chat("m", std::move(messages));
  // An error is written as text too, so an aborted request that came back here as a failure would
  // show up in the signal.
  props.answer.set(reply ? *reply : reply.error().display());
}

ui::Element Asker(ui::Scope& cx, const AskerProps& props) {
  cx.use_hook([&] {
    // Spawned through cx, which ties the task to this component: when Asker is removed, the task
    // and its request end with it. The hook's result is not used.
    cx.spawn(ask(props));
    return 0;
  });
  return ui::none();
}

struct ShellProps {
  ui::Signal<bool> shown;
  AskerProps asker;
  bool operator==(const ShellProps&) const = default;
};

// Setting shown to false replaces Asker by nothing, which is how the tests unmount it while its
// request is in flight.
ui::Element Shell(ui::Scope&, const ShellProps& props) {
  return props.shown.read() ? ui::component(Asker, props.asker) : ui::none();
}

// The server never sends a head, so the request stays open until something ends it. Removing the
// component must close the connection and leave the signal empty, with neither a reply nor an
// error text.
TEST_F(LlmClientTest, AnUnmountedTaskAbortsItsRequestAndWritesNothing) {
  FakeChat fake(*pki_, R"({"/v1/chat/completions": [{"stall": "before_head"}]})");
  ui::Signal<bool> shown(true);
  ui::Signal<std::optional<std::string>> answer(std::nullopt);
  {
    ui::TestHost host(ui::component(Shell, ShellProps{shown, {fake.origin(), pki_->ca(), answer}}));
    // Waits until the server has recorded the request; hiding the component earlier could cancel
    // the task before anything was sent, and there would be no connection to close.
    ASSERT_TRUE(host.wait_until([&] { return fake.requests().size() == 1; }));
    shown.set(false);
    host.run_until_idle();
    // The 60-second limit is far away: only an abort closes the connection this soon.
    ASSERT_TRUE(host.wait_until([&] { return !fake.closed().empty(); }, 20s));
    EXPECT_EQ(fake.closed(), std::vector<std::string>{"/v1/chat/completions"});
    // Gives a late write the chance to happen before its absence is checked.
    host.run_until_idle();
    EXPECT_FALSE(answer.peek());
  }
  // Checked again outside the block, because destroying the host must not let the task write
  // either.
  EXPECT_FALSE(answer.peek());
}

// The counterpart of the test above with the same components: here the answer does arrive, so the
// empty signal there is due to the unmount and not to an Asker that never writes.
TEST_F(LlmClientTest, AMountedTaskGetsItsReply) {
  FakeChat fake(*pki_, "{}");
  ui::Signal<bool> shown(true);
  ui::Signal<std::optional<std::string>> answer(std::nullopt);
  ui::TestHost host(ui::component(Shell, ShellProps{shown, {fake.origin(), pki_->ca(), answer}}));
  ASSERT_TRUE(host.wait_until([&] { return answer.peek().has_value(); }));
  EXPECT_EQ(answer.peek(), "Écho : salut");
}

}  // namespace
}  // namespace central
