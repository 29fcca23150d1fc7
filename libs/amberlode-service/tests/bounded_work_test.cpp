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
#include <boost/asio/write.hpp>
#include <boost/json.hpp>

#include <algorithm>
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
using testing::TempDir;

// A Server with the given limits, served by a runtime of `lanes` unpinned lanes (four: a runaway
// statement blocks one) until the object goes.
class LocalServer {
 public:
  explicit LocalServer(ServerLimits limits, std::size_t lanes = 4)
      : runtime_(std::vector<std::optional<int>>(lanes)) {
    auto server = Server::create(dir_.path() / "data", limits);
    if (!server) throw std::runtime_error(server.error().display());
    server_ = *server;
    asio::ip::tcp::acceptor acceptor(runtime_.door(), {asio::ip::make_address("127.0.0.1"), 0});
    address_ = "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
    asio::co_spawn(
        runtime_.door(),
        Server::serve(std::move(server).value(), std::move(acceptor), LaneChoice::of(runtime_)),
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
  std::filesystem::path data_dir() const { return dir_.path() / "data"; }
  const Server& state() const { return *server_; }

 private:
  TempDir dir_;
  std::shared_ptr<Server> server_;
  Runtime runtime_;
  std::string address_;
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
// second on a quiet machine and seconds on a loaded one, hence the margin.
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
    EXPECT_LT(took, kDeadline + milliseconds(9000));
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
  // Each input position compares all but the pattern's last byte before failing.
  const std::string slow_like = "'%' || printf('%.*c', 998, 'a') || 'b'";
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
      {"SELECT " + mb1 + " LIKE " + slow_like + " AS m", "", timed_out},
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

// Bytes as a peer sends them for `body`: its 4-byte big-endian length, then the body.
std::string framed(std::string_view body) {
  auto n = static_cast<std::uint32_t>(body.size());
  std::string frame{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                    static_cast<char>(n >> 8), static_cast<char>(n)};
  return frame.append(body);
}

// A frame once begun must arrive whole within the frame time-out: a peer that stops part-way is
// cut off, with a line in the log; a peer idle between frames, or slow but in time, is not.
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
  const std::string cut_off =
      "Connection error: Transport error: Read error: frame not complete within 1500 ms";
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
  for (const auto& line : lines) EXPECT_EQ(line.level, platform::log::Level::Warn);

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

// Reads the one answer each client has been sent within `wait`, up to `count` answers in all;
// the clients left without one stay in `silent`. Each answer's text is kept.
struct Answers {
  std::vector<json::object> replies;
  std::vector<std::size_t> silent;
};
Answers collect(std::vector<Client>& clients, std::size_t count, milliseconds wait) {
  Answers out;
  std::vector<bool> answered(clients.size(), false);
  const auto until = Clock::now() + wait;
  while (out.replies.size() < count && Clock::now() < until) {
    for (std::size_t i = 0; i < clients.size(); ++i) {
      if (answered[i]) continue;
      auto r = clients[i].read_frame(milliseconds(0));
      if (!r.ok()) continue;
      answered[i] = true;
      out.replies.push_back(json::parse(*r).as_object());
    }
    std::this_thread::sleep_for(milliseconds(5));
  }
  // A moment more: an answer beyond `count` would show here.
  std::this_thread::sleep_for(milliseconds(100));
  for (std::size_t i = 0; i < clients.size(); ++i) {
    if (answered[i]) continue;
    if (auto r = clients[i].read_frame(milliseconds(0)); r.ok()) {
      out.replies.push_back(json::parse(*r).as_object());
    } else {
      out.silent.push_back(i);
    }
  }
  return out;
}

std::string busy_for(std::string_view db) {
  return R"({"type":"Error","code":"SERVER_BUSY","message":"server busy: too many requests )"
         R"(waiting for database ')" +
         std::string(db) + "'\"}";
}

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
  EXPECT_LT(Clock::now() - start, kDeadline + milliseconds(5000));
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

// Requests waiting for a held database are bounded: 64 per database, 256 in all. Past either, a
// request is answered "server busy" at once, while the holders still run, and nothing of it runs.
TEST(Availability, RequestsWaitingForHeldDatabasesAreBounded) {
  constexpr milliseconds kDeadline{8000};
  LocalServer server(ServerLimits{.request_deadline = kDeadline}, 4);
  const auto start = Clock::now();
  // Every database the hub's operator reaches is held by a statement that runs to its deadline.
  const std::vector<std::string> held = {"skarrow", "dunmere", "lumaro", "plenvo", "central"};
  std::vector<Client> holders;
  for (const auto& db : held) {
    holders.push_back(server.connect());
    ASSERT_TRUE(
        holders.back().send_frame(query_body("velmora-central", db, std::string(kForever))).ok());
  }
  std::this_thread::sleep_for(milliseconds(300));
  auto wave = [&](const std::vector<std::pair<std::string, int>>& counts) {
    std::vector<Client> clients;
    for (const auto& [db, n] : counts) {
      for (int i = 0; i < n; ++i) {
        clients.push_back(server.connect());
        EXPECT_TRUE(
            clients.back().send_frame(query_body("velmora-central", db, "SELECT 1 AS v")).ok());
      }
    }
    return clients;
  };

  // 100 for one database: 64 wait, 36 are refused.
  auto first = wave({{"skarrow", 100}});
  auto one = collect(first, 36, kPrompt * 4);
  EXPECT_EQ(one.silent.size(), 64u);
  ASSERT_EQ(one.replies.size(), 36u);
  for (const auto& r : one.replies) EXPECT_EQ(json::serialize(r), busy_for("skarrow"));

  // With those still waiting, 64 more for each of three databases and 10 for a fourth: each
  // queue within its own bound, but the 256 in all are reached; 10 are refused, whichever.
  auto second = wave({{"dunmere", 64}, {"lumaro", 64}, {"plenvo", 64}, {"central", 10}});
  auto all = collect(second, 10, kPrompt * 4);
  EXPECT_EQ(all.silent.size(), 192u);
  ASSERT_EQ(all.replies.size(), 10u);
  for (const auto& r : all.replies) {
    EXPECT_EQ(r.at("code"), "SERVER_BUSY");
    EXPECT_TRUE(json::value_to<std::string>(r.at("message"))
                    .starts_with("server busy: too many requests waiting for database '"));
  }
  // Refused while every holder still ran.
  EXPECT_LT(Clock::now() - start, kDeadline);
  for (Client& h : holders) {
    auto early = h.read_frame(milliseconds(0));
    EXPECT_FALSE(early.ok());
  }
  // Once the holders end, every request that waited is served.
  for (auto* clients : {&first, &second}) {
    for (std::size_t i = 0; i < clients->size(); ++i) {
      auto& silent = clients == &first ? one.silent : all.silent;
      if (std::find(silent.begin(), silent.end(), i) == silent.end()) continue;
      auto r = reply_of((*clients)[i].read_frame(kNoAnswer));
      EXPECT_EQ(json::serialize(r.at("rows")), R"([{"v":1}])");
    }
  }
}

// The server's peak resident set (VmHWM) in bytes.
std::size_t peak_rss(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// 500 requests of half a megabyte each behind a held database: at most 64 wait, holding their
// parsed form alone, and the rest are refused at once. Kept with their frames, all of them would
// have grown the server by half a gigabyte.
TEST(Availability, WaitingRequestsDoNotGrowTheServer) {
  TempDir dir;
  testing::ServerProcess server({.data_dir = dir.path() / "data", .working_dir = dir.path()});
  auto connect = [&] {
    auto c = Client::connect(server.address());
    if (!c) throw std::runtime_error(c.error().display());
    return std::move(c).value();
  };
  // Three statements that run to the service's deadline, one after the other: the database is
  // held for three deadlines, however slowly the requests below arrive. Two of them wait, until
  // each in turn runs and leaves the queue.
  std::vector<Client> holders;
  for (int i = 0; i < 3; ++i) {
    holders.push_back(connect());
    ASSERT_TRUE(
        holders.back().send_frame(query_body("skarrow", "skarrow", std::string(kForever))).ok());
    std::this_thread::sleep_for(milliseconds(i == 0 ? 300 : 50));
  }
  const std::size_t before = peak_rss(server.pid());
  const std::string big =
      query_body("skarrow", "skarrow", "SELECT length(?1) AS n", {std::string(512 << 10, 'x')});
  std::vector<Client> clients;
  for (int i = 0; i < 500; ++i) {
    clients.push_back(connect());
    ASSERT_TRUE(clients.back().send_frame(big).ok());
  }
  auto answers = collect(clients, 436, milliseconds(20'000));
  // 62 places were left beside the two waiting holders; each holder that has started since made
  // room for one more.
  EXPECT_GE(answers.silent.size(), 62u);
  EXPECT_LE(answers.silent.size(), 64u);
  EXPECT_EQ(answers.replies.size() + answers.silent.size(), 500u);
  for (const auto& r : answers.replies) EXPECT_EQ(json::serialize(r), busy_for("skarrow"));
  EXPECT_FALSE(holders.back().read_frame(milliseconds(0)).ok())
      << "the database was let go before the requests were refused";
  const std::size_t grown = peak_rss(server.pid()) - before;
  EXPECT_LT(grown, std::size_t{128} << 20) << (grown >> 20) << " MiB more at the peak";
  EXPECT_LT(peak_rss(server.pid()), std::size_t{2} << 30);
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
