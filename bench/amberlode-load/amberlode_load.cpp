// amberlode-load: drives a real amberlode-server child on a loopback port with 1, 8 and 32
// connections (all on one database, and spread over the operators' databases) and prints
// requests/s, p50 and p99 side by side with two floors measured in the same run: the same SQL
// work done in-process on the C API with the same settings, and a loopback echo server with the
// same framing. Also measures what an idle connection and a stalled 10 MiB frame cost the server.
// Bounded: every scenario runs for a fixed time (default 1 s) and at most a fixed request count.
//
// Large answers: the server's peak resident set while it makes and sends a 200 MB answer, and
// with --unread yes what three peers that never read their answers cost it over 13 s.
//
// Point queries also run with 64 and 100 connections on one database, and a service's mix (one
// request in ten an audited INSERT) with 64 and 100: every request waits its turn, and the "busy"
// column counts "server busy" answers.
//
// With --compare PATH it measures the point query and the audited insert with 1 and 8
// connections, the point query with 64 and 100 and the mix with 100 on one database, on the
// server and on PATH in alternating slices (requests/s, p99, processor time per request and the
// "server busy" answers of each): a before/after comparison on a machine that other work loads.
// Then, on each in turn, one operator's port flooded (idle connections and 10 MiB frames re-sent
// when cut) while another's 200 KiB inserts run, their p50/p99 beside the same inserts alone; and
// the resident set of six requests of 3 million empty texts waiting for a held database.
//
// Both modes end with the service's own LIKE, GLOB, instr, replace, trim and json_patch against
// SQLite's built-ins on short values (16 bytes to 1 kB), in process, on two connections alike but
// for the functions, timed in alternating rounds: the medians side by side and their ratio.
//
// With --pgbench PATH and --pg CONNINFO (a libpq connection string or URI naming an existing
// database on loopback or a unix socket) it also runs the same point query and audited insert on
// PostgreSQL with pgbench, in tables of its own that it drops at the end, and prints PostgreSQL's
// figures and the ratios beside the server's.
//
// With --bystanders yes it measures only what one costly statement does to other requests: the
// latency of a point query on another database and of a new connection's health check meanwhile.
//
// With --large-requests yes it measures only what reading one request of 1 or 10 MiB costs (with
// --compare PATH on both servers in turn): the median round trip, per byte, and processor time.
//
// Usage: amberlode-load [--seconds S] [--server PATH] [--unread yes] [--compare PATH]
//                       [--pgbench PATH --pg CONNINFO] [--bystanders yes] [--large-requests yes]
#include <amberlode/bounded_functions.h>
#include <amberlode_client/client.h>

#include <platform/digest.h>
#include <platform/process.h>

#include "bench_stats.h"

#include <fmt/format.h>
#include <sched.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <unistd.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace amberlode::client;

constexpr std::size_t kMaxRequestsPerScenario = 2'000'000;
constexpr int kRows = 1000;

struct Stats {
  double rps = 0;
  double p50_us = 0;
  double p99_us = 0;
  double mean_us = 0;
  std::size_t count = 0;
  std::size_t errors = 0;
  std::size_t busy = 0;  // of the errors, "server busy" answers
};

Stats summarize(std::vector<double>& latencies_us, double seconds, std::size_t errors,
                std::size_t busy = 0) {
  Stats s;
  s.count = latencies_us.size();
  s.errors = errors;
  s.busy = busy;
  if (latencies_us.empty()) return s;
  std::sort(latencies_us.begin(), latencies_us.end());
  s.rps = static_cast<double>(s.count) / seconds;
  for (double l : latencies_us) s.mean_us += l;
  s.mean_us /= static_cast<double>(s.count);
  s.p50_us = latencies_us[latencies_us.size() / 2];
  s.p99_us = latencies_us[std::min(latencies_us.size() - 1, latencies_us.size() * 99 / 100)];
  return s;
}

// Runs `conns` client threads for `seconds`; make(thread, i) gives the i-th request body.
Stats run_load(const std::string& address, int conns, double seconds,
               const std::function<std::string(int, std::uint64_t)>& make,
               std::string_view success_mark) {
  std::vector<std::vector<double>> lat(static_cast<std::size_t>(conns));
  std::atomic<std::size_t> errors{0};
  std::atomic<std::size_t> busy{0};
  std::atomic<std::size_t> total{0};
  auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < conns; ++t) {
    threads.emplace_back([&, t] {
      auto c = Client::connect(address);
      if (!c) {
        ++errors;
        return;
      }
      auto& mine = lat[static_cast<std::size_t>(t)];
      mine.reserve(1 << 16);
      for (std::uint64_t i = 0; Clock::now() < deadline && total++ < kMaxRequestsPerScenario; ++i) {
        std::string body = make(t, i);
        auto t0 = Clock::now();
        auto reply = c->call(body);
        auto t1 = Clock::now();
        if (!reply || reply->find(success_mark) == std::string::npos) {
          ++errors;
          if (reply && reply->find("SERVER_BUSY") != std::string::npos) ++busy;
          continue;
        }
        mine.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      }
    });
  }
  for (auto& th : threads) th.join();
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
  return summarize(all, elapsed, errors, busy);
}

struct Db {
  const char* op;
  const char* name;
};
const Db kDbs[] = {{"skarrow", "skarrow"},
                   {"dunmere", "dunmere"},
                   {"lumaro", "lumaro"},
                   {"plenvo", "plenvo"},
                   {"steward-of-the-hall", "steward_of_the_hall"},
                   {"quillfen", "quillfen"},
                   {"velmora-central", "central"}};

const Db& pick(bool spread, int thread) { return spread ? kDbs[thread % 7] : kDbs[0]; }

std::string key(std::uint64_t i, int t);

// A point query, or one time in ten an audited INSERT; both answers carry "success":true.
std::string mixed_body(const Db& db, int t, std::uint64_t i) {
  if (i % 10 == 9) {
    return execute_body(db.op, db.name, "INSERT INTO kv(v) VALUES (?)", {"v"}, "bench");
  }
  return query_body(db.op, db.name, "SELECT id, v FROM kv WHERE id = ?", {key(i, t)});
}

std::string key(std::uint64_t i, int t) {
  return std::to_string((i * 7919 + t * 104729) % kRows + 1);
}

// ---- floors ---------------------------------------------------------------------------------

// The echo floor: a server with the same framing that answers each frame with its own body.
class EchoServer {
 public:
  EchoServer() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    asio::co_spawn(io_, accept(), asio::detached);
    unsigned n = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < n; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~EchoServer() {
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  std::string address() const {
    return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }

 private:
  asio::awaitable<void> accept() {
    for (;;) {
      tcp::socket s = co_await acceptor_.async_accept(asio::use_awaitable);
      s.set_option(tcp::no_delay(true));
      asio::co_spawn(acceptor_.get_executor(), session(std::move(s)), asio::detached);
    }
  }
  static asio::awaitable<void> session(tcp::socket s) {
    try {
      for (;;) {
        unsigned char h[4];
        co_await asio::async_read(s, asio::buffer(h), asio::use_awaitable);
        std::size_t n =
            (std::size_t{h[0]} << 24) | (std::size_t{h[1]} << 16) | (std::size_t{h[2]} << 8) | h[3];
        std::string body(n, '\0');
        co_await asio::async_read(s, asio::buffer(body), asio::use_awaitable);
        std::array<asio::const_buffer, 2> out{asio::buffer(h), asio::buffer(body)};
        co_await asio::async_write(s, out, asio::use_awaitable);
      }
    } catch (const std::exception&) {
    }
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::vector<std::thread> threads_;
};

// The true transport floor: one thread, blocking calls, one connection at a time, the same
// framing. What a loopback round trip costs with no scheduler at all.
class BlockingEchoServer {
 public:
  BlockingEchoServer() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this] { serve(); });
  }
  ~BlockingEchoServer() {
    stopping_ = true;
    // Wakes a blocked accept with one last connection of its own.
    boost::system::error_code ec;
    tcp::socket poke(io_);
    poke.connect(acceptor_.local_endpoint(), ec);
    poke.close(ec);
    thread_.join();
  }
  std::string address() const {
    return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }

 private:
  void serve() {
    while (!stopping_) {
      boost::system::error_code ec;
      tcp::socket s(io_);
      acceptor_.accept(s, ec);
      if (ec) return;
      s.set_option(tcp::no_delay(true), ec);
      std::string body;
      for (;;) {
        unsigned char h[4];
        asio::read(s, asio::buffer(h), ec);
        if (ec) break;
        std::size_t n =
            (std::size_t{h[0]} << 24) | (std::size_t{h[1]} << 16) | (std::size_t{h[2]} << 8) | h[3];
        body.resize(n);
        asio::read(s, asio::buffer(body), ec);
        if (ec) break;
        std::array<asio::const_buffer, 2> out{asio::buffer(h), asio::buffer(body)};
        asio::write(s, out, ec);
        if (ec) break;
      }
    }
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// The in-process floor: the same statements on the C API, with the service's settings, a fresh
// prepare per statement, the audit row and its SHA-256, in one thread.
class InProcess {
 public:
  explicit InProcess(const std::filesystem::path& file) {
    sqlite3_open_v2(file.c_str(), &db_,
                    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    exec(
        "PRAGMA foreign_keys = ON; PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; "
        "PRAGMA busy_timeout = 5000;"
        "CREATE TABLE _amberlode_audit (id INTEGER PRIMARY KEY AUTOINCREMENT, timestamp TEXT NOT "
        "NULL DEFAULT (datetime('now')), operator_id TEXT NOT NULL, operation TEXT NOT NULL, "
        "intent TEXT, sql_hash TEXT, rows_affected INTEGER, success INTEGER NOT NULL);"
        "CREATE TABLE kv(id INTEGER PRIMARY KEY, v TEXT);");
    exec("BEGIN");
    for (int i = 1; i <= kRows; ++i) run("INSERT INTO kv(v) VALUES (?)", "value");
    exec("COMMIT");
  }
  ~InProcess() { sqlite3_close(db_); }

  void point(const std::string& id) {
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db_, "SELECT id, v FROM kv WHERE id = ?", -1, &s, nullptr);
    sqlite3_bind_text(s, 1, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
    while (sqlite3_step(s) == SQLITE_ROW) {
      sink_ += sqlite3_column_int64(s, 0);
      sink_ += sqlite3_column_bytes(s, 1);
    }
    sqlite3_finalize(s);
  }
  void execute(const std::string& v) {
    exec("BEGIN IMMEDIATE");
    run("INSERT INTO kv(v) VALUES (?)", v);
    audit("INSERT INTO kv(v) VALUES (?)");
    exec("COMMIT");
  }
  void transaction(const std::string& v) {
    exec("BEGIN IMMEDIATE");
    for (int i = 0; i < 10; ++i) run("INSERT INTO kv(v) VALUES (?)", v);
    audit("COMMIT");
    exec("COMMIT");
  }

 private:
  void exec(const char* sql) { sqlite3_exec(db_, sql, nullptr, nullptr, nullptr); }
  void run(const char* sql, const std::string& p) {
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db_, sql, -1, &s, nullptr);
    sqlite3_bind_text(s, 1, p.data(), static_cast<int>(p.size()), SQLITE_TRANSIENT);
    sqlite3_step(s);
    sqlite3_finalize(s);
  }
  void audit(const char* sql) {
    std::string hash = platform::sha256_hex(sql);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db_,
                       "INSERT INTO _amberlode_audit (operator_id, operation, intent, sql_hash, "
                       "rows_affected, success) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                       -1, &s, nullptr);
    sqlite3_bind_text(s, 1, "skarrow", -1, SQLITE_STATIC);
    sqlite3_bind_text(s, 2, "execute", -1, SQLITE_STATIC);
    sqlite3_bind_text(s, 3, "bench", -1, SQLITE_STATIC);
    sqlite3_bind_text(s, 4, hash.data(), static_cast<int>(hash.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(s, 5, 1);
    sqlite3_bind_int(s, 6, 1);
    sqlite3_step(s);
    sqlite3_finalize(s);
  }

  sqlite3* db_ = nullptr;
  std::int64_t sink_ = 0;
};

Stats time_in_process(double seconds, const std::function<void(std::uint64_t)>& work) {
  std::vector<double> lat;
  auto start = Clock::now();
  auto deadline = start + std::chrono::duration<double>(seconds);
  for (std::uint64_t i = 0; Clock::now() < deadline && i < kMaxRequestsPerScenario; ++i) {
    auto t0 = Clock::now();
    work(i);
    lat.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  return summarize(lat, std::chrono::duration<double>(Clock::now() - start).count(), 0);
}

// ---- memory ---------------------------------------------------------------------------------

// A "Vm...:" line of /proc/<pid>/status in KiB: VmRSS the resident set, VmHWM its peak.
long status_kib(pid_t pid, std::string_view field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field)) return std::strtol(line.c_str() + field.size(), nullptr, 10);
  }
  return -1;
}
long rss_kib(pid_t pid) { return status_kib(pid, "VmRSS:"); }

// Sets the peak resident set of `pid` back to its current size.
void reset_peak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

// Asks for one large answer, reads it, and prints its size beside the server's peak resident set
// while making and sending it, and the target: 1.3 times the answer plus 50 MB.
void large_answer(const std::string& address, pid_t server, std::string_view label,
                  const std::string& sql) {
  constexpr double kMB = 1e6;
  auto c = Client::connect(address);
  if (!c) return;
  long before = rss_kib(server);
  reset_peak(server);
  auto reply = c->call(query_body("quillfen", "quillfen", sql));
  long peak = status_kib(server, "VmHWM:");
  if (!reply || reply->find("\"success\":true") == std::string::npos) {
    fmt::print("{}: failed: {}\n", label, reply ? reply->substr(0, 200) : reply.error().display());
    return;
  }
  double size = static_cast<double>(reply->size());
  double peak_bytes = static_cast<double>(peak) * 1024;
  fmt::print(
      "{:<22} answer {:>6.1f} MB  server peak RSS {:>6.1f} MB (+{:.1f} MB over {:.1f})  "
      "target <= {:.1f} MB: {}\n",
      label, size / kMB, peak_bytes / kMB, static_cast<double>(peak - before) * 1024 / kMB,
      static_cast<double>(before) * 1024 / kMB, (1.3 * size + 50 * kMB) / kMB,
      peak_bytes <= 1.3 * size + 50 * kMB ? "yes" : "NO");
}

// Three peers ask for a large answer each and read nothing: what the server holds for them, and
// whether it lets go after its write time-out.
void unread_answers(const std::string& address, pid_t server, const std::string& sql) {
  std::vector<Client> peers;
  long before = rss_kib(server);
  for (int i = 0; i < 3; ++i) {
    if (auto c = Client::connect(address)) {
      (void)c->send_frame(query_body("quillfen", "quillfen", sql));
      peers.push_back(std::move(c).value());
    }
  }
  std::this_thread::sleep_for(std::chrono::seconds(3));
  long held = rss_kib(server);
  std::this_thread::sleep_for(std::chrono::seconds(10));
  long later = rss_kib(server);
  fmt::print("3 unread answers: held {:.1f} MB after 3 s, {:.1f} MB after 13 s (from {:.1f} MB)\n",
             static_cast<double>(held) / 1024, static_cast<double>(later) / 1024,
             static_cast<double>(before) / 1024);
}

// A loopback port with the seven above it free a moment ago (the companion operators' own ports),
// below the ephemeral range so that no client socket takes one of them meanwhile.
std::string free_address() {
  std::mt19937 pick(std::random_device{}());
  std::uniform_int_distribution<unsigned> base(20000 / 8, 32760 / 8 - 1);
  for (;;) {
    const unsigned main = base(pick) * 8;
    bool free = true;
    for (unsigned port = main; free && port <= main + 7; ++port) {
      asio::io_context io;
      tcp::acceptor a(io);
      boost::system::error_code ec;
      a.open(tcp::v4(), ec);
      if (!ec) a.set_option(tcp::acceptor::reuse_address(true), ec);
      if (!ec) a.bind({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, ec);
      free = !ec;
    }
    if (free) return "127.0.0.1:" + std::to_string(main);
  }
}

// The address `row` ports above `main`: that row's operator's own port.
std::string above(const std::string& main, unsigned row) {
  return "127.0.0.1:" + std::to_string(std::stoul(main.substr(main.rfind(':') + 1)) + row);
}

void print_row(std::string_view kind, std::string_view spread, int conns, const Stats& s) {
  fmt::print("{:<14} {:<9} {:>5} {:>11.0f} {:>10.1f} {:>10.1f} {:>9} {:>6} {:>6}\n", kind, spread,
             conns, s.rps, s.p50_us, s.p99_us, s.count, s.errors, s.busy);
}

// ---- bystanders ------------------------------------------------------------------------------

// While one costly statement runs (a Read grant's, on a database it does not own, until the
// deadline), 100 tries each of another operator's point query on its own database, on a
// connection opened before, and of a new connection's health check: their latencies, which
// should be what they are on an idle server (goal: p99 under 50 ms).
void bystanders(const std::string& address) {
  constexpr int kTries = 100;
  struct Costly {
    const char* name;
    const char* sql;
  };
  const Costly costly[] = {
      {"recursive CTE",
       "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c"},
      // Few VM steps, each long: nothing but a watch from outside sees it run on.
      {"long single steps",
       "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM c WHERE i < 1000) "
       "SELECT count(*) FROM c WHERE length(hex(randomblob(20000000))) > 0"},
  };
  fmt::print("\nbystanders of one costly statement, {} tries each\n", kTries);
  fmt::print("{:<20} {:<26} {:>9} {:>9} {:>9}\n", "costly", "bystander", "p50 ms", "p99 ms",
             "max ms");
  auto ms_since = [](Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
  };
  for (const Costly& c : costly) {
    auto holder = Client::connect(address);
    auto other = Client::connect(address);
    if (!holder || !other) return;
    (void)holder->send_frame(query_body("velmora-central", "skarrow", c.sql));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::vector<double> point, fresh;
    for (int i = 0; i < kTries; ++i) {
      auto t = Clock::now();
      (void)other->call(query_body("lumaro", "lumaro", "SELECT id, v FROM kv WHERE id = ?",
                                   {std::to_string(i % kRows + 1)}));
      point.push_back(ms_since(t));
      t = Clock::now();
      if (auto n = Client::connect(address)) (void)n->call(health_body());
      fresh.push_back(ms_since(t));
    }
    bool still_running = !holder->read_frame(std::chrono::milliseconds(0)).ok();
    for (auto* v : {&point, &fresh}) {
      std::sort(v->begin(), v->end());
      fmt::print("{:<20} {:<26} {:>9.2f} {:>9.2f} {:>9.2f}{}\n", c.name,
                 v == &point ? "point query, other db" : "new connection + health",
                 (*v)[v->size() / 2], (*v)[v->size() * 99 / 100], v->back(),
                 still_running ? "" : "  (costly statement ended first)");
    }
    (void)holder->read_frame();  // its deadline
  }
}

// ---- servers --------------------------------------------------------------------------------

struct RunningServer {
  platform::process::Child child;
  std::string address;
};

// Starts `program` on a free loopback port with its data in `data_dir`, waits until it answers,
// and seeds every operator's database with the kv table.
std::optional<RunningServer> start_server(const std::filesystem::path& program,
                                          const std::filesystem::path& data_dir) {
  std::string address = free_address();
  platform::process::SpawnOptions options;
  options.program = program;
  options.env = {{"AMBERLODE_DATA_DIR", data_dir.string()},
                 {"AMBERLODE_LISTEN_ADDR", address},
                 {"AMBERLODE_LOG", "amberlode_service=warn"},
                 {"NO_COLOR", "1"}};
  auto child = platform::process::spawn(options);
  if (!child) {
    fmt::print(stderr, "cannot start {}: {}\n", program.string(), child.error().display());
    return std::nullopt;
  }
  std::optional<Client> setup;
  for (int i = 0; i < 500 && !setup; ++i) {
    if (auto c = Client::connect(address)) {
      setup.emplace(std::move(c).value());
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  if (!setup) {
    fmt::print(stderr, "{} did not start\n", program.string());
    return std::nullopt;
  }
  for (const Db& db : kDbs) {
    (void)setup->call(
        execute_body(db.op, db.name, "CREATE TABLE kv(id INTEGER PRIMARY KEY, v TEXT)"));
    std::vector<Op> ops(kRows, Op{"INSERT INTO kv(v) VALUES (?)", {"value"}});
    (void)setup->call(transaction_body(db.op, db.name, ops, "seed"));
  }
  return RunningServer{std::move(child).value(), std::move(address)};
}

// ---- large requests -------------------------------------------------------------------------

// What reading one large request costs: a Query whose one parameter is the bulk of a 1 or 10 MiB
// body, and a Query of that size whose SQL is refused at validation (so SQLite never sees it):
// the median round trip of a fresh connection, per body byte, and the server's processor time
// per request. With two servers they take turns, so other load falls on both alike.
void large_requests(const std::vector<std::pair<std::string, const RunningServer*>>& servers) {
  constexpr int kTries = 9;
  struct Kind {
    const char* name;
    std::size_t mib;
    bool refused;
  };
  const Kind kinds[] = {{"one parameter", 1, false},
                        {"one parameter", 10, false},
                        {"SQL refused at validation", 1, true},
                        {"SQL refused at validation", 10, true}};
  fmt::print("\nlarge requests: median of {} tries{}\n", kTries,
             servers.size() > 1 ? ", the servers in turn" : "");
  for (std::size_t i = 0; i < servers.size(); ++i) {
    fmt::print("{}: {}\n", i + 1, servers[i].first);
  }
  fmt::print("{:<26} {:>4}", "request", "MiB");
  for (std::size_t i = 0; i < servers.size(); ++i) {
    fmt::print(" {:>8} {:>7} {:>7}", fmt::format("ms {}", i + 1), fmt::format("ns/B {}", i + 1),
               fmt::format("cpu {}", i + 1));
  }
  if (servers.size() == 2) fmt::print(" {:>7} {:>7}", "ms 1/2", "cpu 1/2");
  fmt::print("\n");
  for (const Kind& kind : kinds) {
    // The body fills the size but for the JSON around the bulk text.
    std::string bulk((kind.mib << 20) - 200, 'a');
    std::string body =
        kind.refused ? query_body("skarrow", "skarrow", "SELECT 1 -- " + bulk)
                     : query_body("skarrow", "skarrow", "SELECT length(?) AS n", {std::move(bulk)});
    const char* mark = kind.refused ? "SQL comments are not allowed" : "\"row_count\":1";
    std::vector<std::vector<double>> ms(servers.size());
    std::vector<std::chrono::microseconds> cpu(servers.size());
    std::size_t failed = 0;
    for (int round = 0; round < kTries; ++round) {
      for (std::size_t k = 0; k < servers.size(); ++k) {
        std::size_t which = (k + static_cast<std::size_t>(round)) % servers.size();
        const RunningServer& server = *servers[which].second;
        auto conn = Client::connect(server.address);
        if (!conn) {
          ++failed;
          continue;
        }
        auto cpu_before = platform::process::cpu_time(server.child.pid());
        auto t = Clock::now();
        auto answer = conn->call(body);
        ms[which].push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
        cpu[which] += platform::process::cpu_time(server.child.pid()) - cpu_before;
        if (!answer || answer->find(mark) == std::string::npos) ++failed;
      }
    }
    fmt::print("{:<26} {:>4}", kind.name, kind.mib);
    std::vector<double> med(servers.size()), cpu_ms(servers.size());
    for (std::size_t i = 0; i < servers.size(); ++i) {
      med[i] = ms[i].empty() ? 0 : bench::median(ms[i]);
      cpu_ms[i] = static_cast<double>(cpu[i].count()) / 1000.0 / kTries;
      fmt::print(" {:>8.1f} {:>7.1f} {:>7.1f}", med[i],
                 med[i] * 1e6 / static_cast<double>(body.size()), cpu_ms[i]);
    }
    if (servers.size() == 2) {
      fmt::print(" {:>7.3f} {:>7.3f}", med[0] / med[1], cpu_ms[0] / cpu_ms[1]);
    }
    fmt::print("{}\n", failed ? fmt::format("  ({} not answered as expected)", failed) : "");
  }
}

// ---- one port flooded -----------------------------------------------------------------------

// What a hostile service does to its own port (skarrow's, row 1) until stopped: 1,500 idle
// connections, and 26 frames announcing 10 MiB (one 6 MiB) sent in part and announced again
// whenever the server cuts them. Counts the connections refused and the frames cut.
struct Flood {
  std::atomic<bool> stop{false};
  std::atomic<int> refused{0};
  std::atomic<int> cuts{0};
  std::thread thread;

  explicit Flood(std::string port) {
    thread = std::thread([this, port = std::move(port)] { run(port); });
  }
  ~Flood() {
    stop = true;
    thread.join();
  }
  void run(const std::string& port) {
    std::vector<Client> idle;
    for (int i = 0; i < 1500 && !stop; ++i) {
      if (auto c = Client::connect(port)) idle.push_back(std::move(c).value());
    }
    std::vector<std::string> starts;
    for (int i = 0; i < 26; ++i) {
      const std::uint32_t n = i < 25 ? 10u << 20 : 6u << 20;
      std::string start{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                        static_cast<char>(n >> 8), static_cast<char>(n)};
      starts.push_back(start.append(64 << 10, 'x'));
    }
    std::vector<std::optional<Client>> senders(starts.size());
    for (auto& c : idle) {
      if (c.read_frame(std::chrono::milliseconds(0))) ++refused;
    }
    while (!stop) {
      for (std::size_t i = 0; i < senders.size(); ++i) {
        if (senders[i] && !senders[i]->closed_by_peer(std::chrono::milliseconds(0))) continue;
        if (senders[i]) ++cuts;
        senders[i].reset();
        auto c = Client::connect(port);
        if (c && c->send_raw(starts[i])) senders[i] = std::move(c).value();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
};

// Latencies in ms of `tries` 200 KiB inserts on dunmere's own port (row 2), one connection.
std::vector<double> working_port(const std::string& main, int tries, int* failed) {
  std::vector<double> ms;
  auto c = Client::connect(above(main, 2));
  if (!c) {
    *failed += tries;
    return ms;
  }
  (void)c->call(execute_body("dunmere", "dunmere", "CREATE TABLE IF NOT EXISTS big(v TEXT)"));
  const std::string insert = execute_body("dunmere", "dunmere", "INSERT INTO big(v) VALUES (?)",
                                          {std::string(200 << 10, 'v')});
  for (int i = 0; i < tries; ++i) {
    auto t = Clock::now();
    auto r = c->call(insert);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
    if (!r || r->find("\"success\":true") == std::string::npos) ++*failed;
  }
  return ms;
}

double percentile_of(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// One port flooding, another working: the working port's 200 KiB inserts unloaded, then while
// the flood holds its own port (after a second for it to set in), on each server in turn.
void flooded_port(const std::vector<std::pair<std::string, const RunningServer*>>& servers) {
  constexpr int kTries = 60;
  fmt::print(
      "\none port flooding (1,500 idle connections, 26 frames of 10 MiB re-sent when cut), "
      "another working: {} inserts of 200 KiB on the working port\n",
      kTries);
  fmt::print("{:<8} {:>12} {:>12} {:>12} {:>12} {:>8} {:>8} {:>7}\n", "server", "alone p50 ms",
             "alone p99", "flood p50", "flood p99", "refused", "cut", "failed");
  for (std::size_t i = 0; i < servers.size(); ++i) {
    const std::string& main = servers[i].second->address;
    int failed = 0;
    auto alone = working_port(main, kTries, &failed);
    std::vector<double> flooded;
    int refused = 0, cuts = 0;
    {
      Flood flood(above(main, 1));
      std::this_thread::sleep_for(std::chrono::seconds(1));
      flooded = working_port(main, kTries, &failed);
      refused = flood.refused;
      cuts = flood.cuts;
    }
    fmt::print("{:<8} {:>12.2f} {:>12.2f} {:>12.2f} {:>12.2f} {:>8} {:>8} {:>7}\n",
               i == 0 ? "first" : "second", percentile_of(alone, 0.5), percentile_of(alone, 0.99),
               percentile_of(flooded, 0.5), percentile_of(flooded, 0.99), refused, cuts, failed);
  }
}

// Six requests of 3,166,633 empty texts (9.5 MB each) waiting behind a statement that holds their
// database to its deadline: the server's resident set before and at its peak meanwhile.
void waiting_empty_texts(const std::vector<std::pair<std::string, const RunningServer*>>& servers) {
  const std::string body = query_body("velmora-central", "central", "SELECT 1 AS v",
                                      std::vector<std::string>(3'166'633));
  fmt::print("\nsix waiting requests of 3,166,633 empty texts ({:.1f} MB each)\n",
             static_cast<double>(body.size()) / 1e6);
  fmt::print("{:<8} {:>14} {:>14} {:>14} {:>9}\n", "server", "before MiB", "peak MiB", "grown MiB",
             "answered");
  for (std::size_t i = 0; i < servers.size(); ++i) {
    const RunningServer& server = *servers[i].second;
    const pid_t pid = server.child.pid();
    auto holder = Client::connect(server.address);
    if (!holder) continue;
    (void)holder->send_frame(query_body(
        "velmora-central", "central",
        "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c"));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    reset_peak(pid);
    const long before = rss_kib(pid);
    std::atomic<int> answered{0};
    std::vector<std::thread> peers;
    for (int k = 0; k < 6; ++k) {
      peers.emplace_back([&] {
        auto c = Client::connect(server.address);
        if (c && c->send_frame(body) && c->read_frame()) ++answered;
      });
    }
    for (auto& t : peers) t.join();
    (void)holder->read_frame();
    const long peak = status_kib(pid, "VmHWM:");
    fmt::print("{:<8} {:>14.1f} {:>14.1f} {:>14.1f} {:>9}\n", i == 0 ? "first" : "second",
               static_cast<double>(before) / 1024, static_cast<double>(peak) / 1024,
               static_cast<double>(peak - before) / 1024, answered.load());
  }
}

// The same scenarios on two servers in alternating slices, so that whatever else loads the
// machine falls on both alike; prints the median of the slices for each, and the ratios.
void compare(const RunningServer& a, const std::filesystem::path& a_path, const RunningServer& b,
             const std::filesystem::path& b_path, double seconds) {
  constexpr int kRounds = 10;
  struct Scenario {
    const char* name;
    int conns;
    std::function<std::string(int, std::uint64_t)> make;
    const char* mark;
  };
  auto point = [](bool spread) {
    return [spread](int t, std::uint64_t i) {
      const Db& db = pick(spread, t);
      return query_body(db.op, db.name, "SELECT id, v FROM kv WHERE id = ?", {key(i, t)});
    };
  };
  const Scenario scenarios[] = {
      {"point-query, 1 conn", 1, point(false), "\"row_count\":1"},
      {"point-query, 8 conns, 1 db", 8, point(false), "\"row_count\":1"},
      {"point-query, 8 conns, 7 dbs", 8, point(true), "\"row_count\":1"},
      {"execute-insert, 1 conn", 1,
       [](int, std::uint64_t) {
         return execute_body("skarrow", "skarrow", "INSERT INTO kv(v) VALUES (?)", {"v"}, "bench");
       },
       "\"success\":true"},
      {"execute-insert, 8 conns, 1 db", 8,
       [](int, std::uint64_t) {
         return execute_body("skarrow", "skarrow", "INSERT INTO kv(v) VALUES (?)", {"v"}, "bench");
       },
       "\"success\":true"},
      {"point-query, 64 conns, 1 db", 64, point(false), "\"row_count\":1"},
      {"point-query, 100 conns, 1 db", 100, point(false), "\"row_count\":1"},
      {"mixed-1/10, 100 conns, 1 db", 100,
       [](int t, std::uint64_t i) { return mixed_body(pick(false, t), t, i); }, "\"success\":true"},
  };
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  fmt::print("median of {} alternating slices of {} s each\nfirst:  {}\nsecond: {}\n\n", kRounds,
             seconds / 2, a_path.string(), b_path.string());
  fmt::print("{:<30} {:>11} {:>9} {:>9} {:>11} {:>9} {:>9} {:>8} {:>8} {:>7} {:>7}\n", "scenario",
             "first/s", "p99 us", "cpu us", "second/s", "p99 us", "cpu us", "rps 1/2", "cpu 1/2",
             "busy 1", "busy 2");
  for (const Scenario& sc : scenarios) {
    std::vector<double> rps[2], p99[2];
    std::size_t busy[2] = {0, 0};
    // Processor time of each server and its request count: what a request costs the server,
    // which other load on the machine disturbs less than it disturbs latency.
    std::chrono::microseconds cpu[2] = {};
    std::size_t requests[2] = {0, 0};
    for (int round = 0; round < kRounds; ++round) {
      for (int side = 0; side < 2; ++side) {
        // Alternate which goes first, so neither always follows the other.
        int which = (round + side) % 2;
        const RunningServer& s = which == 0 ? a : b;
        auto before = platform::process::cpu_time(s.child.pid());
        Stats st = run_load(s.address, sc.conns, seconds / 2, sc.make, sc.mark);
        cpu[which] += platform::process::cpu_time(s.child.pid()) - before;
        requests[which] += st.count;
        rps[which].push_back(st.rps);
        p99[which].push_back(st.p99_us);
        busy[which] += st.busy;
      }
    }
    auto cpu_us = [&](int which) {
      return static_cast<double>(cpu[which].count()) /
             static_cast<double>(std::max<std::size_t>(requests[which], 1));
    };
    fmt::print(
        "{:<30} {:>11.0f} {:>9.1f} {:>9.1f} {:>11.0f} {:>9.1f} {:>9.1f} {:>8.3f} {:>8.3f} {:>7} "
        "{:>7}\n",
        sc.name, median(rps[0]), median(p99[0]), cpu_us(0), median(rps[1]), median(p99[1]),
        cpu_us(1), median(rps[0]) / median(rps[1]), cpu_us(0) / cpu_us(1), busy[0], busy[1]);
  }
}

// ---- PostgreSQL -----------------------------------------------------------------------------

struct PgOptions {
  std::optional<std::string> pgbench;  // a path, or a bare name looked up in PATH
  std::optional<std::string> conninfo;
};

// What pgbench reports for one run.
struct PgFigures {
  double tps = 0;
  double latency_ms = 0;
  std::size_t failed = 0;
};

std::string first_line(std::string_view text) {
  std::size_t start = text.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos) return "no message";
  text.remove_prefix(start);
  return std::string(text.substr(0, text.find('\n')));
}

std::optional<std::filesystem::path> find_program(const std::string& given) {
  if (given.find('/') == std::string::npos) return platform::process::find_in_path(given);
  std::error_code ec;
  if (::access(given.c_str(), X_OK) == 0 && std::filesystem::is_regular_file(given, ec)) {
    return given;
  }
  return std::nullopt;
}

// The text after `label` on the line of `out` that starts with it (the last such line).
std::optional<double> figure_after(std::string_view out, std::string_view label) {
  std::optional<double> found;
  std::size_t pos = 0;
  while ((pos = out.find(label, pos)) != std::string_view::npos) {
    if (pos == 0 || out[pos - 1] == '\n') {
      found = std::strtod(std::string(out.substr(pos + label.size(), 32)).c_str(), nullptr);
    }
    pos += label.size();
  }
  return found;
}

// psql and pgbench as child processes, on tables named after this process so that neither a
// user's table nor a concurrent run's is ever touched.
class Postgres {
 public:
  Postgres(std::filesystem::path pgbench, std::filesystem::path psql, std::string conninfo,
           std::filesystem::path dir)
      : pgbench_(std::move(pgbench)),
        psql_(std::move(psql)),
        conninfo_(std::move(conninfo)),
        dir_(std::move(dir)),
        kv_(fmt::format("amberlode_load_{}_kv", ::getpid())),
        audit_(fmt::format("amberlode_load_{}_audit", ::getpid())) {}
  Postgres(const Postgres&) = delete;
  Postgres& operator=(const Postgres&) = delete;
  ~Postgres() {
    if (created_) (void)psql({fmt::format("DROP TABLE IF EXISTS {}, {}", kv_, audit_)});
  }

  // The server's address and settings, refused unless it listens on loopback or a unix socket.
  // Gives the one-line description or why it cannot be used.
  platform::Result<std::string, std::string> probe() {
    auto out = psql(
        {"SELECT coalesce(host(inet_server_addr()), 'unix socket'), "
         "coalesce(inet_server_addr() <<= inet '127.0.0.0/8' OR inet_server_addr() = inet '::1', "
         "true), current_setting('server_version'), current_setting('fsync'), "
         "current_setting('synchronous_commit')"});
    if (!out) return platform::err(out.error());
    std::vector<std::string> f;
    for (std::size_t pos = 0, bar; f.size() < 5; pos = bar + 1) {
      bar = out->find('|', pos);
      f.push_back(first_line(std::string_view(*out).substr(pos, bar - pos)));
      if (bar == std::string::npos) break;
    }
    if (f.size() < 5) return platform::err("unexpected answer from psql: " + first_line(*out));
    if (f[1] != "t") {
      return platform::err(
          fmt::format("the server is at {}, not on loopback or a unix socket", f[0]));
    }
    return fmt::format("PostgreSQL {} at {}, fsync {}, synchronous_commit {}", f[2], f[0], f[3],
                       f[4]);
  }

  // The benchmark's kv table with its rows and an audit table with the service's columns.
  platform::Result<void, std::string> create_tables() {
    created_ = true;
    auto out = psql({
        fmt::format("CREATE TABLE {} (id bigserial PRIMARY KEY, v text)", kv_),
        fmt::format("CREATE TABLE {} (id bigserial PRIMARY KEY, timestamp text NOT NULL DEFAULT "
                    "to_char(now() AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS'), operator_id text "
                    "NOT NULL, operation text NOT NULL, intent text, sql_hash text, rows_affected "
                    "bigint, success integer NOT NULL)",
                    audit_),
        fmt::format("INSERT INTO {} (v) SELECT 'value' FROM generate_series(1, {})", kv_, kRows),
        fmt::format("ANALYZE {}, {}", kv_, audit_),
    });
    if (!out) return platform::err(out.error());
    std::ofstream(dir_ / "point.sql") << fmt::format(
        "\\set id random(1, {})\nSELECT id, v FROM {} WHERE id = :id;\n", kRows, kv_);
    // PostgreSQL computes the audit row's SHA-256 of the statement text in every transaction, as
    // our server does for every request.
    std::ofstream(dir_ / "insert.sql") << fmt::format(
        "BEGIN;\n"
        "INSERT INTO {} (v) VALUES ('v');\n"
        "INSERT INTO {} (operator_id, operation, intent, sql_hash, rows_affected, success) VALUES "
        "('skarrow', 'execute', 'bench', encode(sha256(convert_to('INSERT INTO kv(v) VALUES (?)', "
        "'UTF8')), 'hex'), 1, 1);\n"
        "END;\n",
        kv_, audit_);
    return {};
  }

  // One pgbench run of `script` ("point" or "insert") for `seconds` whole seconds.
  platform::Result<PgFigures, std::string> bench(std::string_view script, std::string_view mode,
                                                 int clients, int seconds) {
    platform::process::SpawnOptions o;
    o.program = pgbench_;
    o.args = {"-n",
              "-f",
              (dir_ / fmt::format("{}.sql", script)).string(),
              "-M",
              std::string(mode),
              "-c",
              std::to_string(clients),
              "-j",
              std::to_string(clients),
              "-T",
              std::to_string(seconds),
              "--",
              conninfo_};
    o.env = {{"PGCONNECT_TIMEOUT", "5"}};
    auto run = platform::process::run_capture(o);
    if (!run) return platform::err(run.error().display());
    auto tps = figure_after(run->out, "tps = ");
    auto latency = figure_after(run->out, "latency average = ");
    if (run->exit_code != 0 || !tps || !latency) {
      return platform::err(first_line(run->err.empty() ? run->out : run->err));
    }
    return PgFigures{*tps, *latency,
                     static_cast<std::size_t>(
                         figure_after(run->out, "number of failed transactions: ").value_or(0))};
  }

 private:
  // Runs each command in turn (each in its own transaction), stopping at the first error; gives
  // what psql printed, or its first line of error.
  platform::Result<std::string, std::string> psql(const std::vector<std::string>& commands) {
    platform::process::SpawnOptions o;
    o.program = psql_;
    o.args = {"-X", "-q", "-tA", "-v", "ON_ERROR_STOP=1", "--dbname=" + conninfo_};
    for (const std::string& c : commands) {
      o.args.push_back("-c");
      o.args.push_back(c);
    }
    o.env = {{"PGCONNECT_TIMEOUT", "5"}};
    auto run = platform::process::run_capture(o);
    if (!run) return platform::err(run.error().display());
    if (run->exit_code != 0) return platform::err(first_line(run->err));
    return std::move(run->out);
  }

  std::filesystem::path pgbench_;
  std::filesystem::path psql_;
  std::string conninfo_;  // may carry a password: never printed
  std::filesystem::path dir_;
  std::string kv_;
  std::string audit_;
  bool created_ = false;
};

// Runs the point query and the audited insert on PostgreSQL with pgbench and prints its figures
// beside the server's (from `results`, keyed as the full run keys them), with the ratios.
// Whatever is missing or unreachable is one line, and the run goes on.
void beside_postgres(const PgOptions& options, const std::filesystem::path& dir, double seconds,
                     std::map<std::string, Stats>& results) {
  fmt::print("\nbeside PostgreSQL (pgbench)\n");
  if (!options.pgbench || !options.conninfo) {
    fmt::print("PostgreSQL: left out: give both --pgbench PATH and --pg CONNINFO\n");
    return;
  }
  auto pgbench = find_program(*options.pgbench);
  if (!pgbench) {
    fmt::print("PostgreSQL: left out: no executable pgbench at {}\n", *options.pgbench);
    return;
  }
  auto psql = find_program((pgbench->parent_path() / "psql").string());
  if (!psql) psql = platform::process::find_in_path("psql");
  if (!psql) {
    fmt::print("PostgreSQL: left out: no psql beside {} nor on PATH\n", pgbench->string());
    return;
  }
  Postgres pg(*pgbench, *psql, *options.conninfo, dir);
  auto described = pg.probe();
  if (!described) {
    fmt::print("PostgreSQL: left out: {}\n", described.error());
    return;
  }
  if (auto created = pg.create_tables(); !created) {
    fmt::print("PostgreSQL: left out: cannot create its tables: {}\n", created.error());
    return;
  }
  // pgbench counts its duration in whole seconds.
  const int whole = std::max(1, static_cast<int>(std::lround(seconds)));
  fmt::print(
      "{}; pgbench -T {}, -c = -j\n"
      "insert: the row and its audit row (SHA-256 computed in SQL) in one transaction; the "
      "server's SQLite syncs its WAL at checkpoints only (synchronous NORMAL)\n",
      *described, whole);

  struct Row {
    const char* name;
    const char* ours;  // key in `results`
    const char* script;
    int clients;
  };
  const Row rows[] = {
      {"point-query, 1 conn", "point-query/1/1", "point", 1},
      {"point-query, 8 conns, 1 db", "point-query/1/8", "point", 8},
      {"point-query, 8 conns, 7 dbs", "point-query/7/8", "point", 8},
      {"execute-insert, 1 conn", "execute-insert/1/1", "insert", 1},
      {"execute-insert, 8 conns, 1 db", "execute-insert/1/8", "insert", 8},
  };
  // Each pgbench run once, shared by the rows that compare with it (PostgreSQL's 8 clients run
  // on its one database).
  std::map<std::string, platform::Result<PgFigures, std::string>> runs;
  auto run = [&](const Row& r,
                 const char* mode) -> const platform::Result<PgFigures, std::string>& {
    std::string k = fmt::format("{}/{}/{}", r.script, mode, r.clients);
    auto it = runs.find(k);
    if (it == runs.end()) it = runs.emplace(k, pg.bench(r.script, mode, r.clients, whole)).first;
    return it->second;
  };
  fmt::print("{:<30} {:<9} {:>12} {:>9} {:>11} {:>9} {:>7} {:>10}\n", "scenario", "PG mode",
             "amberlode/s", "mean us", "PG tps", "mean us", "failed", "amb / PG");
  for (const char* mode : {"simple", "prepared"}) {
    for (const Row& r : rows) {
      const Stats& ours = results[r.ours];
      const auto& theirs = run(r, mode);
      if (!theirs) {
        fmt::print("PostgreSQL: pgbench {} -M {} -c {} failed: {}\n", r.script, mode, r.clients,
                   theirs.error());
        continue;
      }
      fmt::print("{:<30} {:<9} {:>12.0f} {:>9.1f} {:>11.0f} {:>9.1f} {:>7} {:>10.2f}\n", r.name,
                 mode, ours.rps, ours.mean_us, theirs->tps, theirs->latency_ms * 1000,
                 theirs->failed, theirs->tps > 0 ? ours.rps / theirs->tps : 0.0);
    }
  }
}

}  // namespace

// Our functions against SQLite's on values of at most 1 kB: each round scans a table of such
// values once per connection, in alternating order, so that both see the same machine.
void compare_functions(double seconds) {
  constexpr int kValues = 2000;
  auto open = [](bool ours, const amberlode::CallLimit& limit) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE, nullptr);
    if (ours && amberlode::install_bounded_functions(db, limit) != SQLITE_OK) {
      fmt::print("functions: cannot install ours\n");
    }
    sqlite3_exec(db, "CREATE TABLE t(v TEXT)", nullptr, nullptr, nullptr);
    sqlite3_exec(db, "CREATE TABLE j(a TEXT, b TEXT)", nullptr, nullptr, nullptr);
    return db;
  };
  amberlode::CallLimit limit;  // armed, as under a request
  limit.arm(Clock::now() + std::chrono::hours(1));
  sqlite3* dbs[2] = {open(false, limit), open(true, limit)};
  std::mt19937 rng(7);
  const std::string letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ é日";
  for (sqlite3* db : dbs) {
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO t VALUES (?)", -1, &insert, nullptr);
    rng.seed(7);
    for (int i = 0; i < kValues; ++i) {
      std::size_t length = 16 + rng() % (1000 - 16 - 8);
      std::string v;
      while (v.size() < length) v += letters[rng() % letters.size()];
      if (i % 3 == 0) v.insert(rng() % v.size(), "needle");
      sqlite3_bind_text(insert, 1, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
      sqlite3_step(insert);
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    // JSON pairs for json_patch: a target of 2 to 34 members (small objects are scanned, larger
    // ones get a name table), a patch of 1 to 8 that shares some names, nulls and nested objects.
    sqlite3_prepare_v2(db, "INSERT INTO j VALUES (?, ?)", -1, &insert, nullptr);
    auto object = [&rng](int members, int names) {
      std::string o = "{";
      for (int m = 0; m < members; ++m) {
        if (m > 0) o += ',';
        o += fmt::format("\"name{}\":", rng() % names);
        switch (rng() % 5) {
          case 0:
            o += "null";
            break;
          case 1:
            o += fmt::format("{{\"x\":{},\"y\":null}}", rng() % 1000);
            break;
          case 2:
            o += fmt::format("\"text {}\"", rng() % 100000);
            break;
          default:
            o += fmt::format("{}", rng() % 100000);
            break;
        }
      }
      return o + "}";
    };
    for (int i = 0; i < kValues; ++i) {
      std::string a = object(2 + static_cast<int>(rng() % 33), 60);
      std::string b = object(1 + static_cast<int>(rng() % 8), 60);
      sqlite3_bind_text(insert, 1, a.data(), static_cast<int>(a.size()), SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 2, b.data(), static_cast<int>(b.size()), SQLITE_TRANSIENT);
      sqlite3_step(insert);
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  const char* const kCases[][2] = {
      {"like %x%", "SELECT count(*) FROM t WHERE v LIKE '%needle%'"},
      {"like x%", "SELECT count(*) FROM t WHERE v LIKE 'ab%'"},
      {"like _%_", "SELECT count(*) FROM t WHERE v LIKE '_e%d_e%'"},
      {"like escape", "SELECT count(*) FROM t WHERE v LIKE '%ne#_dle%' ESCAPE '#'"},
      {"glob", "SELECT count(*) FROM t WHERE v GLOB '*[n]eed?e*'"},
      {"instr", "SELECT count(*) FROM t WHERE instr(v, 'needle') > 0"},
      {"instr miss", "SELECT count(*) FROM t WHERE instr(v, 'zzzq') > 0"},
      {"replace", "SELECT sum(length(replace(v, 'needle', 'pin'))) FROM t"},
      {"trim", "SELECT sum(length(trim(v, 'abcé'))) FROM t"},
      {"json_patch", "SELECT sum(length(json_patch(a, b))) FROM j"},
      {"json_patch s", "SELECT sum(length(json_patch(a, b))) FROM j WHERE length(a) < 200"},
  };
  fmt::print("\nfunctions on {} values of 16 B to 1 kB, one scan per round, median us per scan\n",
             kValues);
  fmt::print("{:<12} {:>10} {:>10} {:>8} {:>7}\n", "function", "sqlite", "ours", "ratio", "rounds");
  const auto budget = std::chrono::duration<double>(seconds);
  for (const auto& c : kCases) {
    sqlite3_stmt* stmts[2] = {nullptr, nullptr};
    for (int k = 0; k < 2; ++k) sqlite3_prepare_v2(dbs[k], c[1], -1, &stmts[k], nullptr);
    std::vector<double> times[2];
    sqlite3_int64 answers[2] = {0, 0};
    auto end = Clock::now() + budget;
    for (int round = 0; round < 1000 && (round < 10 || Clock::now() < end); ++round) {
      for (int j = 0; j < 2; ++j) {
        int k = (round + j) % 2;
        auto t0 = Clock::now();
        sqlite3_step(stmts[k]);
        answers[k] = sqlite3_column_int64(stmts[k], 0);
        sqlite3_reset(stmts[k]);
        times[k].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
    }
    double builtin = bench::median(times[0]);
    double ours = bench::median(times[1]);
    fmt::print("{:<12} {:>10.1f} {:>10.1f} {:>7.2f}x {:>7}{}\n", c[0], builtin, ours,
               ours / builtin, times[0].size(),
               answers[0] == answers[1] ? "" : "  (answers differ!)");
    for (sqlite3_stmt* s : stmts) sqlite3_finalize(s);
  }
  for (sqlite3* db : dbs) sqlite3_close(db);
}

int main(int argc, char** argv) {
  double seconds = 1.0;
  bool large = false;
  bool only_bystanders = false;
  bool only_large_requests = false;
  std::optional<std::filesystem::path> compare_path;
  PgOptions pg;
  // The flood of one port opens 1,500 connections, and the servers inherit the limit.
  if (rlimit fds{}; ::getrlimit(RLIMIT_NOFILE, &fds) == 0) {
    fds.rlim_cur = fds.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &fds);
  }
  std::filesystem::path server_path =
      std::filesystem::canonical("/proc/self/exe").parent_path() / "amberlode-server";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view a = argv[i];
    if (a == "--seconds") seconds = std::clamp(std::atof(argv[i + 1]), 0.1, 10.0);
    if (a == "--server") server_path = argv[i + 1];
    if (a == "--unread") large = std::string_view(argv[i + 1]) == "yes";
    if (a == "--compare") compare_path = argv[i + 1];
    if (a == "--pgbench") pg.pgbench = argv[i + 1];
    if (a == "--pg") pg.conninfo = argv[i + 1];
    if (a == "--bystanders") only_bystanders = std::string_view(argv[i + 1]) == "yes";
    if (a == "--large-requests") only_large_requests = std::string_view(argv[i + 1]) == "yes";
  }

  // Removed on every way out, the early ones included.
  struct Scratch {
    std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("amberlode-load-" + std::to_string(::getpid()));
    ~Scratch() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  } scratch;
  const std::filesystem::path& tmp = scratch.path;
  std::filesystem::create_directories(tmp);
  // For the bystanders the server gets two processors, so two lanes: the costly statement
  // shares its lane with the connections made before it, the case that shows a held lane.
  std::optional<cpu_set_t> own_cpus;
  if (only_bystanders) {
    cpu_set_t all, two;
    CPU_ZERO(&two);
    if (::sched_getaffinity(0, sizeof all, &all) == 0) {
      for (int cpu = 0, n = 0; cpu < CPU_SETSIZE && n < 2; ++cpu) {
        if (CPU_ISSET(cpu, &all)) {
          CPU_SET(cpu, &two);
          ++n;
        }
      }
      if (::sched_setaffinity(0, sizeof two, &two) == 0) own_cpus = all;
    }
  }
  auto started = start_server(server_path, tmp / "data");
  if (own_cpus) ::sched_setaffinity(0, sizeof *own_cpus, &*own_cpus);
  if (!started) return 1;
  platform::process::Child* child = &started->child;
  const std::string address = started->address;
  if (only_bystanders) {
    bystanders(address);
    child->kill();
    return 0;
  }
  if (only_large_requests) {
    std::optional<RunningServer> other;
    if (compare_path && !(other = start_server(*compare_path, tmp / "compare"))) return 1;
    std::vector<std::pair<std::string, const RunningServer*>> servers = {
        {server_path.string(), &*started}};
    if (other) servers.emplace_back(compare_path->string(), &*other);
    large_requests(servers);
    if (other) other->child.kill();
    child->kill();
    return 0;
  }
  if (compare_path) {
    auto other = start_server(*compare_path, tmp / "compare");
    if (!other) return 1;
    if (pg.pgbench || pg.conninfo) {
      fmt::print("PostgreSQL: left out: its figures belong to the full run, not --compare\n\n");
    }
    compare(*started, server_path, *other, *compare_path, seconds);
    const std::vector<std::pair<std::string, const RunningServer*>> both = {
        {server_path.string(), &*started}, {compare_path->string(), &*other}};
    flooded_port(both);
    waiting_empty_texts(both);
    other->child.kill();
    child->kill();
    compare_functions(seconds);
    return 0;
  }

  fmt::print("amberlode-load: {} s per scenario, {} hardware threads, server pid {}\n\n", seconds,
             std::thread::hardware_concurrency(), child->pid());
  fmt::print("{:<14} {:<9} {:>5} {:>11} {:>10} {:>10} {:>9} {:>6} {:>6}\n", "kind", "databases",
             "conns", "requests/s", "p50 us", "p99 us", "count", "errors", "busy");

  struct Kind {
    const char* name;
    std::function<std::string(const Db&, int, std::uint64_t)> make;
    const char* mark;
  };
  const Kind kinds[] = {
      {"point-query",
       [](const Db& db, int t, std::uint64_t i) {
         return query_body(db.op, db.name, "SELECT id, v FROM kv WHERE id = ?", {key(i, t)});
       },
       "\"row_count\":1"},
      {"execute-insert",
       [](const Db& db, int, std::uint64_t) {
         return execute_body(db.op, db.name, "INSERT INTO kv(v) VALUES (?)", {"v"}, "bench");
       },
       "\"success\":true"},
      {"transaction-10",
       [](const Db& db, int, std::uint64_t) {
         std::vector<Op> ops(10, Op{"INSERT INTO kv(v) VALUES (?)", {"v"}});
         return transaction_body(db.op, db.name, ops, "bench");
       },
       "\"success\":true"},
      // What a service does: point queries, one request in ten an audited INSERT.
      {"mixed-1/10", [](const Db& db, int t, std::uint64_t i) { return mixed_body(db, t, i); },
       "\"success\":true"},
  };
  std::map<std::string, Stats> results;
  // Point queries and the mixed load also run with 64 and 100 connections on one database, more
  // than a short queue per database would hold: each request waits its turn, none is refused.
  auto wanted = [](std::string_view kind, bool spread, int conns) {
    if (conns == 1 && spread) return false;  // one connection uses one database either way
    if (kind == "mixed-1/10") return !spread && conns >= 64;
    if (conns >= 64) return kind == "point-query" && !spread;
    return true;
  };
  for (const Kind& k : kinds) {
    for (bool spread : {false, true}) {
      for (int conns : {1, 8, 32, 64, 100}) {
        if (!wanted(k.name, spread, conns)) continue;
        Stats s = run_load(
            address, conns, seconds,
            [&](int t, std::uint64_t i) { return k.make(pick(spread, t), t, i); }, k.mark);
        print_row(k.name, spread ? "7" : "1", conns, s);
        results[fmt::format("{}/{}/{}", k.name, spread ? 7 : 1, conns)] = s;
      }
    }
  }
  for (int conns : {1, 8, 32}) {
    Stats s = run_load(
        address, conns, seconds, [](int, std::uint64_t) { return health_body(); },
        "\"healthy\":true");
    print_row("health-check", "-", conns, s);
    results[fmt::format("health/{}", conns)] = s;
  }

  // Floors.
  fmt::print("\nfloors\n");
  Stats echo1, echo8, bare1;
  {
    BlockingEchoServer bare;
    std::string body = query_body("skarrow", "skarrow", "SELECT id, v FROM kv WHERE id = ?", {"1"});
    bare1 = run_load(
        bare.address(), 1, seconds, [&](int, std::uint64_t) { return body; }, "Query");
    print_row("blocking echo", "-", 1, bare1);
  }
  {
    EchoServer echo;
    std::string body = query_body("skarrow", "skarrow", "SELECT id, v FROM kv WHERE id = ?", {"1"});
    echo1 = run_load(
        echo.address(), 1, seconds, [&](int, std::uint64_t) { return body; }, "Query");
    echo8 = run_load(
        echo.address(), 8, seconds, [&](int, std::uint64_t) { return body; }, "Query");
    print_row("echo", "-", 1, echo1);
    print_row("echo", "-", 8, echo8);
  }
  Stats ip_point, ip_exec, ip_tx;
  {
    InProcess ip(tmp / "inprocess.db");
    ip_point = time_in_process(seconds, [&](std::uint64_t i) { ip.point(key(i, 0)); });
    ip_exec = time_in_process(seconds, [&](std::uint64_t) { ip.execute("v"); });
    ip_tx = time_in_process(seconds, [&](std::uint64_t) { ip.transaction("v"); });
    print_row("in-proc point", "1", 1, ip_point);
    print_row("in-proc exec", "1", 1, ip_exec);
    print_row("in-proc tx-10", "1", 1, ip_tx);
  }
  if (pg.pgbench || pg.conninfo) beside_postgres(pg, tmp, seconds, results);

  // Memory: idle connections, then connections that announce 10 MiB and send nothing.
  fmt::print("\nmemory (server resident set)\n");
  {
    constexpr int kStalled = 50;
    long before = rss_kib(child->pid());
    std::vector<Client> stalled;
    for (int i = 0; i < kStalled; ++i) {
      if (auto c = Client::connect(address)) {
        (void)c->send_raw(std::string("\x00\xa0\x00\x00", 4));  // 10,485,760 announced
        stalled.push_back(std::move(c).value());
      }
    }
    Client probe = *Client::connect(address);
    (void)probe.call(health_body());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    long after = rss_kib(child->pid());
    fmt::print("stalled 10 MiB frames: {} -> {:.1f} KiB each\n", stalled.size(),
               static_cast<double>(after - before) / static_cast<double>(stalled.size()));
    stalled.clear();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Below the server's limit of open connections (1,000), beside the probe.
    constexpr int kIdle = 900;
    before = rss_kib(child->pid());
    std::vector<Client> idle;
    for (int i = 0; i < kIdle; ++i) {
      if (auto c = Client::connect(address)) idle.push_back(std::move(c).value());
    }
    // All accepted and their tasks started.
    if (auto r = idle.back().call(health_body());
        !r || r->find("\"healthy\":true") == std::string::npos) {
      fmt::print("idle connections: the last one was not served\n");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    after = rss_kib(child->pid());
    fmt::print("idle connections: {} -> {:.1f} KiB each\n", idle.size(),
               static_cast<double>(after - before) / static_cast<double>(idle.size()));
  }

  // Large answers: about 200 MB made of 1 KB rows, and one 150 MB BLOB (200 MB of base64).
  fmt::print("\nlarge answers (server peak resident set)\n");
  const std::string many_rows =
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 200000) "
      "SELECT x, hex(zeroblob(495)) AS pad FROM c";
  large_answer(address, child->pid(), "200k rows of 1 KB", many_rows);
  large_answer(address, child->pid(), "one 150 MB BLOB", "SELECT randomblob(150000000) AS b");
  if (large) unread_answers(address, child->pid(), many_rows);

  auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
  const Stats& q1 = results["point-query/1/1"];
  fmt::print("\nratios\n");
  fmt::print("point-query p50, 1 conn / echo p50, 1 conn:          {:.2f}  (target <= 2)\n",
             ratio(q1.p50_us, echo1.p50_us));
  fmt::print(
      "point-query p50, 1 conn / (blocking echo + in-process) p50: {:.2f}  (target <= 1.3)\n",
      ratio(q1.p50_us, bare1.p50_us + ip_point.p50_us));
  fmt::print("point-query throughput, 8 conns on 1 db / 1 conn:    {:.2f}  (target >= 3)\n",
             ratio(results["point-query/1/8"].rps, q1.rps));
  fmt::print("execute-insert throughput, 8 conns on 1 db / in-process: {:.2f}  (target >= 0.8)\n",
             ratio(results["execute-insert/1/8"].rps, ip_exec.rps));
  fmt::print("point-query throughput, 8 conns over 7 dbs / 1 conn: {:.2f}  (target >= 6)\n",
             ratio(results["point-query/7/8"].rps, q1.rps));
  fmt::print("point-query throughput, 100 conns / 64 conns on 1 db: {:.2f}, p99 {:.2f}\n",
             ratio(results["point-query/1/100"].rps, results["point-query/1/64"].rps),
             ratio(results["point-query/1/100"].p99_us, results["point-query/1/64"].p99_us));
  for (const Kind& k : kinds) {
    if (!wanted(k.name, true, 8)) continue;  // the mix runs on one database only
    fmt::print("{:<15} throughput, 8 conns over 7 dbs / 1 conn: {:.2f}  (target >= 4)\n", k.name,
               ratio(results[fmt::format("{}/7/8", k.name)].rps,
                     results[fmt::format("{}/1/1", k.name)].rps));
  }
  fmt::print("point-query p50, 1 conn / in-process p50:            {:.2f}\n",
             ratio(q1.p50_us, ip_point.p50_us));
  fmt::print("execute p50, 1 conn / in-process p50:                {:.2f}\n",
             ratio(results["execute-insert/1/1"].p50_us, ip_exec.p50_us));
  fmt::print("transaction-10 p50, 1 conn / in-process p50:         {:.2f}\n",
             ratio(results["transaction-10/1/1"].p50_us, ip_tx.p50_us));

  child->kill();
  compare_functions(seconds);
  return 0;
}
