// One companion operator's port flooded as a hostile service would flood it, against the real
// server process with its real limits: thousands of connections idle or stalled part-way through
// a frame, frames announcing the largest body sent again whenever they are cut, requests whose
// read form is many times their bytes. The other ports must be served meanwhile. These load the
// machine: they run on their own, one at a time (see CMakeLists.txt).
#include "server_process.h"

#include <amberlode/backlog.h>
#include <amberlode/frame.h>
#include <amberlode_client/client.h>

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace amberlode {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace amberlode::client;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using testing::framed;
using testing::peak_rss;
using testing::ServerProcess;
using testing::TempDir;

// Long enough for anything a test asks of a working server on a loaded machine; reached only
// when the server fails to answer.
constexpr milliseconds kNoAnswer{30'000};

// The rows of the built-in table, above the main port.
constexpr unsigned kSkarrowRow = 1;
constexpr unsigned kDunmereRow = 2;
constexpr unsigned kLumaroRow = 3;
// Every companion operator's row with its operator (the hub's own row has no port of its own).
struct CompanionRow {
  unsigned row;
  const char* op;
  const char* database;  // its own
};
constexpr std::array<CompanionRow, 6> kCompanionRows = {
    {{1, "skarrow", "skarrow"},
     {2, "dunmere", "dunmere"},
     {3, "lumaro", "lumaro"},
     {4, "plenvo", "plenvo"},
     {6, "steward-of-the-hall", "steward_of_the_hall"},
     {7, "quillfen", "quillfen"}}};

// A connection of the flood and the server itself need more descriptors than a shell's default
// gives; the server process inherits the raised limit.
bool raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  limit.rlim_cur = limit.rlim_max;
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur >= 4096;
}

std::optional<Client> connect(const std::string& address) {
  auto c = Client::connect(address);
  if (!c) {
    ADD_FAILURE() << address << ": " << c.error().display();
    return std::nullopt;
  }
  return std::move(c).value();
}

// Fresh connections to `address`, each asking a health check and a point query: how many were
// answered in full, and the time each try took.
struct Tries {
  int answered = 0;
  std::vector<double> ms;
  std::string last_failure;
};
Tries try_served(const std::string& address, const std::string& op, const std::string& database,
                 int tries) {
  Tries out;
  for (int i = 0; i < tries; ++i) {
    const auto asked = Clock::now();
    auto c = Client::connect(address);
    if (!c) {
      out.last_failure = c.error().display();
      continue;
    }
    auto health = c->call(health_body(), kNoAnswer);
    auto query = c->call(query_body(op, database, "SELECT 1 AS v"), kNoAnswer);
    if (health && query && health->find("\"healthy\":true") != std::string::npos &&
        query->find("\"row_count\":1") != std::string::npos) {
      ++out.answered;
      out.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - asked).count());
    } else {
      out.last_failure = !health  ? health.error().display()
                         : !query ? query.error().display()
                                  : *health + " " + *query;
    }
  }
  return out;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// Sorts the flood's connections into those the server refused (their one answer, the port's
// refusal) and those it kept, once as many as `refused` have their refusal: nullopt when a
// connection got any other answer or the count is not reached in time.
std::optional<std::vector<Client*>> kept_after_refusals(std::vector<Client>& flood,
                                                        std::size_t refused, std::string& seen) {
  const std::string refusal =
      R"({"type":"Error","code":"SERVER_BUSY","message":"server busy: too many connections on )"
      R"(this port"})";
  std::vector<bool> done(flood.size(), false);
  std::size_t count = 0;
  for (const auto until = Clock::now() + kNoAnswer; count < refused && Clock::now() < until;) {
    for (std::size_t i = 0; i < flood.size(); ++i) {
      if (done[i]) continue;
      auto answer = flood[i].read_frame(milliseconds(0));
      if (!answer) continue;
      if (*answer != refusal) {
        seen = *answer;
        return std::nullopt;
      }
      done[i] = true;
      ++count;
    }
    std::this_thread::sleep_for(milliseconds(50));
  }
  if (count != refused) {
    seen = std::to_string(count) + " refused";
    return std::nullopt;
  }
  std::vector<Client*> kept;
  for (std::size_t i = 0; i < flood.size(); ++i) {
    if (!done[i]) kept.push_back(&flood[i]);
  }
  return kept;
}

struct FloodCase {
  const char* name;
  std::size_t connections;
  bool stall;  // each sends the first bytes of a frame and no more
};

void PrintTo(const FloodCase& c, std::ostream* os) { *os << c.name; }

class FloodedPort : public ::testing::TestWithParam<FloodCase> {};

// One operator's port flooded with connections keeps its share of them (its fair part of the 750
// the six companion ports may hold together); the
// rest are refused with the port's own answer, and the main port and another companion port are
// served meanwhile, none refused. Connections stalled part-way through a frame are closed by the
// server after the frame time-out; the port then serves again.
TEST_P(FloodedPort, TheOtherPortsAreServed) {
  const FloodCase& c = GetParam();
  ASSERT_TRUE(raise_descriptor_limit());
  TempDir dir;
  ServerProcess server({.data_dir = dir.path() / "data",
                        .listen_addr = testing::free_loopback_block(),
                        .working_dir = dir.path()});
  const std::string flooded = testing::at_offset(server.address(), kSkarrowRow);
  const std::string other = testing::at_offset(server.address(), kDunmereRow);
  const std::string stalled_start = framed(health_body()).substr(0, 2);

  std::vector<Client> flood;
  flood.reserve(c.connections);
  const auto flood_began = Clock::now();
  for (std::size_t i = 0; i < c.connections; ++i) {
    auto conn = connect(flooded);
    ASSERT_TRUE(conn) << "connection " << i;
    if (c.stall) ASSERT_TRUE(conn->send_raw(stalled_start).ok()) << "connection " << i;
    flood.push_back(std::move(*conn));
  }
  constexpr std::size_t kShare = 750 / kCompanionRows.size();
  std::string seen;
  auto kept = kept_after_refusals(flood, c.connections - kShare, seen);
  ASSERT_TRUE(kept) << seen;
  ASSERT_EQ(kept->size(), kShare);

  struct Served {
    std::string address, op, database;
  };
  for (const Served& s : {Served{server.address(), "velmora-central", "central"},
                          Served{other, "dunmere", "dunmere"}}) {
    SCOPED_TRACE(s.address);
    Tries tries = try_served(s.address, s.op, s.database, 20);
    EXPECT_EQ(tries.answered, 20) << tries.last_failure;
    std::cout << c.name << ": " << s.address << " served in p50 " << percentile(tries.ms, 0.5)
              << " ms, p99 " << percentile(tries.ms, 0.99) << " ms\n";
  }

  if (c.stall) {
    for (Client* kept_one : *kept) EXPECT_TRUE(kept_one->closed_by_peer(kNoAnswer));
    // Not before the frame time-out: the server's clock starts at a frame's first byte.
    EXPECT_GE(Clock::now() - flood_began, milliseconds(10'000));
  } else {
    // Idle, below the idle limit's use: still open.
    for (Client* kept_one : *kept) EXPECT_FALSE(kept_one->closed_by_peer(milliseconds(0)));
    flood.clear();
  }
  Tries again = try_served(flooded, "skarrow", "skarrow", 1);
  EXPECT_EQ(again.answered, 1) << again.last_failure;
}

INSTANTIATE_TEST_SUITE_P(Flood, FloodedPort,
                         ::testing::Values(FloodCase{"1500 idle connections", 1500, false},
                                           FloodCase{"1000 connections stalled mid-frame", 1000,
                                                     true}),
                         [](const auto& info) { return info.param.stall ? "Stalled" : "Idle"; });

// Frames announcing the largest body (25 of 10 MiB and one of 6 MiB), each sent in part and
// announced again whenever the server cuts it, hold at most their port's share of the room for
// waiting requests: another port's 200 KiB inserts are read and answered before the first of
// those frames is even cut.
TEST(FloodedRoom, AnotherPortsLargeInsertsAreServed) {
  ASSERT_TRUE(raise_descriptor_limit());
  TempDir dir;
  ServerProcess server({.data_dir = dir.path() / "data",
                        .listen_addr = testing::free_loopback_block(),
                        .working_dir = dir.path()});
  const std::string flooded = testing::at_offset(server.address(), kSkarrowRow);
  const std::string other = testing::at_offset(server.address(), kDunmereRow);
  auto inserter = connect(other);
  ASSERT_TRUE(inserter);
  ASSERT_NE(inserter->call(execute_body("dunmere", "dunmere", "CREATE TABLE t(v)"), kNoAnswer)
                ->find("\"success\":true"),
            std::string::npos);

  std::vector<std::string> starts;
  for (int i = 0; i < 26; ++i) {
    const std::size_t announced = i < 25 ? std::size_t{10} << 20 : std::size_t{6} << 20;
    std::string start{static_cast<char>(announced >> 24), static_cast<char>(announced >> 16),
                      static_cast<char>(announced >> 8), static_cast<char>(announced)};
    starts.push_back(start.append(64 << 10, 'x'));
  }
  std::atomic<bool> stop{false};
  std::atomic<int> cuts{0};
  std::thread flood([&] {
    std::vector<std::optional<Client>> senders(starts.size());
    while (!stop.load()) {
      for (std::size_t i = 0; i < senders.size(); ++i) {
        if (senders[i] && !senders[i]->closed_by_peer(milliseconds(0))) continue;
        if (senders[i]) ++cuts;
        senders[i].reset();
        auto c = Client::connect(flooded);
        if (c && c->send_raw(starts[i])) senders[i] = std::move(c).value();
      }
      std::this_thread::sleep_for(milliseconds(20));
    }
  });
  // The flood's frames are in before the first insert.
  std::this_thread::sleep_for(milliseconds(500));

  const std::string insert = execute_body("dunmere", "dunmere", "INSERT INTO t VALUES (?1)",
                                          {std::string(200 << 10, 'v')});
  std::vector<double> ms;
  int cuts_before_last = -1;
  for (int i = 0; i < 25; ++i) {
    const auto asked = Clock::now();
    auto r = inserter->call(insert, kNoAnswer);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_NE(r->find("\"success\":true"), std::string::npos) << *r;
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - asked).count());
    cuts_before_last = cuts.load();
  }
  stop = true;
  flood.join();
  std::cout << "200 KiB inserts beside the flood: p50 " << percentile(ms, 0.5) << " ms, p99 "
            << percentile(ms, 0.99) << " ms\n";
  EXPECT_EQ(cuts_before_last, 0) << "the inserts waited for the flood's frames to be cut";
}

// Requests of 1,100,000 empty texts (3.3 MB each, 35 MB read, some 127 MB while read) waiting
// behind a held database are charged what reading them takes: six of them grow the server by
// about the room for waiting requests, not by the 760 MB they would hold read all at once. Each
// is answered once the hold ends. One of 3,166,633 (9.5 MB), whose reading alone would take more
// than the whole room, is refused at once, while the database is still held.
TEST(FloodedRoom, RequestsOfManyEmptyTextsWaitWithinTheRoom) {
  TempDir dir;
  ServerProcess server({.data_dir = dir.path() / "data", .working_dir = dir.path()});
  auto holder = connect(server.address());
  ASSERT_TRUE(holder);
  ASSERT_TRUE(holder
                  ->send_frame(query_body("velmora-central", "central",
                                          "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 "
                                          "FROM c) SELECT count(*) FROM c"))
                  .ok());
  std::this_thread::sleep_for(milliseconds(300));
  const std::size_t before = peak_rss(server.pid());

  auto too_large = connect(server.address());
  ASSERT_TRUE(too_large);
  const std::string largest = query_body("velmora-central", "central", "SELECT 1 AS v",
                                         std::vector<std::string>(3'166'633));
  ASSERT_GE(largest.size(), std::size_t{9'400'000});
  auto refused = too_large->call(largest, kNoAnswer);
  ASSERT_TRUE(refused) << refused.error().display();
  EXPECT_NE(refused->find(R"("code":"REQUEST_TOO_LARGE")"), std::string::npos) << *refused;

  const std::string body = query_body("velmora-central", "central", "SELECT 1 AS v",
                                      std::vector<std::string>(1'100'000));
  std::vector<Client> waiting;
  for (int i = 0; i < 6; ++i) {
    auto c = connect(server.address());
    ASSERT_TRUE(c);
    auto sent = c->send_frame(body);
    ASSERT_TRUE(sent.ok()) << sent.error().display();
    waiting.push_back(std::move(*c));
  }
  std::this_thread::sleep_for(milliseconds(1'000));
  EXPECT_FALSE(holder->read_frame(milliseconds(0)).ok()) << "the hold ended early";
  holder.reset();  // its statement goes with it
  for (auto& c : waiting) {
    auto answer = c.read_frame(kNoAnswer);
    ASSERT_TRUE(answer) << answer.error().display();
    EXPECT_NE(answer->find(R"("type":"QueryResult")"), std::string::npos) << answer->substr(0, 200);
  }
  const std::size_t grown = peak_rss(server.pid()) - before;
  std::cout << "six waiting requests of empty texts: peak grew " << (grown >> 20) << " MiB\n";
  // The room (256 MiB) and the bytes of the requests kept waiting beside it, with room for the
  // reader's working lists; read all at once they would be some 760 MB.
  EXPECT_LT(grown, std::size_t{480} << 20) << (grown >> 20) << " MiB more at the peak";
}

// Requests of up to 64 KiB are always read, whatever reading them takes: while 30 connections
// hold the main port's whole room mid-frame (each announcing a thirtieth of it and sending part of
// it), a 60 KB insert of one text and a 60 KB query of 20,000 empty texts on a fresh connection are
// answered at once, long before the stalled frames are cut.
TEST(FloodedRoom, SmallRequestsAreReadBesideAFullRoom) {
  ASSERT_TRUE(raise_descriptor_limit());
  TempDir dir;
  ServerProcess server({.data_dir = dir.path() / "data", .working_dir = dir.path()});
  auto c = connect(server.address());
  ASSERT_TRUE(c);
  auto made = c->call(execute_body("velmora-central", "central", "CREATE TABLE t(v)"), kNoAnswer);
  ASSERT_TRUE(made && made->find("\"success\":true") != std::string::npos);

  // Thirty of these fill the room for waiting requests (256 MiB) but for a few bytes.
  constexpr std::size_t kAnnounced = (std::size_t{256} << 20) / 30;
  std::string start = framed(std::string(kAnnounced, 'x')).substr(0, 4 + (64 << 10));
  std::vector<Client> stalled;
  for (int i = 0; i < 30; ++i) {
    auto s = connect(server.address());
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->send_raw(start).ok());
    stalled.push_back(std::move(*s));
  }
  std::this_thread::sleep_for(milliseconds(500));
  const auto stalled_since = Clock::now();

  struct Small {
    const char* name;
    std::string body;
    const char* answered;
  };
  const Small smalls[] = {
      {"one text of 60 KB",
       execute_body("velmora-central", "central", "INSERT INTO t VALUES (?1)",
                    {std::string(60'000, 'v')}),
       "\"success\":true"},
      {"20,000 empty texts",
       query_body("velmora-central", "central", "SELECT 1 AS v", std::vector<std::string>(20'000)),
       "\"type\":\"QueryResult\""},
  };
  for (const Small& small : smalls) {
    SCOPED_TRACE(small.name);
    ASSERT_LE(small.body.size(), std::size_t{64} << 10);
    const auto asked = Clock::now();
    auto fresh = connect(server.address());
    ASSERT_TRUE(fresh);
    auto r = fresh->call(small.body, kNoAnswer);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_NE(r->find(small.answered), std::string::npos) << r->substr(0, 200);
    EXPECT_LT(Clock::now() - asked, milliseconds(2'000));
  }
  // The room was held all along.
  EXPECT_LT(Clock::now() - stalled_since, milliseconds(8'000));
  for (std::size_t i = 0; i < 10; ++i) {
    EXPECT_FALSE(stalled[i].closed_by_peer(milliseconds(0))) << "stalled frame " << i << " cut";
  }
}

// ---- Rooms that are never waited on for ever --------------------------------------------------

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

asio::ip::tcp::endpoint endpoint_of(const std::string& address) {
  const auto colon = address.rfind(':');
  return {asio::ip::make_address(address.substr(0, colon)),
          static_cast<unsigned short>(std::stoi(address.substr(colon + 1)))};
}

// A peer of a flood: sends `frame` on a fresh connection and holds it until the server ends it.
// Each step has a bounded time, so a server that stops reading never holds the test up.
asio::awaitable<void> flooding_peer(asio::ip::tcp::endpoint at, const std::string* frame,
                                    std::atomic<int>* sent) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  asio::ip::tcp::socket socket(ex);
  auto [connect_ec] = co_await socket.async_connect(at, kNoThrow);
  if (connect_ec) co_return;
  timer.expires_after(milliseconds(5'000));
  auto wrote = co_await (asio::async_write(socket, asio::buffer(*frame), kNoThrow) ||
                         timer.async_wait(kNoThrow));
  if (wrote.index() == 0 && !std::get<0>(std::get<0>(wrote))) ++*sent;
  // Whatever the server says is dropped; it ends the connection.
  std::array<char, 4096> sink;
  timer.expires_after(milliseconds(5'000));
  for (bool open = true; open;) {
    auto read = co_await (socket.async_read_some(asio::buffer(sink), kNoThrow) ||
                          timer.async_wait(kNoThrow));
    open = read.index() == 0 && !std::get<0>(std::get<0>(read));
  }
}

// 200 KiB inserts on one connection: the time each took, and the first that was not answered
// with a success (a server that does not answer within `wait` fails it).
struct Inserts {
  std::vector<double> ms;
  std::string failure;
};
void time_inserts(Client& c, const std::string& body, int count, milliseconds wait, Inserts& out) {
  for (int i = 0; i < count && out.failure.empty(); ++i) {
    const auto asked = Clock::now();
    auto r = c.call(body, wait);
    if (!r) {
      out.failure = r.error().display();
    } else if (r->find("\"success\":true") == std::string::npos) {
      out.failure = r->substr(0, 200);
    } else {
      out.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - asked).count());
    }
  }
}

std::string comma_frame() {
  // A request's head, then commas to a 10 MiB body: by the count of its commas, reading it would
  // take about 1 GB.
  const std::string head = R"({"type":"Query","operator_id":"skarrow","params":[)";
  std::string body = head;
  body.resize(kMaxRequestBytes - 2, ',');
  body += "]}";
  return framed(body);
}

struct CommaCase {
  const char* name;
  std::vector<unsigned> rows;  // the flooding ports
  std::size_t frames;          // sent at once, spread over those ports
};

void PrintTo(const CommaCase& c, std::ostream* os) { *os << c.name; }

class CommaFrames : public ::testing::TestWithParam<CommaCase> {};

// Frames of 10 MiB of commas on a companion port claim nothing for their commas: they are read,
// refused as no JSON, and their connections end. Sent round after round, once they are in they
// hold up neither another companion port's 200 KiB inserts nor the main port's: none cut, their
// p99 within twice the p99 of the same inserts alone in the rounds between (plus 10 ms for a
// loaded machine's scheduling; see below). Once they stop, an insert on the flooding port itself is
// answered within 1 s.
TEST_P(CommaFrames, OtherRequestsAreAnsweredAsIfUnloaded) {
  const CommaCase& c = GetParam();
  ASSERT_TRUE(raise_descriptor_limit());
  TempDir dir;
  ServerProcess server({.data_dir = dir.path() / "data",
                        .listen_addr = testing::free_loopback_block(),
                        .working_dir = dir.path()});
  auto other = connect(testing::at_offset(server.address(), kDunmereRow));
  auto main = connect(server.address());
  auto flooded = connect(testing::at_offset(server.address(), c.rows.front()));
  ASSERT_TRUE(other && main && flooded);
  const std::string flooded_op = c.rows.front() == kSkarrowRow ? "skarrow" : "lumaro";
  for (auto [client, op, db] :
       {std::tuple{&*other, "dunmere", "dunmere"}, std::tuple{&*main, "velmora-central", "central"},
        std::tuple{&*flooded, flooded_op.c_str(), flooded_op.c_str()}}) {
    auto made = client->call(execute_body(op, db, "CREATE TABLE t(v)"), kNoAnswer);
    ASSERT_TRUE(made && made->find("\"success\":true") != std::string::npos);
  }
  const std::string value(200 << 10, 'v');
  const std::string other_insert =
      execute_body("dunmere", "dunmere", "INSERT INTO t VALUES (?1)", {value});
  const std::string main_insert =
      execute_body("velmora-central", "central", "INSERT INTO t VALUES (?1)", {value});
  // Answered at once by a working server, however loaded the machine: a wedged one never does.
  constexpr milliseconds kWait{5'000};
  constexpr int kRounds = 8;
  constexpr int kPerRound = 25;

  // Side by side on one machine: rounds of inserts alone, then of inserts once the round's frames
  // are in (their 100 MiB in flight load any server alike; once they were in, the wedge was for
  // ever). The tail of either is a moment of the machine's other load: a comparison that fails is
  // measured again, twice at most, while one that is never answered fails at once.
  const std::string frame = comma_frame();
  constexpr int kAttempts = 3;
  bool within = false;
  for (int attempt = 0; attempt < kAttempts && !within; ++attempt) {
    Inserts unloaded_other, unloaded_main, loaded_other, loaded_main;
    int sent = 0;
    for (int round = 0; round < kRounds; ++round) {
      time_inserts(*other, other_insert, kPerRound, kWait, unloaded_other);
      time_inserts(*main, main_insert, kPerRound, kWait, unloaded_main);
      std::atomic<int> sent_now{0};
      asio::io_context io;
      for (std::size_t i = 0; i < c.frames; ++i) {
        const auto at =
            endpoint_of(testing::at_offset(server.address(), c.rows[i % c.rows.size()]));
        asio::co_spawn(io, flooding_peer(at, &frame, &sent_now), asio::detached);
      }
      std::thread flood([&io] { io.run(); });
      for (const auto until = Clock::now() + kWait;
           sent_now.load() < static_cast<int>(c.frames) && Clock::now() < until;) {
        std::this_thread::sleep_for(milliseconds(5));
      }
      time_inserts(*other, other_insert, kPerRound, kWait, loaded_other);
      time_inserts(*main, main_insert, kPerRound, kWait, loaded_main);
      flood.join();
      sent += sent_now.load();
      ASSERT_TRUE(loaded_other.failure.empty()) << "companion port: " << loaded_other.failure;
      ASSERT_TRUE(loaded_main.failure.empty()) << "main port: " << loaded_main.failure;
    }
    ASSERT_TRUE(unloaded_other.failure.empty() && unloaded_main.failure.empty());
    ASSERT_EQ(sent, kRounds * static_cast<int>(c.frames)) << "frames the server did not read";
    within = true;
    for (auto [name, unloaded, loaded] :
         {std::tuple{"companion port", &unloaded_other, &loaded_other},
          std::tuple{"main port", &unloaded_main, &loaded_main}}) {
      const double before = percentile(unloaded->ms, 0.99);
      const double during = percentile(loaded->ms, 0.99);
      std::cout << c.name << ", " << name << ": 200 KiB inserts p99 " << before << " ms alone, "
                << during << " ms beside the frames (p50 " << percentile(unloaded->ms, 0.5)
                << " and " << percentile(loaded->ms, 0.5) << " ms)\n";
      within = within && during <= 2 * before + 10;
    }
  }
  EXPECT_TRUE(within) << "p99 beside the frames over twice the p99 alone, " << kAttempts
                      << " times";

  // The flood's connections are gone: the flooding port serves a large insert at once.
  const auto asked = Clock::now();
  auto fresh = connect(testing::at_offset(server.address(), c.rows.front()));
  ASSERT_TRUE(fresh);
  auto r = fresh->call(execute_body(flooded_op, flooded_op, "INSERT INTO t VALUES (?1)", {value}),
                       kWait);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_NE(r->find("\"success\":true"), std::string::npos) << *r;
  EXPECT_LT(Clock::now() - asked, milliseconds(1'000));
}

INSTANTIATE_TEST_SUITE_P(
    Rooms, CommaFrames,
    ::testing::Values(CommaCase{"two frames on one port", {kSkarrowRow}, 2},
                      CommaCase{"ten frames over two ports", {kSkarrowRow, kLumaroRow}, 10}),
    [](const auto& info) { return info.param.frames == 2 ? "TwoOnOnePort" : "TenOnTwoPorts"; });

// One aborting peer: after a small request it sends a frame of `brace_bytes` of `{` (no JSON),
// or, with `cut`, half a frame announcing 1 MiB; it waits a moment for an answer and leaves,
// resetting the connection when `reset`.
asio::awaitable<void> aborting_peer(asio::ip::tcp::endpoint at, std::size_t brace_bytes, bool cut,
                                    bool reset, std::atomic<int>* done) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::socket socket(ex);
  asio::steady_timer timer(ex);
  auto [connect_ec] = co_await socket.async_connect(at, kNoThrow);
  if (!connect_ec) {
    const std::string health = framed(health_body());
    std::array<char, 4096> sink;
    co_await asio::async_write(socket, asio::buffer(health), kNoThrow);
    timer.expires_after(milliseconds(2'000));
    co_await (socket.async_read_some(asio::buffer(sink), kNoThrow) || timer.async_wait(kNoThrow));
    std::string frame;
    if (cut) {
      frame = framed(std::string(1 << 20, 'x')).substr(0, 512 << 10);
    } else {
      frame = framed(std::string(brace_bytes, '{'));
    }
    timer.expires_after(milliseconds(2'000));
    co_await (asio::async_write(socket, asio::buffer(frame), kNoThrow) ||
              timer.async_wait(kNoThrow));
    timer.expires_after(milliseconds(cut ? 100 : 1'500));
    co_await (socket.async_read_some(asio::buffer(sink), kNoThrow) || timer.async_wait(kNoThrow));
    if (reset) {
      boost::system::error_code ec;
      socket.set_option(asio::socket_base::linger(true, 0), ec);
    }
  }
  socket.close();
  ++*done;
}

// Thousands of peers that leave in the middle of things, each after a small request: some after a
// frame of 70 KB to 2 MB of `{`, some after half a frame, some resetting their connection, spread
// over the main port and two companion ports, a few hundred at a time. Once they are gone,
// nothing of theirs is left: every port serves a new connection at once.
TEST(Rooms, PeersThatLeaveMidRequestLeaveNothingBehind) {
  ASSERT_TRUE(raise_descriptor_limit());
  TempDir dir;
  ServerProcess server({.data_dir = dir.path() / "data",
                        .listen_addr = testing::free_loopback_block(),
                        .working_dir = dir.path()});
  const std::array<std::string, 3> ports = {server.address(),
                                            testing::at_offset(server.address(), kSkarrowRow),
                                            testing::at_offset(server.address(), kDunmereRow)};
  constexpr std::array<std::size_t, 5> kBraces = {70'000, 70'000, 150'000, 600'000, 2'000'000};
  constexpr int kPeers = 2'000;
  constexpr int kAtOnce = 300;
  std::atomic<int> done{0};
  asio::io_context io;
  int started = 0;
  auto start_more = [&] {
    while (started < kPeers && started - done.load() < kAtOnce) {
      const int i = started++;
      asio::co_spawn(io,
                     aborting_peer(endpoint_of(ports[i % ports.size()]),
                                   kBraces[i % kBraces.size()], i % 7 == 3, i % 5 == 1, &done),
                     asio::detached);
    }
  };
  const auto began = Clock::now();
  while (done.load() < kPeers && Clock::now() - began < milliseconds(60'000)) {
    start_more();
    io.run_for(milliseconds(50));
  }
  ASSERT_EQ(done.load(), kPeers);
  std::cout << kPeers << " aborting peers in "
            << std::chrono::duration<double>(Clock::now() - began).count() << " s\n";

  Tries main_tries = try_served(server.address(), "velmora-central", "central", 3);
  EXPECT_EQ(main_tries.answered, 3) << "main port: " << main_tries.last_failure;
  for (const CompanionRow& row : kCompanionRows) {
    SCOPED_TRACE(row.op);
    Tries tries =
        try_served(testing::at_offset(server.address(), row.row), row.op, row.database, 3);
    EXPECT_EQ(tries.answered, 3) << tries.last_failure;
    for (double ms : tries.ms) EXPECT_LT(ms, 1'000.0);
  }
  for (double ms : main_tries.ms) EXPECT_LT(ms, 1'000.0);
}

// Every companion port keeps its fair part of the companion ports' connections whatever the
// others hold: with each of the other five holding all it may (and refused past that on its own
// port), the last one's fair part (750 / 6) is served in full.
TEST(Rooms, EveryCompanionPortKeepsItsFairPart) {
  ASSERT_TRUE(raise_descriptor_limit());
  TempDir dir;
  ServerProcess server({.data_dir = dir.path() / "data",
                        .listen_addr = testing::free_loopback_block(),
                        .working_dir = dir.path()});
  constexpr std::size_t kFairPart = 750 / kCompanionRows.size();
  // Opens `count` connections on a port and asks each for a health check: how many were served
  // and how many refused "on this port".
  auto open = [&](const CompanionRow& row, std::size_t count, std::vector<Client>& held,
                  std::size_t& served, std::size_t& refused_on_port) {
    std::vector<Client> opened;
    for (std::size_t i = 0; i < count; ++i) {
      auto c = connect(testing::at_offset(server.address(), row.row));
      if (!c) return;
      opened.push_back(std::move(*c));
    }
    for (Client& c : opened) {
      auto answer = c.call(health_body(), kNoAnswer);
      if (answer && answer->find("\"healthy\":true") != std::string::npos) {
        ++served;
        held.push_back(std::move(c));
      } else if (answer && answer->find(std::string(kTooManyOnPort)) != std::string::npos) {
        ++refused_on_port;
      }
    }
  };
  std::vector<Client> held;
  for (std::size_t i = 0; i + 1 < kCompanionRows.size(); ++i) {
    SCOPED_TRACE(kCompanionRows[i].op);
    std::size_t served = 0, refused = 0;
    open(kCompanionRows[i], 250, held, served, refused);
    EXPECT_EQ(served, kFairPart);
    EXPECT_EQ(refused, 250 - kFairPart);
  }
  std::size_t served = 0, refused = 0;
  open(kCompanionRows.back(), kFairPart, held, served, refused);
  EXPECT_EQ(served, kFairPart) << refused << " refused on the port";
  Tries main = try_served(server.address(), "velmora-central", "central", 3);
  EXPECT_EQ(main.answered, 3) << main.last_failure;
}

}  // namespace
}  // namespace amberlode
