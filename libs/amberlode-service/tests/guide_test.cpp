// The guide for service authors against the real service, so that it cannot drift: every request
// it shows gets the very answer it shows, and its Python client runs to a clean end.
#include "server_process.h"

#include <amberlode_client/client.h>

#include <platform/process.h>

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

namespace amberlode {
namespace {

using namespace amberlode::client;
using testing::ServerOptions;
using testing::ServerProcess;
using testing::TempDir;

// Rows of the built-in operator table, whose ports follow the main one.
constexpr unsigned kLumaroRow = 3;
constexpr unsigned kQuillfenRow = 7;

// In the guide's fenced blocks, "→ " starts a request and "← " its answer; the answer "(closed)"
// says that the service closes the connection without answering.
constexpr std::string_view kRequest = "→ ";
constexpr std::string_view kAnswer = "← ";
constexpr std::string_view kClosed = "(closed)";

struct Exchange {
  int line = 0;
  std::string request;
  std::string answer;
};

std::vector<Exchange> exchanges_of(const std::filesystem::path& guide) {
  std::ifstream in(guide);
  std::vector<Exchange> out;
  std::string line;
  bool fenced = false;
  for (int number = 1; std::getline(in, line); ++number) {
    if (line.starts_with("```")) {
      fenced = !fenced;
    } else if (fenced && line.starts_with(kRequest)) {
      out.push_back({number, line.substr(kRequest.size()), ""});
    } else if (fenced && line.starts_with(kAnswer)) {
      if (out.empty() || !out.back().answer.empty()) {
        ADD_FAILURE() << "answer without its request at line " << number;
        continue;
      }
      out.back().answer = line.substr(kAnswer.size());
    }
  }
  return out;
}

// What varies from one run to the next: the time a health check took, the size of a file.
std::string steady(const std::string& answer) {
  static const std::regex kVarying(R"re("(latency_ms|size_bytes)":[0-9]+)re");
  return std::regex_replace(answer, kVarying, "\"$1\":0");
}

class GuideTest : public ::testing::Test {
 protected:
  std::unique_ptr<ServerProcess> start() {
    ServerOptions options;
    options.data_dir = dir_.path() / "data";
    options.working_dir = dir_.path();
    options.listen_addr = testing::free_loopback_block();
    return std::make_unique<ServerProcess>(std::move(options));
  }
  TempDir dir_;
};

TEST_F(GuideTest, EveryExampleGetsTheAnswerShown) {
  const auto exchanges = exchanges_of(AMBERLODE_GUIDE_PATH);
  ASSERT_GE(exchanges.size(), 20u) << "the guide's examples were not found";
  auto server = start();
  // The guide's examples are a service of the operator quillfen on its own port.
  const std::string address = testing::at_offset(server->address(), kQuillfenRow);
  auto client = Client::connect(address);
  ASSERT_TRUE(client) << client.error().display();
  for (const Exchange& e : exchanges) {
    SCOPED_TRACE("guide line " + std::to_string(e.line) + ": " + e.request);
    ASSERT_FALSE(e.answer.empty()) << "request without its answer";
    auto reply = client->call(e.request, std::chrono::seconds(10));
    if (e.answer == kClosed) {
      if (reply) {
        ADD_FAILURE() << "answered " << *reply;
      } else {
        EXPECT_EQ(reply.error().kind, ClientErrorKind::Closed) << reply.error().display();
      }
      client = Client::connect(address);
      ASSERT_TRUE(client) << client.error().display();
      continue;
    }
    ASSERT_TRUE(reply) << reply.error().display();
    EXPECT_EQ(steady(*reply), steady(e.answer));
  }
}

TEST_F(GuideTest, PythonClientRunsItsChecks) {
  auto server = start();
  platform::process::SpawnOptions run;
  run.program = AMBERLODE_PYTHON3;
  run.args = {AMBERLODE_CLIENT_EXAMPLE, "lumaro", "lumaro"};
  run.env = {{"AMBERLODE_LISTEN_ADDR", testing::at_offset(server->address(), kLumaroRow)}};
  auto done = platform::process::run_capture(run);
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_EQ(done->exit_code, 0) << done->out << done->err;
  EXPECT_EQ(done->out, "every answer as expected\n") << done->err;
  // Run again, the tables it makes are there already: it says so and fails.
  done = platform::process::run_capture(run);
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_EQ(done->exit_code, 1) << done->out << done->err;
  EXPECT_NE(done->err.find("mismatch: schema"), std::string::npos) << done->err;
}

}  // namespace
}  // namespace amberlode
