// like-prefix: what a prefix search by LIKE or GLOB costs on 1,000,000 indexed rows through a real
// amberlode-server child, beside the sqlite3 program and the C API on the same file, with the
// plan each one takes (the service registers its own like and glob, which SQLite's planner
// cannot turn into an index range); the same range written by hand and a health check are the
// floors. Then what one call of SQLite's own LIKE or GLOB costs over a large value against the
// service's, which ends at its limit: the reason the service keeps its own.
// Bounded: a fixed number of queries per figure; the longest single call runs some 12 s.
//
// Usage: like-prefix [--server PATH] [--sqlite3 PATH] [--runs N]
#include <amberlode/bounded_functions.h>
#include <amberlode_client/client.h>

#include <platform/process.h>

#include "bench_stats.h"

#include <fmt/format.h>
#include <sqlite3.h>
#include <unistd.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace amberlode::client;

constexpr const char* kOperator = "skarrow";
constexpr const char* kDatabase = "skarrow";
constexpr int kRowCount = 1'000'000;
// Rows per insert request: each one well inside a request's deadline.
constexpr int kRowsPerInsert = 100'000;

struct Search {
  const char* label;
  const char* where;
};
// The prefix 'abc' is three of eight hex digits: some 244 of the rows.
const Search kSearches[] = {
    {"LIKE 'abc%' (NOCASE index)", "w LIKE 'abc%'"},
    {"GLOB 'abc*' (BINARY index)", "w GLOB 'abc*'"},
    {"range by hand (BINARY index)", "w >= 'abc' AND w < 'abd'"},
};

double micros_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

std::string free_address() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return "127.0.0.1:" + std::to_string(a.local_endpoint().port());
}

// The text of the "detail" fields of an EXPLAIN QUERY PLAN answer, joined by " / ".
std::string plan_details(const std::string& answer) {
  std::string out;
  constexpr std::string_view kKey = "\"detail\":\"";
  for (auto at = answer.find(kKey); at != std::string::npos; at = answer.find(kKey, at)) {
    at += kKey.size();
    auto end = answer.find('"', at);
    if (!out.empty()) out += " / ";
    out += answer.substr(at, end - at);
  }
  return out.empty() ? answer.substr(0, 200) : out;
}

// ---- the service ---------------------------------------------------------------------------

struct RunningServer {
  platform::process::Child child;
  std::string address;
  ~RunningServer() { child.kill(); }
};

std::optional<Client> connect_when_up(const std::string& address) {
  for (int i = 0; i < 500; ++i) {
    if (auto c = Client::connect(address)) return std::move(c).value();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

bool fill(Client& c) {
  const std::string ddl[] = {
      "CREATE TABLE words(id INTEGER PRIMARY KEY, w TEXT)",
      "CREATE INDEX words_nocase ON words(w COLLATE NOCASE)",
      "CREATE INDEX words_binary ON words(w)",
  };
  for (const auto& sql : ddl) {
    auto r = c.call(execute_body(kOperator, kDatabase, sql));
    if (!r || r->find("\"success\":true") == std::string::npos) {
      fmt::print(stderr, "{}: {}\n", sql, r ? *r : r.error().display());
      return false;
    }
  }
  // Eight lower-case hex digits spread over the whole range, the same on every run.
  for (int from = 1; from <= kRowCount; from += kRowsPerInsert) {
    std::string sql = fmt::format(
        "WITH RECURSIVE n(i) AS (SELECT {} UNION ALL SELECT i + 1 FROM n WHERE i < {}) "
        "INSERT INTO words(w) SELECT printf('%08x', (i * 2654435761) % 4294967296) FROM n",
        from, from + kRowsPerInsert - 1);
    auto r = c.call(execute_body(kOperator, kDatabase, sql));
    if (!r || r->find("\"success\":true") == std::string::npos) {
      fmt::print(stderr, "fill: {}\n", r ? *r : r.error().display());
      return false;
    }
  }
  return true;
}

// The median round trip of `runs` calls of `body` on one connection, in microseconds.
double service_median(Client& c, const std::string& body, int runs) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    auto r = c.call(body);
    times.push_back(micros_since(t0));
    if (!r || r->find("\"success\":false") != std::string::npos) {
      fmt::print(stderr, "request failed: {}\n", r ? *r : r.error().display());
      return -1;
    }
  }
  return bench::median(times);
}

// ---- the C API and the sqlite3 program on the same file --------------------------------------

// The median time of `runs` runs of `sql` to its end, in microseconds.
double api_median(sqlite3* db, const std::string& sql, int runs) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr);
    while (sqlite3_step(s) == SQLITE_ROW) {
    }
    sqlite3_finalize(s);
    times.push_back(micros_since(t0));
  }
  return bench::median(times);
}

std::string api_plan(sqlite3* db, const std::string& sql) {
  std::string out;
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(db, ("EXPLAIN QUERY PLAN " + sql).c_str(), -1, &s, nullptr);
  while (sqlite3_step(s) == SQLITE_ROW) {
    if (!out.empty()) out += " / ";
    out += reinterpret_cast<const char*>(sqlite3_column_text(s, 3));
  }
  sqlite3_finalize(s);
  return out;
}

// Seconds the sqlite3 program takes to open `file` and run `sql` `count` times.
double cli_seconds(const fs::path& cli, const fs::path& file, const fs::path& scratch,
                   const std::string& sql, int count) {
  const fs::path script = scratch / "queries.sql";
  {
    std::ofstream out(script, std::ios::trunc);
    for (int i = 0; i < count; ++i) out << sql << ";\n";
  }
  platform::process::SpawnOptions options;
  options.program = cli;
  options.search_path = true;
  options.args = {"-batch", "-readonly", file.string(), ".read " + script.string()};
  options.output_file = scratch / "cli-output";
  auto t0 = Clock::now();
  auto child = platform::process::spawn(options);
  if (!child) return -1;
  auto status = child->wait();
  if (!status || *status != 0) return -1;
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Queries per run of the sqlite3 program: enough that its start, some milliseconds, is small
// beside them.
constexpr int kCliQueries = 2000;

// The median, over five pairs of runs, of the program's time per query in microseconds:
// kCliQueries queries less one trivial one, so that its start is left out.
double cli_median(const fs::path& cli, const fs::path& file, const fs::path& scratch,
                  const std::string& sql) {
  std::vector<double> per_query;
  for (int pair = 0; pair < 5; ++pair) {
    double many = cli_seconds(cli, file, scratch, sql, kCliQueries);
    double none = cli_seconds(cli, file, scratch, "SELECT 1", 1);
    if (many < 0 || none < 0) return -1;
    per_query.push_back((many - none) * 1e6 / kCliQueries);
  }
  return bench::median(per_query);
}

// ---- one call over a large value ---------------------------------------------------------------

// Seconds one `value LIKE/GLOB pattern` takes on `db`, and its outcome. `limit`, when given, is
// armed one second ahead just before the call and disarmed after it.
std::pair<double, std::string> one_call(sqlite3* db, std::size_t value_bytes, const std::string& op,
                                        const std::string& pattern, amberlode::CallLimit* limit) {
  sqlite3_stmt* s = nullptr;
  std::string sql = "SELECT ?1 " + op + " ?2";
  sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr);
  std::string value(value_bytes, 'a');
  sqlite3_bind_text(s, 1, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
  sqlite3_bind_text(s, 2, pattern.data(), static_cast<int>(pattern.size()), SQLITE_STATIC);
  auto t0 = Clock::now();
  if (limit != nullptr) limit->arm(t0 + std::chrono::seconds(1));
  int rc = sqlite3_step(s);
  double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  if (limit != nullptr) limit->disarm();
  std::string outcome = rc == SQLITE_ROW ? fmt::format("{}", sqlite3_column_int(s, 0))
                                         : std::string(sqlite3_errmsg(db));
  sqlite3_finalize(s);
  return {seconds, outcome};
}

void large_values() {
  fmt::print(
      "\nOne call over a large value of 'a's: SQLite's own (one VM step, never interrupted)\n"
      "against the service's with its limit 1 s away. Pattern limit {} bytes on both.\n\n",
      amberlode::kLikePatternMaxBytes);
  fmt::print("{:<28} {:>9} {:>7} {:>12} {:>12} {:>16}\n", "pattern", "value MiB", "bytes",
             "sqlite s", "service s", "service outcome");
  sqlite3* builtin = nullptr;
  sqlite3* own = nullptr;
  sqlite3_open(":memory:", &builtin);
  sqlite3_open(":memory:", &own);
  amberlode::CallLimit limit;
  sqlite3_limit(builtin, SQLITE_LIMIT_LIKE_PATTERN_LENGTH, amberlode::kLikePatternMaxBytes);
  if (amberlode::install_bounded_functions(own, limit) != SQLITE_OK) {
    fmt::print(stderr, "cannot install the service's functions\n");
    sqlite3_close(builtin);
    sqlite3_close(own);
    return;
  }
  struct Case {
    const char* label;
    std::size_t mib;
    const char* op;
    std::string pattern;
  };
  const Case cases[] = {
      {"'%' 998×'a' 'b'", 1, "LIKE", "%" + std::string(998, 'a') + "b"},
      {"'%' 998×'a' 'b'", 10, "LIKE", "%" + std::string(998, 'a') + "b"},
      {"'*' 998×'a' 'b'", 10, "GLOB", "*" + std::string(998, 'a') + "b"},
      {"'%a'", 256, "LIKE", "%a"},
      {"'%' 15×'a' 'b'", 256, "LIKE", "%" + std::string(15, 'a') + "b"},
  };
  for (const Case& c : cases) {
    auto [sqlite_s, sqlite_outcome] = one_call(builtin, c.mib << 20, c.op, c.pattern, nullptr);
    auto [own_s, own_outcome] = one_call(own, c.mib << 20, c.op, c.pattern, &limit);
    fmt::print("{:<28} {:>9} {:>7} {:>12.3f} {:>12.3f} {:>16}\n",
               fmt::format("{} {}", c.op, c.label), c.mib, c.pattern.size(), sqlite_s, own_s,
               own_outcome);
  }
  sqlite3_close(builtin);
  sqlite3_close(own);
}

}  // namespace

int main(int argc, char** argv) {
  fs::path server_path = fs::canonical("/proc/self/exe").parent_path() / "amberlode-server";
  fs::path cli = "sqlite3";
  int runs = 200;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view a = argv[i];
    if (a == "--server") server_path = argv[i + 1];
    if (a == "--sqlite3") cli = argv[i + 1];
    if (a == "--runs") runs = std::clamp(std::atoi(argv[i + 1]), 5, 10'000);
  }

  struct Scratch {
    fs::path path = fs::temp_directory_path() / ("like-prefix-" + std::to_string(::getpid()));
    ~Scratch() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  } scratch;
  fs::create_directories(scratch.path / "data");

  const std::string address = free_address();
  platform::process::SpawnOptions options;
  options.program = server_path;
  options.env = {{"AMBERLODE_DATA_DIR", (scratch.path / "data").string()},
                 {"AMBERLODE_LISTEN_ADDR", address},
                 {"AMBERLODE_LOG", "amberlode_service=warn"},
                 {"NO_COLOR", "1"}};
  auto child = platform::process::spawn(options);
  if (!child) {
    fmt::print(stderr, "cannot start {}: {}\n", server_path.string(), child.error().display());
    return 1;
  }
  RunningServer server{std::move(child).value(), address};
  auto conn = connect_when_up(address);
  if (!conn) {
    fmt::print(stderr, "{} did not start\n", server_path.string());
    return 1;
  }
  auto t0 = Clock::now();
  if (!fill(*conn)) return 1;
  fmt::print("{} rows with a NOCASE and a BINARY index on w, made in {:.1f} s\n\n", kRowCount,
             micros_since(t0) / 1e6);

  const fs::path file = scratch.path / "data" / (std::string(kDatabase) + ".db");
  sqlite3* api = nullptr;
  if (sqlite3_open_v2(file.c_str(), &api, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    fmt::print(stderr, "cannot open {}\n", file.string());
    return 1;
  }
  const double health = service_median(*conn, health_body(), runs);
  fmt::print(
      "Medians of {} queries, in ms; the service's round trip includes its health check\n"
      "round trip of {:.3f} ms. sqlite3 program: the mean of {} queries, its start left out.\n\n",
      runs, health / 1e3, kCliQueries);
  fmt::print("{:<30} {:>10} {:>10} {:>10} {:>10}  {}\n", "search", "service", "sqlite3", "C API",
             "ratio", "plans: service | SQLite");
  for (const Search& s : kSearches) {
    const std::string sql = fmt::format("SELECT count(*) FROM words WHERE {}", s.where);
    auto plan = conn->call(query_body(kOperator, kDatabase, "EXPLAIN QUERY PLAN " + sql));
    const double service_us = service_median(*conn, query_body(kOperator, kDatabase, sql), runs);
    const double cli_us = cli_median(cli, file, scratch.path, sql);
    const double api_us = api_median(api, sql, runs);
    fmt::print("{:<30} {:>10.3f} {:>10.3f} {:>10.3f} {:>9.1f}×  {} | {}\n", s.label,
               service_us / 1e3, cli_us / 1e3, api_us / 1e3, service_us / std::max(cli_us, 1e-3),
               plan ? plan_details(*plan) : plan.error().display(), api_plan(api, sql));
  }
  sqlite3_close(api);
  server.child.kill();
  large_values();
  return 0;
}
