// Who the service serves: a loopback peer of another account is closed before any frame is
// read; each companion operator is served alone on a port of its own beside the main address,
// which serves every operator. Real server processes on loopback ports.
#include "server_process.h"

#include <amberlode/operator_ports.h>

#include <amberlode_client/client.h>
#include <foreign_socket.h>

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <boost/json.hpp>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

namespace amberlode {
namespace {

using namespace amberlode::client;
using platform::test_support::kNobody;
using testing::ServerOptions;
using testing::ServerProcess;
using testing::TempDir;
namespace json = boost::json;

std::string address_at(unsigned port) { return "127.0.0.1:" + std::to_string(port); }

unsigned port_of(const std::string& address) {
  return static_cast<unsigned>(std::stoul(address.substr(address.rfind(':') + 1)));
}

// The answer to `body` at `address`, as text; "<closed>" when the server hung up first.
std::string call_at(const std::string& address, const std::string& body) {
  auto c = Client::connect(address);
  if (!c) return "<" + c.error().display() + ">";
  auto r = c->call(body);
  if (!r) return r.error().kind == ClientErrorKind::Closed ? "<closed>" : r.error().display();
  return *r;
}

// The error code of an answer, or its type; anything that is no answer, whole.
std::string code_of(const std::string& answer) {
  boost::system::error_code ec;
  json::value v = json::parse(answer, ec);
  if (ec || !v.is_object()) return answer;
  const json::object& o = v.as_object();
  const json::value* field = o.contains("code") ? o.if_contains("code") : o.if_contains("type");
  return field != nullptr && field->is_string() ? std::string(field->as_string()) : answer;
}

std::size_t count_lines(const std::string& out, const std::string& text) {
  std::size_t n = 0;
  for (std::size_t at = 0; (at = out.find(text, at)) != std::string::npos; ++at) ++n;
  return n;
}

// A main port whose seven companions were free a moment ago too.
unsigned free_block() { return port_of(testing::free_loopback_block()); }

// Exit code of a child that takes `uid` for good, then asks `address` for a health check:
// 0 answered, 3 connected but never answered (closed, or reset when the request was already
// there to be thrown away), 4 not connected.
int call_as(uid_t uid, const std::string& address) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(5);
    auto c = Client::connect(address);
    if (!c) ::_exit(4);
    auto r = c->call(health_body());
    ::_exit(r ? 0 : 3);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class CallerTest : public ::testing::Test {
 protected:
  std::unique_ptr<ServerProcess> start(std::optional<std::string> listen_addr = std::nullopt) {
    ServerOptions options;
    options.data_dir = data_dir();
    options.working_dir = dir_.path();
    options.listen_addr = std::move(listen_addr);
    options.log_filter = "amberlode_service=info";
    return std::make_unique<ServerProcess>(std::move(options));
  }
  std::filesystem::path data_dir() const { return dir_.path() / "data"; }
  TempDir dir_;
};

TEST_F(CallerTest, APeerOfAnotherAccountIsClosedBeforeAnyFrame) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another account";
  auto server = start(address_at(free_block()));
  // Root here: the child first keeps root, then becomes nobody.
  EXPECT_EQ(call_as(::geteuid(), server->address()), 0);
  EXPECT_EQ(call_as(kNobody, server->address()), 3);
  ASSERT_TRUE(server->wait_for_output("Connection refused: peer belongs to uid 65534"))
      << server->output();
  // The same on a companion operator's port.
  const unsigned quillfen = port_of(server->address()) + 7;
  EXPECT_EQ(call_as(kNobody, address_at(quillfen)), 3);
  EXPECT_EQ(call_as(::geteuid(), address_at(quillfen)), 0);
  auto warnings = [&] {
    const std::string out = server->output();
    std::size_t n = 0;
    for (std::size_t at = 0; (at = out.find("WARN", at)) != std::string::npos; ++at) ++n;
    return n;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (warnings() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::string out = server->output();
  EXPECT_EQ(warnings(), 2u) << out;
  EXPECT_EQ(warnings(), count_lines(out, "Connection refused: peer belongs to uid 65534")) << out;
  EXPECT_EQ(out.find("Connection error"), std::string::npos) << "no frame was read";
}

TEST_F(CallerTest, EachCompanionOperatorIsServedAloneOnItsOwnPort) {
  auto server = start(address_at(free_block()));
  const unsigned main = port_of(server->address());
  const auto ports = operator_ports(static_cast<std::uint16_t>(main));
  ASSERT_EQ(ports.size(), 6u);
  const std::pair<const char*, unsigned> expected[] = {
      {"skarrow", 1}, {"dunmere", 2}, {"lumaro", 3}, {"plenvo", 4}, {"steward-of-the-hall", 6},
      {"quillfen", 7}};
  for (std::size_t i = 0; i < ports.size(); ++i) {
    EXPECT_EQ(ports[i].operator_id, expected[i].first);
    EXPECT_EQ(ports[i].port, main + expected[i].second);
  }
  auto own_database = [](const std::string& op) {
    return op == "steward-of-the-hall" ? std::string("steward_of_the_hall") : op;
  };

  // The main address serves every operator, the hub's included.
  for (const auto& own : ports) {
    SCOPED_TRACE("main address, " + own.operator_id);
    EXPECT_EQ(
        code_of(call_at(server->address(),
                        query_body(own.operator_id, own_database(own.operator_id), "SELECT 1"))),
        "QueryResult");
  }
  EXPECT_EQ(
      code_of(call_at(server->address(), query_body("velmora-central", "skarrow", "SELECT 1"))),
      "QueryResult");

  // Each own port: its operator served; any other operator refused before anything runs.
  for (const auto& own : ports) {
    SCOPED_TRACE(own.operator_id + " on " + std::to_string(own.port));
    const std::string at = address_at(own.port);
    const std::string other = own.operator_id == "plenvo" ? "lumaro" : "plenvo";
    for (const std::string& intruder : {other, std::string("velmora-central")}) {
      const std::string database = intruder == "velmora-central" ? "central" : intruder;
      EXPECT_EQ(
          call_at(at, execute_body(intruder, database, "CREATE TABLE stolen(x)")),
          R"({"type":"Error","code":"PERMISSION_DENIED","message":"Permission denied: operator ')" +
              intruder + R"(' is not served on this port"})");
    }
    EXPECT_EQ(code_of(call_at(at, info_body("velmora-central", "skarrow"))), "PERMISSION_DENIED");
    EXPECT_EQ(code_of(call_at(at, transaction_body(other, other, {{"CREATE TABLE t(x)", {}}}))),
              "PERMISSION_DENIED");
    EXPECT_EQ(code_of(call_at(at, execute_body(own.operator_id, own_database(own.operator_id),
                                               "CREATE TABLE mine(x)"))),
              "ExecuteResult");
    // A health check names no operator.
    EXPECT_EQ(code_of(call_at(at, health_body())), "HealthCheckResult");
  }
  // Nothing ran for a refused request: the hub's database was never opened, and no other
  // operator's database holds the refused table.
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "central.db"));
  for (const auto& own : ports) {
    const std::string answer = call_at(
        server->address(), query_body(own.operator_id, own_database(own.operator_id),
                                      "SELECT name FROM sqlite_master WHERE name = 'stolen'"));
    EXPECT_NE(answer.find(R"("row_count":0)"), std::string::npos) << own.operator_id << answer;
  }
}

TEST_F(CallerTest, APortThatCannotBeBoundIsOneErrorAndTheRestServe) {
  // lumaro's port is taken before the service starts.
  const unsigned main = free_block();
  platform::UniqueFd busy =
      platform::test_support::listener_owned_by(::geteuid(), address_at(main + 3));
  ASSERT_TRUE(busy.valid());
  auto server = start(address_at(main));
  const std::string error_line = "Cannot bind " + address_at(main + 3) + " for operator 'lumaro': ";
  ASSERT_TRUE(server->wait_for_output(error_line)) << server->output();
  for (unsigned row : {1u, 2u, 4u, 6u, 7u}) {
    EXPECT_EQ(code_of(call_at(address_at(main + row), health_body())), "HealthCheckResult") << row;
  }
  EXPECT_EQ(code_of(call_at(address_at(main), query_body("lumaro", "lumaro", "SELECT 1"))),
            "QueryResult");
  const std::string out = server->output();
  EXPECT_EQ(out.find("ERROR"), out.rfind("ERROR")) << "one error line\n" << out;
  EXPECT_EQ(out.find("WARN"), std::string::npos) << out;
}

TEST_F(CallerTest, AListenerOffLoopbackWarnsOnce) {
  ServerOptions options;
  options.data_dir = data_dir();
  options.working_dir = dir_.path();
  options.listen_host = "0.0.0.0";
  ServerProcess server(std::move(options));
  ASSERT_TRUE(server.wait_for_output("Amberlode server listening on"));
  const std::string warning =
      "Listening on 0.0.0.0, which is not a loopback address: peers on other machines are not "
      "authenticated and may name any operator";
  ASSERT_TRUE(server.wait_for_output(warning)) << server.output();
  // A peer on this machine still comes through loopback, and is checked.
  const std::string loopback = address_at(port_of(server.address()));
  EXPECT_EQ(code_of(call_at(loopback, health_body())), "HealthCheckResult");
  const std::string out = server.output();
  EXPECT_EQ(out.find("WARN"), out.rfind("WARN")) << out;
}

}  // namespace
}  // namespace amberlode
