// The bounds on one request's work, on a Server run in this process with small limits: real TCP
// on loopback, real SQLite files. Its port is bound before it serves (port 0), so there is no
// race for a port.
#include <amberlode/memory_budget.h>
#include <amberlode/runtime.h>
#include <amberlode/server.h>

#include "server_process.h"

#include <amberlode_client/client.h>

#include <platform/log.h>

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace amberlode {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace amberlode::client;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using testing::framed;
using testing::peak_rss;
using testing::TempDir;

// A Server with the given limits, served by a runtime of `lanes` unpinned lanes (four: a runaway
// statement blocks one) until the object goes; with `companions`, each of those operators also
// on a port of its own.
class LocalServer {
 public:
  explicit LocalServer(ServerLimits limits, std::size_t lanes = 4,
                       std::vector<std::string> companions = {})
      : runtime_(std::vector<std::optional<int>>(lanes)) {
    auto server = Server::create(dir_.path() / "data", limits);
    if (!server) throw std::runtime_error(server.error().display());
    server_ = *server;
    auto lane_choice = LaneChoice::of(runtime_);
    for (std::string& op : companions) {
      asio::ip::tcp::acceptor own(runtime_.door(), {asio::ip::make_address("127.0.0.1"), 0});
      companion_addresses_.push_back("127.0.0.1:" + std::to_string(own.local_endpoint().port()));
      asio::co_spawn(runtime_.door(),
                     Server::serve(server_, std::move(own), lane_choice, std::move(op)),
                     asio::detached);
    }
    asio::ip::tcp::acceptor acceptor(runtime_.door(), {asio::ip::make_address("127.0.0.1"), 0});
    address_ = "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
    asio::co_spawn(runtime_.door(),
                   Server::serve(std::move(server).value(), std::move(acceptor), lane_choice),
                   asio::detached);
    thread_ = std::thread([this] { runtime_.run(); });
  }
  ~LocalServer() {
    runtime_.stop();
    thread_.join();
  }
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  Client connect() const {
    auto c = Client::connect(address_);
    if (!c) throw std::runtime_error(c.error().display());
    return std::move(c).value();
  }
  const std::string& address() const { return address_; }
  // The port of the i-th companion operator given.
  Client connect_companion(std::size_t i) const {
    auto c = Client::connect(companion_addresses_.at(i));
    if (!c) throw std::runtime_error(c.error().display());
    return std::move(c).value();
  }
  std::filesystem::path data_dir() const { return dir_.path() / "data"; }
  const Server& state() const { return *server_; }

 private:
  TempDir dir_;
  std::shared_ptr<Server> server_;
  Runtime runtime_;
  std::string address_;
  std::vector<std::string> companion_addresses_;
  std::thread thread_;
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

// The service's allocator, which request budgets need, goes in before anything here uses SQLite.
const bool kAllocatorInstalled = install_sqlite_allocator();

constexpr std::string_view kForever =
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c";

// A statement that would run for ever is stopped at the deadline, its changes rolled back, and
// the database it held serves the next client at once.
TEST(BoundedWork, RunawayStatementsStopAtTheDeadline) {
  constexpr milliseconds kDeadline{500};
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
  const std::string timed_out = "request ran out of time (500 ms)";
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

// Statements that run on hold up no other connection served by their thread: with one lane, two
// runaways on two databases run towards their deadline while a third connection is answered.
TEST(BoundedWork, LongStatementsHoldUpNoOtherConnectionOfTheirThread) {
  constexpr milliseconds kDeadline{2500};
  LocalServer server(ServerLimits{.request_deadline = kDeadline}, 1);
  Client first = server.connect();
  Client second = server.connect();
  Client other = server.connect();
  const std::string forever(kForever);
  ASSERT_TRUE(first.send_frame(query_body("skarrow", "skarrow", forever)).ok());
  ASSERT_TRUE(second.send_frame(query_body("dunmere", "dunmere", forever)).ok());
  // Time for both to be inside their statements. Were they not yet, the answers below would
  // prove nothing, but the test could not fail for it.
  std::this_thread::sleep_for(milliseconds(300));
  for (int i = 0; i < 5; ++i) {
    auto reply = reply_of(other.call(
        query_body("lumaro", "lumaro", "SELECT ?1 AS v", {std::to_string(i)}), kNoAnswer));
    EXPECT_EQ(json::serialize(reply.at("rows")), "[{\"v\":\"" + std::to_string(i) + "\"}]");
  }
  // Answered while both runaways still run: neither has sent a byte yet.
  for (Client* runaway : {&first, &second}) {
    auto early = runaway->read_frame(milliseconds(0));
    ASSERT_FALSE(early.ok()) << *early;
    EXPECT_EQ(early.error().kind, ClientErrorKind::Io);
  }
  for (Client* runaway : {&first, &second}) {
    auto reply = reply_of(runaway->read_frame(kNoAnswer));
    EXPECT_EQ(json::value_to<std::string>(reply.at("error")),
              "Database error: Row fetch failed: request ran out of time (2500 ms)");
  }
}

// A write waiting for another process's lock on its file holds up no other connection of its
// thread either, and goes through once the lock is let go.
TEST(BoundedWork, AWaitForAnotherProcesssLockHoldsUpNoOtherConnection) {
  LocalServer server(ServerLimits{}, 1);
  Client writer = server.connect();
  Client other = server.connect();
  ASSERT_EQ(
      reply_of(writer.call(execute_body("skarrow", "skarrow", "CREATE TABLE t(v)"), kNoAnswer))
          .at("success"),
      true);
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open((server.data_dir() / "skarrow.db").c_str(), &holder), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);

  ASSERT_TRUE(
      writer.send_frame(execute_body("skarrow", "skarrow", "INSERT INTO t VALUES ('late')")).ok());
  std::this_thread::sleep_for(milliseconds(300));  // as above: time for the writer to wait
  auto reply = reply_of(other.call(query_body("lumaro", "lumaro", "SELECT 1 AS v"), kNoAnswer));
  EXPECT_EQ(json::serialize(reply.at("rows")), R"([{"v":1}])");
  auto early = writer.read_frame(milliseconds(0));
  ASSERT_FALSE(early.ok()) << *early;
  EXPECT_EQ(early.error().kind, ClientErrorKind::Io);

  ASSERT_EQ(sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(holder);
  auto written = reply_of(writer.read_frame(kNoAnswer));
  EXPECT_EQ(written.at("success"), true) << json::serialize(written);
  auto rows = reply_of(other.call(query_body("skarrow", "skarrow", "SELECT v FROM t"), kNoAnswer));
  EXPECT_EQ(json::serialize(rows.at("rows")), R"([{"v":"late"}])");
}

// However costly each step of a statement is, it ends at the first check after its deadline:
// every statement here runs few VM steps, each over values of tens of megabytes, and would go on
// some fifty seconds were the clock read only every thousand steps. The memory budget is set out
// of reach, so that it is the deadline that stops them. A step of these takes a tenth of a
// second on a quiet machine and up to several seconds on a loaded one, hence the margin.
TEST(BoundedWork, CostlyStepsStillEndAtTheDeadline) {
  constexpr milliseconds kDeadline{1000};
  LocalServer server(
      ServerLimits{.request_deadline = kDeadline, .request_memory_bytes = std::size_t{8} << 30});
  Client c = server.connect();
  ASSERT_EQ(reply_of(c.call(execute_body("skarrow", "skarrow", "CREATE TABLE t(v)"), kNoAnswer))
                .at("success"),
            true);
  const std::string timed_out = "request ran out of time (1000 ms)";
  struct Case {
    std::string body;
    std::string error;
  };
  const Case cases[] = {
      {query_body("skarrow", "skarrow",
                  "WITH RECURSIVE c(i,s) AS (SELECT 1, zeroblob(50000000) UNION ALL SELECT i+1, s "
                  "FROM c) SELECT count(*) AS n FROM c WHERE length(hex(s)) > 0"),
       "Database error: Row fetch failed: " + timed_out},
      // A string grown by concatenation: each row copies all of it.
      {query_body("skarrow", "skarrow",
                  "WITH RECURSIVE c(i,s) AS (SELECT 1, '' UNION ALL SELECT i+1, s || "
                  "printf('%.*c', 1000000, 'y') FROM c WHERE i < 250) SELECT max(length(s)) AS n "
                  "FROM c"),
       "Database error: Row fetch failed: " + timed_out},
      // Fewer than a thousand steps in all, each making 50 MB.
      {query_body("skarrow", "skarrow",
                  "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM c WHERE i < 60) "
                  "SELECT count(*) AS n FROM c WHERE length(hex(randomblob(50000000))) > 0"),
       "Database error: Row fetch failed: " + timed_out},
      // The same inside a write, which is rolled back.
      {execute_body("skarrow", "skarrow",
                    "INSERT INTO t WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM c "
                    "WHERE i < 60) SELECT length(hex(randomblob(50000000))) FROM c",
                    {}, "costly"),
       "Database error: Execute failed: " + timed_out},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.body);
    auto start = Clock::now();
    auto reply = reply_of(c.call(k.body, kNoAnswer));
    auto took = Clock::now() - start;
    EXPECT_EQ(reply.at("success"), false);
    EXPECT_EQ(json::value_to<std::string>(reply.at("error")), k.error);
    EXPECT_GE(took, kDeadline);
    EXPECT_LT(took, kDeadline + milliseconds(20000));
  }
  auto rows =
      reply_of(c.call(query_body("skarrow", "skarrow", "SELECT count(*) AS n FROM t"), kNoAnswer));
  EXPECT_EQ(json::serialize(rows.at("rows")), R"([{"n":0}])");
}

// One function call over large values ends within a second of its deadline: instr, replace, a
// trim by single bytes and json_patch answer at once (linear), a pattern longer than the limit is
// refused, and LIKE, GLOB and a trim by a large set of characters are stopped inside the call.
// Unbounded, each ran from half a minute to minutes, holding its database all the while.
TEST(BoundedWork, OneCallOverLargeValuesEndsAtTheDeadline) {
  constexpr milliseconds kDeadline{1000};
  LocalServer server(ServerLimits{.request_deadline = kDeadline});
  Client c = server.connect();
  const std::string mb4 = "printf('%.*c', 4000000, 'a')";
  const std::string mb1 = "printf('%.*c', 1000000, 'a')";
  // Each input position compares all but the pattern's last byte before failing (the pattern is
  // at the length limit): some 2.5e9 comparisons for the shorter input, past the deadline on any
  // machine.
  const std::string slow_like = "'%' || printf('%.*c', 998, 'a') || 'b'";
  const std::string mb2_5 = "printf('%.*c', 2500000, 'a')";
  const std::string timed_out =
      "Database error: Row fetch failed: request ran out of time (1000 ms)";
  struct Case {
    std::string sql;
    std::string rows;  // empty: fails with `error`
    std::string error;
  };
  const Case cases[] = {
      {"SELECT instr(" + mb4 + ", " + mb1 + " || 'b') AS n", R"([{"n":0}])", ""},
      {"SELECT instr(" + mb4 + " || 'b', " + mb1 + " || 'b') AS n", R"([{"n":3000001}])", ""},
      {"SELECT length(replace(" + mb4 + ", " + mb1 + " || 'b', 'x')) AS n", R"([{"n":4000000}])",
       ""},
      {"SELECT length(replace(" + mb4 + ", " + mb1 + ", 'x')) AS n", R"([{"n":4}])", ""},
      {"SELECT length(trim(" + mb4 + ", printf('%.*c', 1000000, 'b') || 'a')) AS n", R"([{"n":0}])",
       ""},
      {"SELECT " + mb1 + " LIKE replace(printf('%.*c', 20000, 'x'), 'x', '%a') || 'b' AS m", "",
       "Database error: Row fetch failed: LIKE or GLOB pattern too complex"},
      {"SELECT " + mb4 + " LIKE replace(printf('%.*c', 20000, 'x'), 'x', '%a') || 'b' AS m", "",
       "Database error: Row fetch failed: LIKE or GLOB pattern too complex"},
      {"SELECT " + mb2_5 + " LIKE " + slow_like + " AS m", "", timed_out},
      {"SELECT " + mb4 + " LIKE " + slow_like + " AS m", "", timed_out},
      {"SELECT " + mb4 + " GLOB '*' || printf('%.*c', 998, 'a') || 'b' AS m", "", timed_out},
      {"SELECT length(trim(replace(printf('%.*c', 1000000, 'x'), 'x', 'é'), (WITH RECURSIVE "
       "c(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM c WHERE i < 20000) SELECT "
       "group_concat(char(19968 + i), '') FROM c) || 'é')) AS n",
       "", timed_out},
      // Two objects of 40,000 names each, none shared: some 630 kB each, ten seconds unbounded.
      {"SELECT json_patch(a, b) = substr(a, 1, length(a) - 1) || ',' || substr(b, 2) AS ok FROM "
       "(WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 40000) SELECT "
       "json_group_object('t' || printf('%06d', i), i) AS a, json_group_object('p' || "
       "printf('%06d', i), i) AS b FROM c)",
       R"([{"ok":1}])", ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.sql);
    auto start = Clock::now();
    auto reply = reply_of(c.call(query_body("skarrow", "skarrow", k.sql), kNoAnswer));
    auto took = Clock::now() - start;
    if (k.rows.empty()) {
      EXPECT_EQ(reply.at("success"), false);
      EXPECT_EQ(json::value_to<std::string>(reply.at("error")), k.error);
    } else {
      EXPECT_EQ(json::serialize(reply.at("rows")), k.rows) << json::serialize(reply);
    }
    EXPECT_LT(took, kDeadline + milliseconds(1000));
  }
  // A pattern at the limit is allowed.
  auto allowed =
      reply_of(c.call(query_body("skarrow", "skarrow",
                                 "SELECT " + mb1 + " LIKE printf('%.*c', 999, '_') || '%' AS m"),
                      kNoAnswer));
  EXPECT_EQ(json::serialize(allowed.at("rows")), R"([{"m":1}])") << json::serialize(allowed);
}

// What SQLite takes for one request is bounded: a statement that would hold more fails with the
// database error, what it wrote is rolled back, and the connection and the process go on. A
// request within the budget, made right after on the same thread, is not charged for it.
TEST(BoundedWork, ARequestsMemoryIsBounded) {
  ASSERT_TRUE(kAllocatorInstalled);
  constexpr std::size_t kBudget = std::size_t{64} << 20;
  LocalServer server(ServerLimits{.request_memory_bytes = kBudget}, 1);
  Client c = server.connect();
  ASSERT_EQ(reply_of(c.call(execute_body("skarrow", "skarrow", "CREATE TABLE t(v, w)"), kNoAnswer))
                .at("success"),
            true);
  const std::string over = "request ran out of memory (64 MiB)";
  // Two 40 MB values in one row, each made through copies.
  const std::string two = "SELECT hex(zeroblob(20000000)) AS a, hex(zeroblob(20000000)) AS b";
  struct Case {
    std::string body;
    std::string error;
  };
  const Case cases[] = {
      {query_body("skarrow", "skarrow", two), "Database error: Row fetch failed: " + over},
      {execute_body("skarrow", "skarrow", "INSERT INTO t(v, w) " + two + " UNION ALL SELECT 1, 2",
                    {}, "greedy"),
       "Database error: Execute failed: " + over},
      {transaction_body("skarrow", "skarrow",
                        {{"INSERT INTO t(v) VALUES ('lost')", {}},
                         {"INSERT INTO t(v) SELECT a || b FROM (" + two + ")", {}}},
                        "greedy"),
       "Database error: Transaction failed: " + over},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.body);
    auto reply = reply_of(c.call(k.body, kNoAnswer));
    EXPECT_EQ(reply.at("success"), false);
    EXPECT_EQ(json::value_to<std::string>(reply.at("error")), k.error);
    auto fits = reply_of(c.call(
        query_body("skarrow", "skarrow", "SELECT length(hex(zeroblob(5000000))) AS n"), kNoAnswer));
    EXPECT_EQ(json::serialize(fits.at("rows")), R"([{"n":10000000}])") << json::serialize(fits);
  }
  auto rows = reply_of(c.call(
      query_body("skarrow", "skarrow",
                 "SELECT (SELECT count(*) FROM t) AS n, (SELECT count(*) FROM _amberlode_audit "
                 "WHERE intent = 'greedy') AS audited"),
      kNoAnswer));
  EXPECT_EQ(json::serialize(rows.at("rows")), R"([{"audited":0,"n":0}])");
}

// A function that takes a refused allocation for an answer still ends with the memory error:
// json_valid's parse of an array whose nodes pass the budget said "not JSON" (0). The text itself
// fits; a smaller array right after is valid.
TEST(BoundedWork, AFunctionAtTheMemoryBudgetFailsRatherThanAnswers) {
  ASSERT_TRUE(kAllocatorInstalled);
  constexpr std::size_t kBudget = std::size_t{64} << 20;
  LocalServer server(ServerLimits{.request_memory_bytes = kBudget}, 1);
  Client c = server.connect();
  auto array_of = [](int n) {
    return "'[' || replace(printf('%.*c', " + std::to_string(n) + ", 'x'), 'x', '0,') || '0]'";
  };
  const std::string over = "Database error: Row fetch failed: request ran out of memory (64 MiB)";
  for (const std::string& fn : {std::string("json_valid"), std::string("json_array_length")}) {
    SCOPED_TRACE(fn);
    auto reply = reply_of(c.call(
        query_body("skarrow", "skarrow", "SELECT " + fn + "(" + array_of(5'000'000) + ") AS v"),
        kNoAnswer));
    EXPECT_EQ(reply.at("success"), false) << json::serialize(reply);
    EXPECT_EQ(json::value_to<std::string>(reply.at("error")), over);
    auto fits = reply_of(
        c.call(query_body("skarrow", "skarrow", "SELECT " + fn + "(" + array_of(1000) + ") AS v"),
               kNoAnswer));
    EXPECT_EQ(json::serialize(fits.at("rows")),
              fn == "json_valid" ? R"([{"v":1}])" : R"([{"v":1001}])");
  }
}

// Polls the captured log until a message starts with `prefix`.
bool logged(const platform::log::Capture& capture, std::string_view prefix) {
  auto deadline = Clock::now() + kNoAnswer;
  for (;;) {
    for (const auto& line : capture.lines()) {
      if (line.message.starts_with(prefix)) return true;
    }
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(milliseconds(10));
  }
}

// An answer over the cap is never sent, neither cut nor wrapped: the connection ends with the
// serialize error, and a statement that would go on making rows is stopped at the cap, not run
// to its deadline. A value too long to be answered cannot even be made.
TEST(BoundedWork, AnswersStopAtTheirCap) {
  constexpr std::size_t kCap = 64 * 1024;
  platform::log::Capture capture;
  LocalServer server(ServerLimits{.max_answer_bytes = kCap});
  // A one-row answer of exactly `size` bytes: the fixed parts, then `size - 82` zeros.
  auto answer_of = [](std::size_t size) {
    return query_body("lumaro", "lumaro", "SELECT substr(hex(zeroblob((?1 + 1) / 2)), 1, ?1) AS v",
                      {std::to_string(size - 82)});
  };
  Client c = server.connect();
  auto at_cap = c.call(answer_of(kCap), kNoAnswer);
  ASSERT_TRUE(at_cap.ok()) << at_cap.error().display();
  EXPECT_EQ(at_cap->size(), kCap) << at_cap->substr(0, 200);
  EXPECT_TRUE(at_cap->ends_with(R"(0000"}],"row_count":1,"error":null})"));

  auto too_long = reply_of(c.call(
      query_body("lumaro", "lumaro", "SELECT randomblob(" + std::to_string(kCap + 1) + ") AS b"),
      kNoAnswer));
  EXPECT_EQ(json::value_to<std::string>(too_long.at("error")),
            "Database error: Row fetch failed: string or blob too big");

  const std::string over_cap =
      "Connection error: Internal error: Serialize error: response "
      "exceeds the limit of 65536 bytes";
  auto one_over = c.call(answer_of(kCap + 1), kNoAnswer);
  ASSERT_FALSE(one_over.ok());
  EXPECT_EQ(one_over.error().kind, ClientErrorKind::Closed);
  EXPECT_TRUE(logged(capture, over_cap));

  Client endless = server.connect();
  auto start = Clock::now();
  auto rows = endless.call(
      query_body("lumaro", "lumaro",
                 "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT x FROM c"),
      kNoAnswer);
  ASSERT_FALSE(rows.ok());
  EXPECT_EQ(rows.error().kind, ClientErrorKind::Closed);
  EXPECT_LT(Clock::now() - start, kRequestDeadline / 2);

  Client after = server.connect();
  EXPECT_EQ(reply_of(after.call(health_body("lumaro"), kNoAnswer)).at("healthy"), true);
}

// A frame once begun must arrive whole within the frame time-out: a peer that stops part-way is
// cut off, with a DEBUG line in the log; a peer idle between frames, or slow but in time, is not.
TEST(BoundedWork, AFrameOnceBegunMustArriveInTime) {
  constexpr milliseconds kFrameTimeout{1500};
  platform::log::Capture capture;
  LocalServer server(ServerLimits{.frame_timeout = kFrameTimeout});
  const std::string health = framed(health_body());

  // Every peer starts at once, so the test waits for one time-out, not one per peer.
  Client idle = server.connect();
  struct Stall {
    const char* name;
    std::size_t sent;
  };
  const Stall stalls[] = {{"two bytes of the length", 2}, {"the length and part of the body", 9}};
  std::vector<Client> stalled;
  const auto start = Clock::now();
  for (const Stall& stall : stalls) {
    stalled.push_back(server.connect());
    ASSERT_TRUE(stalled.back().send_raw(std::string_view(health).substr(0, stall.sent)).ok());
  }
  for (std::size_t i = 0; i < stalled.size(); ++i) {
    SCOPED_TRACE(stalls[i].name);
    EXPECT_TRUE(stalled[i].closed_by_peer(kNoAnswer));
    EXPECT_GE(Clock::now() - start, kFrameTimeout);
  }
  const std::string cut_off = "Connection closed: frame not complete within 1500 ms";
  // One line each, written just after its connection closed.
  std::vector<platform::log::Capture::Line> lines;
  for (auto deadline = Clock::now() + kNoAnswer;
       lines.size() < std::size(stalls) && Clock::now() < deadline;) {
    std::this_thread::sleep_for(milliseconds(10));
    lines.clear();
    for (auto& line : capture.lines()) {
      if (line.message == cut_off) lines.push_back(std::move(line));
    }
  }
  ASSERT_EQ(lines.size(), std::size(stalls));
  for (const auto& line : lines) EXPECT_EQ(line.level, platform::log::Level::Debug);

  // Connected as long as those, without a byte sent: still served.
  EXPECT_EQ(reply_of(idle.call(health_body(), kNoAnswer)).at("healthy"), true);

  // A frame sent in parts, well within the time-out, is answered; so is the next one after a
  // pause longer than the time-out, since the time counts from a frame's first byte.
  Client slow = server.connect();
  std::size_t sent = 0;
  for (std::size_t cut : {std::size_t{2}, std::size_t{9}}) {
    ASSERT_TRUE(slow.send_raw(std::string_view(health).substr(sent, cut - sent)).ok());
    sent = cut;
    std::this_thread::sleep_for(milliseconds(150));
  }
  ASSERT_TRUE(slow.send_raw(std::string_view(health).substr(sent)).ok());
  EXPECT_EQ(reply_of(slow.read_frame(kNoAnswer)).at("healthy"), true);
  std::this_thread::sleep_for(kFrameTimeout + milliseconds(300));
  EXPECT_EQ(reply_of(slow.call(health_body(), kNoAnswer)).at("healthy"), true);
}

// A frame's time counts from its first byte read after the previous answer went out: a peer that
// sends the start of its next request together with one that runs to its deadline is not cut off
// for the server's own time, and the next frame is still timed.
TEST(BoundedWork, APipelinedFrameIsTimedFromThePreviousAnswer) {
  constexpr milliseconds kFrameTimeout{1500};
  LocalServer server(
      ServerLimits{.request_deadline = 2 * kFrameTimeout, .frame_timeout = kFrameTimeout});
  const std::string health = framed(health_body());
  Client client = server.connect();
  ASSERT_TRUE(client
                  .send_raw(framed(query_body("lumaro", "lumaro", std::string(kForever))) +
                            health.substr(0, 2))
                  .ok());
  auto stopped = reply_of(client.read_frame(kNoAnswer));
  EXPECT_EQ(stopped.at("success"), false) << json::serialize(stopped);
  ASSERT_TRUE(client.send_raw(std::string_view(health).substr(2)).ok());
  EXPECT_EQ(reply_of(client.read_frame(kNoAnswer)).at("healthy"), true);

  // The same start of a frame, left there after the answer, is still cut off in time.
  ASSERT_TRUE(client.send_raw(health.substr(0, 2)).ok());
  EXPECT_TRUE(client.closed_by_peer(kNoAnswer));
}

// A peer that asks for an answer and does not read it is cut off after the write time-out, and
// the answer is freed with its connection.
TEST(BoundedWork, PeerThatDoesNotReadIsCutOff) {
  platform::log::Capture capture;
  LocalServer server(ServerLimits{.write_timeout = milliseconds(300)});
  asio::io_context io;
  asio::ip::tcp::socket peer(io);
  peer.open(asio::ip::tcp::v4());
  // A small receive window, so that the answer cannot all sit in socket buffers.
  peer.set_option(asio::socket_base::receive_buffer_size(4096));
  auto colon = server.address().rfind(':');
  peer.connect({asio::ip::make_address("127.0.0.1"),
                static_cast<unsigned short>(std::stoi(server.address().substr(colon + 1)))});
  // About 8 MB of rows.
  std::string body =
      query_body("lumaro", "lumaro",
                 "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 8000) "
                 "SELECT x, hex(zeroblob(500)) AS pad FROM c");
  asio::write(peer, asio::buffer(framed(body)));

  EXPECT_TRUE(
      logged(capture, "Connection error: Transport error: Write error: Connection timed out"));
  // Whatever was already in flight can still be read; then the connection is over.
  boost::system::error_code ec;
  std::vector<char> sink(64 * 1024);
  std::size_t received = 0;
  while (!ec) received += peer.read_some(asio::buffer(sink), ec);
  EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
  EXPECT_LT(received, 8'000u * 1000);
}

// ---- Availability: what one request may hold up -------------------------------------------------

namespace availability {

// A statement of a few hundred steps of a tenth of a second or so each: the progress handler,
// called every thousand VM steps, never runs for it; only the deadline watch sees it run on. It
// would go on for tens of seconds, so it ends at its deadline.
constexpr std::string_view kLongSteps =
    "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM c WHERE i < 300) "
    "SELECT count(*) AS n FROM c WHERE length(hex(randomblob(20000000))) > 0";

// Far below the deadlines below (what a held-up request would wait), far above what a served
// request takes even on a loaded machine.
constexpr milliseconds kPrompt{1000};

// With a Read grant's costly statement running on the only lane, in one long step after another,
// another operator's point query on its own database and a new connection's health check are
// answered at once: the lane is handed to a standby, and the door has its own thread.
TEST(Availability, ALongStepHoldsUpNeitherItsLaneNorTheDoor) {
  constexpr milliseconds kDeadline{6000};
  LocalServer server(ServerLimits{.request_deadline = kDeadline}, 1);
  Client costly = server.connect();
  Client bystander = server.connect();
  const auto start = Clock::now();
  ASSERT_TRUE(
      costly.send_frame(query_body("velmora-central", "skarrow", std::string(kLongSteps))).ok());
  std::this_thread::sleep_for(milliseconds(300));  // time for it to be inside its steps
  for (int i = 0; i < 10; ++i) {
    auto asked = Clock::now();
    auto point = reply_of(bystander.call(
        query_body("lumaro", "lumaro", "SELECT ?1 AS v", {std::to_string(i)}), kNoAnswer));
    EXPECT_EQ(json::serialize(point.at("rows")), "[{\"v\":\"" + std::to_string(i) + "\"}]");
    EXPECT_LT(Clock::now() - asked, kPrompt);
    asked = Clock::now();
    Client fresh = server.connect();
    EXPECT_EQ(reply_of(fresh.call(health_body(), kNoAnswer)).at("healthy"), true);
    EXPECT_LT(Clock::now() - asked, kPrompt);
  }
  // All of that while the costly statement still ran.
  ASSERT_LT(Clock::now() - start, kDeadline);
  auto early = costly.read_frame(milliseconds(0));
  ASSERT_FALSE(early.ok()) << *early;
  auto reply = reply_of(costly.read_frame(kNoAnswer));
  EXPECT_EQ(json::value_to<std::string>(reply.at("error")),
            "Database error: Row fetch failed: request ran out of time (6000 ms)");
  // One step past the deadline on a loaded machine, far from the half-minute of them all.
  EXPECT_LT(Clock::now() - start, kDeadline + milliseconds(15000));
}

// A client that closes its connection while its statement runs takes the statement with it,
// between VM steps or inside one call of our own functions: the owner's next request on that
// database runs at once, long before the deadline, and nothing the statement wrote stays.
TEST(Availability, AClosedConnectionInterruptsItsStatement) {
  constexpr milliseconds kDeadline{30'000};
  LocalServer server(ServerLimits{.request_deadline = kDeadline}, 2);
  Client owner = server.connect();
  ASSERT_EQ(reply_of(owner.call(execute_body("skarrow", "skarrow", "CREATE TABLE t(v)"), kNoAnswer))
                .at("success"),
            true);
  const std::string cases[] = {
      query_body("velmora-central", "skarrow", std::string(kForever)),
      query_body("velmora-central", "skarrow", std::string(kLongSteps)),
      execute_body("skarrow", "skarrow", "INSERT INTO t " + std::string(kForever), {}, "gone"),
      // One call of our LIKE, which never reaches a VM step before it returns: some 20 s alone,
      // each position comparing all but the pattern's last byte.
      query_body("skarrow", "skarrow",
                 "SELECT printf('%.*c', 16000000, 'a') LIKE '%' || printf('%.*c', 998, 'a') || "
                 "'b' AS m"),
  };
  for (const auto& body : cases) {
    SCOPED_TRACE(body);
    {
      Client gone = server.connect();
      ASSERT_TRUE(gone.send_frame(body).ok());
      std::this_thread::sleep_for(milliseconds(300));  // time for it to be running
    }
    auto asked = Clock::now();
    auto rows = reply_of(
        owner.call(query_body("skarrow", "skarrow", "SELECT count(*) AS n FROM t"), kNoAnswer));
    EXPECT_EQ(json::serialize(rows.at("rows")), R"([{"n":0}])");
    EXPECT_LT(Clock::now() - asked, milliseconds(5000));
  }
}

// What a closed loop of peers on one database got back: per peer, answers read and the first odd
// one (neither a success nor an error text that is not "server busy").
struct LoopTally {
  std::size_t answers = 0;
  std::size_t busy = 0;
  std::string odd;
};

// One peer of the closed loop: sends its next request once the last answer is in, until `until`;
// one request in ten an audited INSERT, the rest point queries.
asio::awaitable<void> loop_peer(asio::ip::tcp::endpoint at, Clock::time_point until,
                                LoopTally* tally) {
  const std::string point =
      framed(query_body("skarrow", "skarrow", "SELECT v FROM t WHERE rowid = ?1", {"1"}));
  const std::string insert =
      framed(execute_body("skarrow", "skarrow", "INSERT INTO t(v) VALUES (?1)", {"w"}, "load"));
  try {
    asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
    co_await socket.async_connect(at, asio::use_awaitable);
    socket.set_option(asio::ip::tcp::no_delay(true));
    std::array<char, 4> header;
    std::string body;
    for (std::size_t i = 0; Clock::now() < until; ++i) {
      co_await asio::async_write(socket, asio::buffer(i % 10 == 9 ? insert : point),
                                 asio::use_awaitable);
      co_await asio::async_read(socket, asio::buffer(header), asio::use_awaitable);
      auto u = [&](int k) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(header[k]));
      };
      body.resize((u(0) << 24) | (u(1) << 16) | (u(2) << 8) | u(3));
      co_await asio::async_read(socket, asio::buffer(body), asio::use_awaitable);
      ++tally->answers;
      if (body.find("SERVER_BUSY") != std::string::npos) {
        ++tally->busy;
      } else if (tally->odd.empty() && body.find("\"success\":true") == std::string::npos) {
        tally->odd = body;
      }
    }
  } catch (const std::exception& e) {
    if (tally->odd.empty()) tally->odd = e.what();
  }
}

asio::ip::tcp::endpoint endpoint_of(const std::string& address) {
  auto colon = address.rfind(':');
  return {asio::ip::make_address(address.substr(0, colon)),
          static_cast<unsigned short>(std::stoi(address.substr(colon + 1)))};
}

// More connections on one database than the old per-database bound of 64 queued requests, each
// sending its next request as soon as its answer is in: every request waits its turn and is
// served, none is answered "server busy", and every connection gets its turns.
TEST(Availability, ManyConnectionsOnOneDatabaseAreAllServed) {
  TempDir dir;
  testing::ServerProcess server({.data_dir = dir.path() / "data", .working_dir = dir.path()});
  {
    auto setup = Client::connect(server.address());
    ASSERT_TRUE(setup.ok());
    auto made =
        reply_of(setup->call(execute_body("skarrow", "skarrow", "CREATE TABLE t(v)"), kNoAnswer));
    ASSERT_EQ(made.at("success"), true);
    ASSERT_EQ(reply_of(setup->call(execute_body("skarrow", "skarrow", "INSERT INTO t VALUES ('a')"),
                                   kNoAnswer))
                  .at("success"),
              true);
  }
  for (std::size_t connections : {100u, 300u}) {
    SCOPED_TRACE(connections);
    std::vector<LoopTally> tallies(connections);
    asio::io_context io;
    const auto until = Clock::now() + milliseconds(2500);
    for (LoopTally& tally : tallies) {
      asio::co_spawn(io, loop_peer(endpoint_of(server.address()), until, &tally), asio::detached);
    }
    std::thread helper([&io] { io.run(); });
    io.run();
    helper.join();
    std::size_t answers = 0;
    for (std::size_t i = 0; i < tallies.size(); ++i) {
      EXPECT_EQ(tallies[i].busy, 0u) << "peer " << i;
      EXPECT_EQ(tallies[i].odd, "") << "peer " << i;
      EXPECT_GT(tallies[i].answers, 0u) << "peer " << i << " was never served";
      answers += tallies[i].answers;
    }
    EXPECT_GT(answers, connections * 10);
  }
}

// The process's resident set (VmRSS) in bytes.
std::size_t rss(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// Waits until the process's resident set has stood still (within 4 MiB) for half a second, or
// `limit`: a server that has read all it will read.
void wait_until_settled(pid_t pid, milliseconds limit) {
  const auto until = Clock::now() + limit;
  std::size_t last = rss(pid);
  int still = 0;
  while (Clock::now() < until && still < 2) {
    std::this_thread::sleep_for(milliseconds(250));
    std::size_t now = rss(pid);
    still = (now > last ? now - last : last - now) < (std::size_t{4} << 20) ? still + 1 : 0;
    last = now;
  }
}

// A peer of the large-request test: sends one frame, then reads its one answer.
asio::awaitable<void> large_request_peer(asio::ip::tcp::endpoint at, const std::string* frame,
                                         std::string* answer) {
  try {
    asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
    co_await socket.async_connect(at, asio::use_awaitable);
    co_await asio::async_write(socket, asio::buffer(*frame), asio::use_awaitable);
    std::array<char, 4> header;
    co_await asio::async_read(socket, asio::buffer(header), asio::use_awaitable);
    auto u = [&](int k) {
      return static_cast<std::uint32_t>(static_cast<unsigned char>(header[k]));
    };
    answer->resize((u(0) << 24) | (u(1) << 16) | (u(2) << 8) | u(3));
    co_await asio::async_read(socket, asio::buffer(*answer), asio::use_awaitable);
  } catch (const std::exception& e) {
    *answer = std::string("failed: ") + e.what();
  }
}

// 300 requests of 2 MiB for the databases statements hold to their deadlines (the five the hub's
// operator reaches, so that they are served in parallel once the holds end): the server reads
// only what its room for waiting requests takes (256 MiB), the rest waiting in their peers' TCP,
// so it grows by far less than the 600 MiB they carry; meanwhile a new connection's health check
// and a point query on another database are answered at once. Every request is answered: those
// read are served once the holds end, those still waiting for room past the frame time limit
// (the holds last twice that) get the SERVER_BUSY answer for it, never a cut connection.
// (Requests of 10 MiB show the same at five times the bytes, minutes of copying on a loaded
// machine.)
TEST(Availability, LargeRequestsBehindHeldDatabasesWaitInTheirPeers) {
  TempDir dir;
  testing::ServerProcess server({.data_dir = dir.path() / "data", .working_dir = dir.path()});
  const auto at = endpoint_of(server.address());
  const std::vector<std::string> held = {"skarrow", "dunmere", "lumaro", "plenvo", "central"};
  // Two statements in turn on each: every database is held for two deadlines.
  std::vector<Client> holders;
  for (int turn = 0; turn < 2; ++turn) {
    for (const auto& db : held) {
      holders.push_back(*Client::connect(server.address()));
      ASSERT_TRUE(
          holders.back().send_frame(query_body("velmora-central", db, std::string(kForever))).ok());
    }
    std::this_thread::sleep_for(milliseconds(300));
  }
  const auto held_since = Clock::now();
  const std::size_t before = peak_rss(server.pid());

  const std::string param((std::size_t{2} << 20) - 200, 'x');
  std::vector<std::string> frames;
  for (const auto& db : held) {
    frames.push_back(framed(query_body("velmora-central", db, "SELECT length(?1) AS n", {param})));
    ASSERT_LE(frames.back().size() - 4, std::size_t{10} << 20);
  }
  constexpr std::size_t kPeers = 300;
  std::vector<std::string> answers(kPeers);
  asio::io_context io;
  for (std::size_t i = 0; i < kPeers; ++i) {
    asio::co_spawn(io, large_request_peer(at, &frames[i % frames.size()], &answers[i]),
                   asio::detached);
  }
  std::thread peers([&io] { io.run(); });

  // Reading and parsing what the room takes keeps the lanes busy a moment (seconds on a loaded
  // machine); once it is full the server reads nothing more.
  wait_until_settled(server.pid(), milliseconds(12'000));
  // Each try answered; most at once. A try may still meet the reading of the last requests or
  // the machine's other load; held up behind the held databases, none would be.
  std::vector<long long> took_ms;
  for (int i = 0; i < 10; ++i) {
    auto asked = Clock::now();
    Client fresh = *Client::connect(server.address());
    EXPECT_EQ(reply_of(fresh.call(health_body(), kNoAnswer)).at("healthy"), true);
    auto point =
        reply_of(fresh.call(query_body("quillfen", "quillfen", "SELECT 1 AS v"), kNoAnswer));
    EXPECT_EQ(point.at("row_count"), 1);
    took_ms.push_back(std::chrono::duration_cast<milliseconds>(Clock::now() - asked).count());
  }
  EXPECT_GE(std::count_if(took_ms.begin(), took_ms.end(),
                          [](long long ms) { return milliseconds(ms) < kPrompt; }),
            5)
      << ::testing::PrintToString(took_ms) << " ms";
  EXPECT_FALSE(holders.back().read_frame(milliseconds(0)).ok()) << "a hold ended before the checks";

  peers.join();
  EXPECT_GE(Clock::now() - held_since, milliseconds(15'000)) << "served before the holds ended";
  const std::string expected = R"("rows":[{"n":)" + std::to_string(param.size()) + "}]";
  const std::string busy =
      R"({"type":"Error","code":"SERVER_BUSY","message":")" + std::string(kNoRoomInTime) + R"("})";
  std::size_t served = 0;
  std::size_t refused = 0;
  for (std::size_t i = 0; i < kPeers; ++i) {
    if (answers[i].find(expected) != std::string::npos) {
      ++served;
    } else if (answers[i] == busy) {
      ++refused;
    } else {
      ADD_FAILURE() << "peer " << i << ": " << answers[i].substr(0, 200);
    }
  }
  std::cout << served << " served once the holds ended, " << refused << " refused busy\n";
  // What the room holds read (2 MiB and what reading them takes, some 4 MiB each), at least.
  EXPECT_GE(served, 50u);
  EXPECT_GT(refused, 0u) << "no wait for room reached its end";
  // Read whole, the requests alone would have grown it by 600 MiB.
  const std::size_t grown = peak_rss(server.pid()) - before;
  EXPECT_LT(grown, std::size_t{480} << 20) << (grown >> 20) << " MiB more at the peak";
  EXPECT_LT(peak_rss(server.pid()), std::size_t{2} << 30);
}

// Past the open-connection limit a new connection gets one Error answer and is closed, whether or
// not it has sent a request; once a connection leaves, a new one is served again.
TEST(Availability, ConnectionsPastTheLimitAreRefusedWithAnAnswer) {
  LocalServer server(ServerLimits{.max_connections = 3});
  std::vector<Client> open;
  for (int i = 0; i < 3; ++i) {
    open.push_back(server.connect());
    ASSERT_EQ(reply_of(open.back().call(health_body(), kNoAnswer)).at("healthy"), true);
  }
  const std::string refusal =
      R"({"type":"Error","code":"SERVER_BUSY","message":"server busy: too many connections"})";
  for (bool sends_first : {false, true}) {
    SCOPED_TRACE(sends_first);
    Client extra = server.connect();
    if (sends_first)
      ASSERT_TRUE(extra.send_frame(query_body("lumaro", "lumaro", "SELECT 1 AS v")).ok());
    auto answer = extra.read_frame(kNoAnswer);
    ASSERT_TRUE(answer.ok()) << answer.error().display();
    EXPECT_EQ(*answer, refusal);
    EXPECT_TRUE(extra.closed_by_peer());
  }
  EXPECT_EQ(server.state().open_connections(), 3u);

  open.pop_back();
  const auto until = Clock::now() + kNoAnswer;
  std::string last;
  while (Clock::now() < until) {
    Client again = server.connect();
    auto r = again.call(health_body(), kNoAnswer);
    last = r.ok() ? *r : r.error().display();
    if (last.find("\"healthy\":true") != std::string::npos) break;
    std::this_thread::sleep_for(milliseconds(20));
  }
  EXPECT_NE(last.find("\"healthy\":true"), std::string::npos) << last;
}

// Serves a fresh connection on `connect` with a health check, trying again while it is refused.
template <typename Connect>
std::optional<Client> served_again(Connect connect) {
  for (const auto until = Clock::now() + kNoAnswer; Clock::now() < until;) {
    Client again = connect();
    auto r = again.call(health_body(), kNoAnswer);
    if (r && r->find("\"healthy\":true") != std::string::npos) return again;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return std::nullopt;
}

// A companion port holds at most its share of the connections (its fair part of what the companion
// ports may hold together, at most a quarter of the limit or 16): past it a new connection there
// gets one refusal and one WARN line for the port, while the main port and another companion port
// are served; once one leaves, the port serves again. On a full port a connection idle past the
// idle limit makes way for a new one, oldest first; one that has sent part of a frame is not idle.
TEST(Availability, ACompanionPortHoldsItsShareOfTheConnections) {
  platform::log::Capture capture;
  constexpr milliseconds kIdleLimit{1500};
  LocalServer server(ServerLimits{.max_connections = 48, .idle_limit = kIdleLimit}, 4,
                     {"skarrow", "dunmere"});
  // A quarter of 48 is below the least share, 16, which is also each of the two companion ports'
  // fair part of the 32 they may hold together.
  constexpr std::size_t kShare = 16;
  std::vector<Client> held;
  for (std::size_t i = 0; i < kShare; ++i) {
    held.push_back(server.connect_companion(0));
    ASSERT_EQ(reply_of(held.back().call(health_body(), kNoAnswer)).at("healthy"), true);
  }
  const std::string refusal =
      R"({"type":"Error","code":"SERVER_BUSY","message":"server busy: too many connections on )"
      R"(this port"})";
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    Client extra = server.connect_companion(0);
    auto answer = extra.read_frame(kNoAnswer);
    ASSERT_TRUE(answer.ok()) << answer.error().display();
    EXPECT_EQ(*answer, refusal);
    EXPECT_TRUE(extra.closed_by_peer(kNoAnswer));
  }
  std::size_t warned = 0;
  for (const auto& line : capture.lines()) {
    if (line.message == "Connection refused: operator 'skarrow' holds its 16 connections") {
      EXPECT_EQ(line.level, platform::log::Level::Warn);
      ++warned;
    }
  }
  EXPECT_EQ(warned, 1u);
  Client other = server.connect_companion(1);
  EXPECT_EQ(reply_of(other.call(health_body(), kNoAnswer)).at("healthy"), true);
  Client main = server.connect();
  EXPECT_EQ(reply_of(main.call(health_body(), kNoAnswer)).at("healthy"), true);
  EXPECT_EQ(server.state().open_connections(), kShare + 2);

  held.erase(held.begin() + 5);
  auto again = served_again([&] { return server.connect_companion(0); });
  ASSERT_TRUE(again) << "not served again once a connection left";
  held.push_back(std::move(*again));

  // The oldest has part of a frame in, so the next oldest is the one closed.
  const std::string health = framed(health_body());
  ASSERT_TRUE(held[0].send_raw(health.substr(0, 6)).ok());
  std::this_thread::sleep_for(kIdleLimit + milliseconds(300));
  Client fresh = server.connect_companion(0);
  EXPECT_EQ(reply_of(fresh.call(health_body(), kNoAnswer)).at("healthy"), true);
  EXPECT_TRUE(held[1].closed_by_peer(kNoAnswer));
  ASSERT_TRUE(held[0].send_raw(std::string_view(health).substr(6)).ok());
  EXPECT_EQ(reply_of(held[0].read_frame(kNoAnswer)).at("healthy"), true);
  EXPECT_EQ(reply_of(held[2].call(health_body(), kNoAnswer)).at("healthy"), true);
  EXPECT_EQ(server.state().open_connections(), kShare + 2);
}

// A companion port's requests hold at most its share of the room for waiting requests: frames
// announcing large bodies that stall there fill its share, and the rest of that port's wait in
// their peers' TCP, while another port's large inserts are read and served at once, before any
// of the stalled frames is cut off.
TEST(Availability, ACompanionPortHoldsItsShareOfTheWaitingRoom) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  LocalServer server(ServerLimits{.frame_timeout = milliseconds(20'000),
                                  .max_waiting_bytes_total = 16 * kMiB,
                                  .max_waiting_bytes_per_port = 4 * kMiB},
                     4, {"skarrow", "dunmere"});
  // Each announces 1 MiB and sends a little of it: the server's room for all holds 16.
  const std::string part = framed(std::string(kMiB, 'x')).substr(0, 4096);
  std::vector<Client> stalled;
  for (int i = 0; i < 24; ++i) {
    stalled.push_back(server.connect_companion(0));
    ASSERT_TRUE(stalled.back().send_raw(part).ok());
  }
  for (const auto until = Clock::now() + kNoAnswer;
       server.state().port_waiting_bytes("skarrow")->waiting() == 0 && Clock::now() < until;) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  EXPECT_LE(server.state().port_waiting_bytes("skarrow")->used(), 4 * kMiB);

  Client inserter = server.connect_companion(1);
  ASSERT_EQ(
      reply_of(inserter.call(execute_body("dunmere", "dunmere", "CREATE TABLE t(v)"), kNoAnswer))
          .at("success"),
      true);
  const std::string insert = execute_body("dunmere", "dunmere", "INSERT INTO t VALUES (?1)",
                                          {std::string(200 << 10, 'v')});
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(reply_of(inserter.call(insert, kNoAnswer)).at("success"), true);
  }
  Client main = server.connect();
  EXPECT_EQ(reply_of(main.call(insert, kNoAnswer)).at("success"), true);
  for (std::size_t i = 0; i < stalled.size(); ++i) {
    EXPECT_FALSE(stalled[i].closed_by_peer(milliseconds(0))) << "stalled frame " << i << " cut";
  }
  // Gone, their connections end and the waiting ones after them: none is left holding its
  // socket in the room when the server goes.
  stalled.clear();
  const ByteRoom& port_room = *server.state().port_waiting_bytes("skarrow");
  for (const auto until = Clock::now() + kNoAnswer;
       (port_room.waiting() > 0 || port_room.used() > 0) && Clock::now() < until;) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  EXPECT_EQ(port_room.used(), 0u);
}

// A wait for room ends: with a companion port's room held by requests waiting for their held
// database, a further request there gets the SERVER_BUSY answer for it once the frame time limit
// has passed and its connection is closed, with one WARN line for the port however many end so;
// one whose peer leaves while it waits gives back its place among the connections at once. The
// other ports are served meanwhile, and the held requests once the hold ends.
TEST(Availability, AWaitForRoomEndsInTimeOrWithItsPeer) {
  platform::log::Capture capture;
  constexpr milliseconds kFrameTimeout{1'000};
  LocalServer server(ServerLimits{.request_deadline = milliseconds(8'000),
                                  .frame_timeout = kFrameTimeout,
                                  .max_waiting_bytes_total = std::size_t{16} << 20,
                                  .max_waiting_bytes_per_port = std::size_t{1} << 20},
                     4, {"skarrow", "dunmere"});
  for (auto [i, op] : {std::pair{0, "skarrow"}, std::pair{1, "dunmere"}}) {
    Client c = server.connect_companion(static_cast<std::size_t>(i));
    ASSERT_EQ(reply_of(c.call(execute_body(op, op, "CREATE TABLE t(v)"), kNoAnswer)).at("success"),
              true);
  }
  Client holder = server.connect_companion(0);
  ASSERT_TRUE(holder.send_frame(query_body("skarrow", "skarrow", std::string(kForever))).ok());
  std::this_thread::sleep_for(milliseconds(200));
  // Each holds some 300 KiB while it waits for the database, 600 KiB while it is read: two of
  // them leave no room in the port's 1 MiB for a third to be read.
  const std::string insert = execute_body("skarrow", "skarrow", "INSERT INTO t VALUES (?1)",
                                          {std::string(300 << 10, 'v')});
  std::vector<Client> held;
  for (int i = 0; i < 2; ++i) {
    held.push_back(server.connect_companion(0));
    ASSERT_TRUE(held.back().send_frame(insert).ok());
  }
  std::this_thread::sleep_for(milliseconds(300));

  const std::string busy =
      R"({"type":"Error","code":"SERVER_BUSY","message":")" + std::string(kNoRoomInTime) + R"("})";
  std::vector<Client> refused;
  for (int i = 0; i < 2; ++i) {
    refused.push_back(server.connect_companion(0));
    ASSERT_TRUE(refused.back().send_frame(insert).ok());
  }
  const auto asked = Clock::now();
  for (Client& c : refused) {
    auto answer = c.read_frame(kNoAnswer);
    ASSERT_TRUE(answer.ok()) << answer.error().display();
    EXPECT_EQ(*answer, busy);
    EXPECT_TRUE(c.closed_by_peer(kNoAnswer));
  }
  EXPECT_GE(Clock::now() - asked, kFrameTimeout - milliseconds(100));
  Client other = server.connect_companion(1);
  EXPECT_EQ(reply_of(other.call(execute_body("dunmere", "dunmere", "INSERT INTO t VALUES (?1)",
                                             {std::string(300 << 10, 'v')}),
                                kNoAnswer))
                .at("success"),
            true);

  // A peer that leaves while its request waits: its place is given back long before any limit.
  const std::size_t open_before = server.state().open_connections();
  {
    Client leaving = server.connect_companion(0);
    ASSERT_TRUE(leaving.send_frame(insert).ok());
    std::this_thread::sleep_for(milliseconds(200));
    EXPECT_EQ(server.state().open_connections(), open_before + 1);
  }
  const auto left = Clock::now();
  while (server.state().open_connections() > open_before && Clock::now() - left < kNoAnswer) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  EXPECT_EQ(server.state().open_connections(), open_before);
  EXPECT_LT(Clock::now() - left, milliseconds(500));

  std::size_t warned = 0;
  for (const auto& line : capture.lines()) {
    if (line.message ==
        "Connection closed: no room to read its request within 1000 ms on "
        "operator 'skarrow'") {
      EXPECT_EQ(line.level, platform::log::Level::Warn);
      ++warned;
    }
  }
  EXPECT_EQ(warned, 1u);

  holder = server.connect();  // the held statement goes with its connection
  for (Client& c : held) {
    EXPECT_EQ(reply_of(c.read_frame(kNoAnswer)).at("success"), true);
  }
}

// The bytes of answers the server holds are bounded: while a peer leaves a large answer unread,
// another large answer that would pass the bound is refused "server busy"; once the first is
// given up, it is served.
TEST(Availability, HeldAnswerBytesAreBounded) {
  LocalServer server(ServerLimits{.max_answer_bytes_held = std::size_t{8} << 20});
  const std::string six_mb = query_body("lumaro", "lumaro", "SELECT hex(zeroblob(3000000)) AS v");
  asio::io_context io;
  auto unread = std::make_unique<asio::ip::tcp::socket>(io);
  unread->open(asio::ip::tcp::v4());
  unread->set_option(asio::socket_base::receive_buffer_size(4096));
  auto colon = server.address().rfind(':');
  unread->connect({asio::ip::make_address("127.0.0.1"),
                   static_cast<unsigned short>(std::stoi(server.address().substr(colon + 1)))});
  asio::write(*unread, asio::buffer(framed(six_mb)));
  // Made, and stuck in its write: all but its first megabyte are charged.
  const auto made_by = Clock::now() + kNoAnswer;
  while (server.state().answer_bytes().used() < (std::size_t{5} << 20) && Clock::now() < made_by) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  ASSERT_GE(server.state().answer_bytes().used(), std::size_t{5} << 20);

  Client other = server.connect();
  auto refused = reply_of(other.call(six_mb, kNoAnswer));
  EXPECT_EQ(json::serialize(refused),
            R"({"type":"Error","code":"SERVER_BUSY","message":"server busy: too many answers )"
            R"(waiting to be read"})");
  EXPECT_EQ(reply_of(other.call(query_body("lumaro", "lumaro", "SELECT 1 AS v"), kNoAnswer))
                .at("row_count"),
            1);

  unread.reset();  // closed with its answer unread: the server's write fails, the answer goes
  const auto until = Clock::now() + kNoAnswer;
  json::object served;
  do {
    served = reply_of(other.call(six_mb, kNoAnswer));
    if (served.contains("rows")) break;
    std::this_thread::sleep_for(milliseconds(20));
  } while (Clock::now() < until);
  ASSERT_TRUE(served.contains("rows")) << json::serialize(served);
  EXPECT_EQ(served.at("row_count"), 1);
}

}  // namespace availability

}  // namespace
}  // namespace amberlode
