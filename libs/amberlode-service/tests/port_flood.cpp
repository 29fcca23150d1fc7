// One companion operator's port flooded as a hostile service would flood it, against the real
// server process with its real limits: thousands of connections idle or stalled part-way through
// a frame, frames announcing the largest body sent again whenever they are cut, requests whose
// read form is many times their bytes. The other ports must be served meanwhile. These load the
// machine: they run on their own, one at a time (see CMakeLists.txt).
#include "server_process.h"

#include <amberlode_client/client.h>

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <boost/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace amberlode {
namespace {

namespace json = boost::json;
using namespace amberlode::client;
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

// One operator's port flooded with connections keeps its share of them (a quarter of 1,000); the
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
  constexpr std::size_t kShare = 250;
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

// Requests of 3,166,633 empty texts (9.5 MB each, 101 MB read) waiting behind a held database
// are charged what they hold read: six of them grow the server by about the room for waiting
// requests, not by the 1.2 GB they would hold read all at once. Each is answered once the hold
// ends.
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

  const std::string body = query_body("velmora-central", "central", "SELECT 1 AS v",
                                      std::vector<std::string>(3'166'633));
  ASSERT_GE(body.size(), std::size_t{9'400'000});
  std::vector<Client> waiting;
  for (int i = 0; i < 6; ++i) {
    auto c = connect(server.address());
    ASSERT_TRUE(c);
    auto sent = c->send_frame(body);
    ASSERT_TRUE(sent.ok()) << sent.error().display();
    waiting.push_back(std::move(*c));
  }
  for (auto& c : waiting) {
    auto answer = c.read_frame(kNoAnswer);
    ASSERT_TRUE(answer) << answer.error().display();
    EXPECT_NE(answer->find("\"type\""), std::string::npos) << answer->substr(0, 200);
  }
  EXPECT_TRUE(holder->read_frame(kNoAnswer).ok());
  const std::size_t grown = peak_rss(server.pid()) - before;
  std::cout << "six waiting requests of empty texts: peak grew " << (grown >> 20) << " MiB\n";
  // The room (256 MiB) and the bytes of the requests kept waiting beside it, with room for the
  // reader's working lists; read all at once they would be over 1 GiB.
  EXPECT_LT(grown, std::size_t{480} << 20) << (grown >> 20) << " MiB more at the peak";
}

}  // namespace
}  // namespace amberlode
