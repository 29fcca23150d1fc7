// The bounds on one request's work, on a Server run in this process with small limits: real TCP
// on loopback, real SQLite files. Its port is bound before it serves (port 0), so there is no
// race for a port.
#include <amberlode/server.h>

#include "server_process.h"

#include <amberlode_client/client.h>

#include <platform/log.h>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/json.hpp>

#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

namespace amberlode {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace amberlode::client;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using testing::TempDir;

// A Server with the given limits, served by four threads (a runaway statement blocks one) until
// the object goes.
class LocalServer {
 public:
  explicit LocalServer(ServerLimits limits) {
    auto server = Server::create(dir_.path() / "data", limits);
    if (!server) throw std::runtime_error(server.error().display());
    asio::ip::tcp::acceptor acceptor(io_, {asio::ip::make_address("127.0.0.1"), 0});
    address_ = "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
    asio::co_spawn(io_, Server::serve(std::move(server).value(), std::move(acceptor)),
                   asio::detached);
    for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~LocalServer() {
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  Client connect() const {
    auto c = Client::connect(address_);
    if (!c) throw std::runtime_error(c.error().display());
    return std::move(c).value();
  }
  const std::string& address() const { return address_; }

 private:
  TempDir dir_;
  asio::io_context io_;
  std::string address_;
  std::vector<std::thread> threads_;
};

// Long enough for anything a test asks of a working server on a loaded machine; reached only
// when the server fails to answer.
constexpr milliseconds kNoAnswer{30'000};

json::object reply_of(ClientResult<std::string> r) {
  if (!r) {
    ADD_FAILURE() << r.error().display();
    return {};
  }
  return json::parse(*r).as_object();
}

constexpr std::string_view kForever =
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c";

// A statement that would run for ever is stopped at the deadline, its changes rolled back, and
// the database it held serves the next client at once.
TEST(BoundedWork, RunawayStatementsStopAtTheDeadline) {
  constexpr milliseconds kDeadline{400};
  LocalServer server(ServerLimits{.request_deadline = kDeadline});
  Client a = server.connect();
  Client b = server.connect();
  ASSERT_EQ(reply_of(a.call(execute_body("skarrow", "skarrow", "CREATE TABLE t(v)"), kNoAnswer))
                .at("success"),
            true);
  ASSERT_EQ(reply_of(a.call(execute_body("skarrow", "skarrow", "INSERT INTO t VALUES ('kept')"),
                            kNoAnswer))
                .at("success"),
            true);

  const std::string forever(kForever);
  const std::string update = "UPDATE t SET v = (" + forever + ")";
  const std::string timed_out = "request ran out of time (400 ms)";
  struct Case {
    std::string body;
    std::string error;
  };
  const Case cases[] = {
      {query_body("skarrow", "skarrow", forever), "Database error: Row fetch failed: " + timed_out},
      {execute_body("skarrow", "skarrow", update, {}, "runaway"),
       "Database error: Execute failed: " + timed_out},
      {transaction_body("skarrow", "skarrow", {{"INSERT INTO t VALUES ('lost')", {}}, {update, {}}},
                        "runaway"),
       "Database error: Transaction failed: " + timed_out},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto start = Clock::now();
    ASSERT_TRUE(a.send_frame(c.body).ok());
    // A second client on the same database, behind the runaway: a health check, then a query.
    ASSERT_TRUE(b.send_frame(health_body("skarrow")).ok());
    auto runaway = reply_of(a.read_frame(kNoAnswer));
    auto took = Clock::now() - start;
    EXPECT_EQ(runaway.at("success"), false);
    EXPECT_EQ(json::value_to<std::string>(runaway.at("error")), c.error);
    EXPECT_GE(took, kDeadline);
    EXPECT_LT(took, 10 * kDeadline);

    auto health = reply_of(b.read_frame(kNoAnswer));
    EXPECT_EQ(health.at("healthy"), true);
    EXPECT_LT(health.at("latency_ms").as_int64(), 10 * kDeadline.count());
    auto rows = reply_of(
        b.call(query_body("skarrow", "skarrow", "SELECT group_concat(v) AS v FROM t"), kNoAnswer));
    EXPECT_EQ(json::serialize(rows.at("rows")), R"([{"v":"kept"}])");
  }
  // Nothing of the stopped writes was audited, and the interrupted connection works as before.
  auto audit = reply_of(
      b.call(query_body("skarrow", "skarrow",
                        "SELECT count(*) AS n FROM _amberlode_audit WHERE intent = 'runaway'"),
             kNoAnswer));
  EXPECT_EQ(json::serialize(audit.at("rows")), R"([{"n":0}])");
  EXPECT_EQ(reply_of(a.call(execute_body("skarrow", "skarrow", "INSERT INTO t VALUES ('more')"),
                            kNoAnswer))
                .at("success"),
            true);
}

}  // namespace
}  // namespace amberlode
