// Chat reply benchmark: the time from Enter in the salon's chat field to the reply painted (the
// test host's DOM holding it), against the same request sent without the hub to the same local
// fake-chat endpoint over HTTPS: with libcurl in this process (a fresh handle, connection and TLS
// handshake per request, as the hub's client makes) and with the curl command (which also pays
// a process start). The three alternate within each round; prints the medians and what the hub
// adds to libcurl.
//
//   chat_reply_bench [rounds]     (default 40, after 3 warm-up rounds)
#include <bench_stats.h>
#include <curl/curl.h>
#include <platform/process.h>
#include <ui/test_host.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app_context.h"
#include "fake_chat.h"
#include "services/home/chat_panel.h"
#include "services/home/home_environment.h"

namespace {

using namespace central;
using bench::median;
using Clock = std::chrono::steady_clock;
using services::home::HomeEnvironment;

// The loop runs this many extra rounds in full, failure checks included, and drops only their
// times. With the default 40 it makes 43 rounds, and questions 3 to 42 are the ones counted.
constexpr int kWarmUp = 3;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct RootProps {
  AppContext context;
  HomeEnvironment env;
  // Two values compare equal whatever they hold, since neither field is compared. That fits this
  // use: run builds the props once and does not change them afterwards.
  bool operator==(const RootProps&) const { return true; }
};

ui::Element Root(ui::Scope& cx, const RootProps& props) {
  cx.provide_context(props.context);
  cx.provide_context(props.env);
  return ui::component(services::home::TuviChatPanel);
}

// libcurl may call this several times for one body, so each piece is appended. Returning anything
// but the full piece size would make libcurl end the transfer with a write error.
std::size_t keep_body(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// One POST with a fresh easy handle; gives the answer body or nothing.
std::optional<std::string> libcurl_post(const std::string& url, const std::string& ca,
                                        const std::string& body) {
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return std::nullopt;
  std::string answer;
  // libcurl keeps only the pointer to this list, so it has to stay alive until the transfer is
  // over and is freed by hand after it.
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  // The bytes are not copied by this option: `body` must outlive the perform call. The explicit
  // size below spares libcurl from measuring the text up to its first null byte.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, keep_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
  const CURLcode rc = curl_easy_perform(curl);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) return std::nullopt;
  return answer;
}

// Counts as a success only if the command starts, exits with 0 and prints something. `--fail`
// turns an HTTP status of 400 or more into a non-zero exit, and `--data-binary` sends the file's
// bytes as they are, newlines kept.
bool curl_command_post(const std::string& url, const std::string& ca,
                       const std::string& body_file) {
  platform::process::SpawnOptions options{
      .program = "curl",
      .args = {"-sS", "--fail", "--cacert", ca, "-H", "Content-Type: application/json",
               "--data-binary", "@" + body_file, url},
      .search_path = true};
  auto out = platform::process::run_capture(options);
  return out && out->exit_code == 0 && !out->out.empty();
}

int run(int rounds) {
  // libcurl and the curl command both read proxy settings from the environment. Without these
  // exceptions, a proxy configured on the machine could be asked to carry the loopback requests
  // and would distort the times.
  test::ScopedEnv no_proxy("NO_PROXY", "127.0.0.1,localhost");
  test::ScopedEnv no_proxy_lower("no_proxy", "127.0.0.1,localhost");
  test::LocalAppData local;
  test::TempDir store;
  test::TestPki pki;
  test::FakeChat fake(pki, "{}");

  ServiceManager manager;
  auto context = app::init_app_context(manager, store.path());
  if (!context) {
    std::fprintf(stderr, "context: %s\n", context.error().c_str());
    return 1;
  }
  const std::string origin = fake.origin();
  const std::string ca = pki.ca();
  // The factory captures its own copies of the origin and the CA path, so it can make a client at
  // any later time without depending on these locals.
  HomeEnvironment env{services::home::machine_local_now,
                      [origin, ca] { return LlmClient(origin, ca); }};
  ui::TestHost host(ui::component(Root, RootProps{*context, env}));
  // The first question waits for the model check to be painted, so that this start-up work does
  // not fall within a timed round.
  if (!host.wait_until([&] { return static_cast<bool>(host.find_text("Modèle : fake-model")); })) {
    std::fprintf(stderr, "the model check did not end\n");
    return 1;
  }
  const std::string url = origin + "/v1/chat/completions";
  const std::string body_file = (store.path() / "body.json").string();

  std::vector<double> hub_ms, libcurl_ms, command_ms;
  for (int i = 0; i < kWarmUp + rounds; ++i) {
    // The round's number makes each expected reply unique. With one fixed text, the wait below
    // could be satisfied at once by a reply painted in an earlier round.
    const std::string question = "question " + std::to_string(i);
    const std::string reply = "Écho : " + question;
    ui::TestNode field = host.find_role("textbox", "Parle à Tuvi...");
    host.type(field, question);

    // The clock starts after the typing, so the hub's figure covers only Enter to the painted
    // reply.
    auto start = Clock::now();
    host.press(field, "Enter");
    if (!host.wait_until([&] { return static_cast<bool>(host.find_text(reply)); })) {
      std::fprintf(stderr, "no reply painted for %s\n", question.c_str());
      return 1;
    }
    const double hub = ms_since(start);

    // The very request the hub sent, as the endpoint received it.
    const std::string body = fake.requests().back().body;
    // Written between two timings, so neither the hub nor libcurl pays for it. The curl command
    // does pay for reading the file back.
    test::write_file(body_file, body);
    start = Clock::now();
    const bool direct_ok = libcurl_post(url, ca, body).has_value();
    const double direct = ms_since(start);
    start = Clock::now();
    const bool command_ok = curl_command_post(url, ca, body_file);
    const double command = ms_since(start);
    if (!direct_ok || !command_ok) {
      std::fprintf(stderr, "a direct request failed\n");
      return 1;
    }
    if (i < kWarmUp) continue;
    hub_ms.push_back(hub);
    libcurl_ms.push_back(direct);
    command_ms.push_back(command);
  }

  const double hub = median(hub_ms);
  const double direct = median(libcurl_ms);
  const double command = median(command_ms);
  // The last request received by now is the curl command's copy of the final question, with the
  // same body as the hub's.
  std::printf("chat reply, %d rounds, request body %zu bytes at the end\n", rounds,
              fake.requests().back().body.size());
  std::printf("  hub: Enter to reply painted   median %7.2f ms\n", hub);
  std::printf("  libcurl, same request         median %7.2f ms\n", direct);
  std::printf("  curl command, same request    median %7.2f ms\n", command);
  // With medians of 12 ms for the hub and 8 ms for libcurl, this prints +4.00 ms and a ratio of
  // 1.50.
  std::printf("  hub minus libcurl             %+7.2f ms (ratio %.2f)\n", hub - direct,
              hub / direct);
  std::printf("  hub minus curl command        %+7.2f ms (ratio %.2f)\n", hub - command,
              hub / command);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for text that is not a number, and the lower bound raises that to 1. At least one
  // round is thus counted, which median needs, as it must not get an empty set.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 40;
  try {
    return run(rounds);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "chat_reply_bench: %s\n", e.what());
    return 1;
  }
}
