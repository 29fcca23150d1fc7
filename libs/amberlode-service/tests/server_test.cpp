// The service as a process: real amberlode-server children on loopback ports, real SQLite files.
#include "server_process.h"

#include <amberlode/statement_guard.h>

#include <amberlode_client/client.h>

#include <platform/digest.h>
#include <platform/process.h>

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/json.hpp>

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

namespace amberlode {
namespace {

using namespace amberlode::client;
using testing::ServerOptions;
using testing::ServerProcess;
using testing::TempDir;
namespace json = boost::json;

// Gives each test a temporary folder of its own. Servers are locals of the test bodies, so they
// are killed before `dir_` goes. Two servers started one after the other in one test use the same
// data folder, which is how a test can look at what an earlier process stored.
class ServerTest : public ::testing::Test {
 protected:
  // `listen_addr` stays unset and `wait_ready` stays true, so the server returned here has a free
  // port and already accepts connections. A failed start throws from the ServerProcess constructor
  // and fails the test.
  std::unique_ptr<ServerProcess> start(std::optional<std::string> log_filter = std::nullopt) {
    ServerOptions options;
    options.data_dir = data_dir();
    options.working_dir = dir_.path();
    options.log_filter = std::move(log_filter);
    return std::make_unique<ServerProcess>(std::move(options));
  }
  std::filesystem::path data_dir() const { return dir_.path() / "data"; }
  Client connect(const ServerProcess& server) {
    auto c = Client::connect(server.address());
    if (!c) ADD_FAILURE() << c.error().display();
    return std::move(c).value();
  }
  // A failed call comes back as "<message>". That cannot equal a JSON reply, so a comparison fails
  // and shows the reason.
  static std::string call(Client& c, const std::string& body) {
    auto r = c.call(body);
    if (!r) return "<" + r.error().display() + ">";
    return *r;
  }
  // Needs a reply that is a JSON object. The "<message>" text of a failed call is not JSON, so
  // parsing it throws and ends the test.
  static json::object call_json(Client& c, const std::string& body) {
    return json::parse(call(c, body)).as_object();
  }

  TempDir dir_;
};

// The whole reply to a Query that succeeds without yielding rows, be it an empty SELECT or an
// INSERT sent as a Query.
constexpr const char* kOk0 =
    R"({"type":"QueryResult","success":true,"rows":[],"row_count":0,"error":null})";

TEST_F(ServerTest, AnswersEveryRequestKind) {
  // The steps share one connection and one database and build on each other, so a step added or
  // moved changes the ids and counts that later replies expect. The audited writes take audit ids
  // in turn: the CREATE 1, the insert of 'one' 2, the insert of 'two' 3. The UPDATE after them
  // inserts nothing itself and so reports 3.
  auto server = start();
  Client c = connect(*server);
  // An empty `reply` means that the request is sent but its answer is not compared.
  struct Step {
    std::string body;
    std::string reply;
  };
  // Before the "dropper" transaction `t` holds one, two and THREE, since "fails" was rolled back.
  // Its insert makes four rows, the DELETE removes four, and DROP TABLE leaves SQLite's count at
  // 4: results 1, 4, 4, and 9 in the audit row. "fails" has no audit row, so three are listed.
  // Their `sql_hash` is the same although the statements differ, so for a transaction it does not
  // tell which statements ran.
  const Step steps[] = {
      {health_body(),
       R"({"type":"HealthCheckResult","healthy":true,"status":"Amberlode service is healthy","latency_ms":0})"},
      {info_body("skarrow", "skarrow"),
       R"({"type":"DatabaseInfoResult","success":false,"database":"skarrow","size_bytes":0,)"
       R"("table_count":0,"encrypted":false,"error":"Database not found: skarrow"})"},
      {health_body("skarrow"),
       R"({"type":"HealthCheckResult","healthy":false,"status":"Database 'skarrow' error: )"
       R"(Database not found: skarrow","latency_ms":0})"},
      {health_body("a.b"),
       R"({"type":"HealthCheckResult","healthy":false,"status":"Database 'a.b' error: )"
       R"(Validation error: Invalid database name: a.b","latency_ms":0})"},
      {info_body("velmora-central", "central"),
       R"({"type":"DatabaseInfoResult","success":false,"database":"central","size_bytes":0,)"
       R"("table_count":0,"encrypted":false,"error":"Database not found: central"})"},
      {info_body("skarrow", "central"),
       R"({"type":"Error","code":"PERMISSION_DENIED","message":"Permission denied: Operator )"
       R"('skarrow' has no access to database 'central'"})"},
      {query_body("nobody", "skarrow", "SELECT 1"),
       R"({"type":"Error","code":"PERMISSION_DENIED","message":"Unknown operator: nobody"})"},
      {execute_body("skarrow", "skarrow",
                    "CREATE TABLE t(id INTEGER PRIMARY KEY AUTOINCREMENT, v TEXT, r REAL, b BLOB)",
                    {}, "schema"),
       R"({"type":"ExecuteResult","success":true,"rows_affected":1,"last_insert_id":1,"error":null})"},
      {execute_body("skarrow", "skarrow", "INSERT INTO t(v, r) VALUES (?1, ?2)", {"one", "2"},
                    "add"),
       R"({"type":"ExecuteResult","success":true,"rows_affected":1,"last_insert_id":1,"error":null})"},
      // Parameters are bound as TEXT; the REAL column's affinity turns "2" into 2.0.
      {query_body("skarrow", "skarrow", "SELECT v, r, 2 AS i, 2.0 AS d FROM t WHERE v = ?",
                  {"one"}),
       R"({"type":"QueryResult","success":true,"rows":[{"d":2.0,"i":2,"r":2.0,"v":"one"}],)"
       R"("row_count":1,"error":null})"},
      {query_body("skarrow", "skarrow",
                  "SELECT 1 AS b, 2 AS a, 3 AS B, 4 AS a, 1e999 AS inf, x'0102' AS bl, "
                  "x'' AS empty, CAST(x'61ff62' AS TEXT) AS bad, NULL AS n, 1e20 AS big"),
       "{\"type\":\"QueryResult\",\"success\":true,\"rows\":[{\"B\":3,\"a\":4,\"b\":1,"
       "\"bad\":\"a\xef\xbf\xbd"
       "b\",\"big\":1e+20,\"bl\":\"AQI=\",\"empty\":\"\",\"inf\":null,"
       "\"n\":null}],\"row_count\":1,\"error\":null}"},
      {query_body("skarrow", "skarrow", "SELECT * FROM t WHERE 0"), kOk0},
      {query_body("skarrow", "skarrow", "SELECT ?", {"a", "b"}),
       R"({"type":"QueryResult","success":false,"rows":[],"row_count":0,"error":"Database error: )"
       R"(Query failed: Wrong number of parameters passed to query. Got 2, needed 1"})"},
      {query_body("skarrow", "skarrow", "SELECT ?, ?", {"a"}),
       R"({"type":"QueryResult","success":false,"rows":[],"row_count":0,"error":"Database error: )"
       R"(Query failed: Wrong number of parameters passed to query. Got 1, needed 2"})"},
      {query_body("skarrow", "skarrow", "SELEC 1"),
       R"({"type":"QueryResult","success":false,"rows":[],"row_count":0,"error":"Database error: )"
       R"(Query prepare failed: near \"SELEC\": syntax error"})"},
      {query_body("skarrow", "skarrow", "INSERT INTO t(id, v) VALUES (1, 'dup')"),
       R"({"type":"QueryResult","success":false,"rows":[],"row_count":0,"error":"Database error: )"
       R"(Row fetch failed: UNIQUE constraint failed: t.id"})"},
      {execute_body("skarrow", "skarrow", "SELECT 1"),
       R"({"type":"ExecuteResult","success":false,"rows_affected":0,"last_insert_id":null,)"
       R"("error":"Database error: Execute failed: Execute returned results - did you mean to )"
       R"(call query?"})"},
      // A text may end in semicolons and white space.
      {execute_body("skarrow", "skarrow", "INSERT INTO t(v) VALUES ('two'); ;\n"),
       R"({"type":"ExecuteResult","success":true,"rows_affected":1,"last_insert_id":2,"error":null})"},
      // Nothing inserted: the id is that of the previous request's audit row.
      {execute_body("skarrow", "skarrow", "UPDATE t SET v = v"),
       R"({"type":"ExecuteResult","success":true,"rows_affected":2,"last_insert_id":3,"error":null})"},
      {transaction_body("skarrow", "skarrow",
                        {{"INSERT INTO t(v) VALUES (?)", {"three"}},
                         {"UPDATE t SET v = ? WHERE v = ?", {"THREE", "three"}}},
                        "tx"),
       R"({"type":"TransactionResult","success":true,"results":[1,1],"error":null})"},
      {transaction_body("skarrow", "skarrow",
                        {{"INSERT INTO t(v) VALUES ('four')", {}},
                         {"INSERT INTO t(v) VALUES ('five')", {}},
                         {"INSERT INTO nope VALUES (1)", {}}},
                        "fails"),
       R"({"type":"TransactionResult","success":false,"results":[],"error":"Database error: )"
       R"(Transaction failed: no such table: nope"})"},
      {transaction_body(
           "skarrow", "skarrow",
           {{"INSERT INTO t(v) VALUES ('six')", {}}, {"DELETE FROM t", {}}, {"DROP TABLE t", {}}},
           "dropper"),
       R"({"type":"TransactionResult","success":true,"results":[1,4,4],"error":null})"},
      {transaction_body("skarrow", "skarrow", {}, "empty"),
       R"({"type":"TransactionResult","success":true,"results":[],"error":null})"},
      {transaction_body("nobody", "skarrow", {}, ""),
       R"({"type":"Error","code":"PERMISSION_DENIED","message":"Unknown operator: nobody"})"},
      {transaction_body("velmora-central", "skarrow", {}, ""),
       R"({"type":"Error","code":"PERMISSION_DENIED","message":"Permission denied: Write )"
       R"(operations not allowed with Read permission"})"},
      {query_body("skarrow", "skarrow",
                  "SELECT operator_id, operation, intent, sql_hash, rows_affected, success "
                  "FROM _amberlode_audit WHERE operation = 'transaction' ORDER BY id"),
       R"({"type":"QueryResult","success":true,"rows":[)"
       R"({"intent":"tx","operation":"transaction","operator_id":"skarrow","rows_affected":2,)"
       R"("sql_hash":"79663c1d3b43ceaf9ee728e501c64b57ae2e4d6cb36ff5c65eddcda1de27342f","success":1},)"
       R"({"intent":"dropper","operation":"transaction","operator_id":"skarrow","rows_affected":9,)"
       R"("sql_hash":"79663c1d3b43ceaf9ee728e501c64b57ae2e4d6cb36ff5c65eddcda1de27342f","success":1},)"
       R"({"intent":"empty","operation":"transaction","operator_id":"skarrow","rows_affected":0,)"
       R"("sql_hash":"79663c1d3b43ceaf9ee728e501c64b57ae2e4d6cb36ff5c65eddcda1de27342f","success":1}],)"
       R"("row_count":3,"error":null})"},
      {info_body("velmora-central", "skarrow"), ""},  // checked below
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.body);
    std::string reply = call(c, step.body);
    if (step.reply.empty()) continue;
    auto parsed = json::parse(reply).as_object();
    // The latency differs from run to run, so it is held under a second and then set to 0, the
    // value in the expected text. Boost.JSON keeps the order of the keys, so the text made from
    // the changed object can still be compared whole.
    if (parsed["type"] == "HealthCheckResult") {
      EXPECT_LT(parsed["latency_ms"].as_int64(), 1000);
      parsed["latency_ms"] = 0;
      reply = json::serialize(parsed);
    }
    EXPECT_EQ(reply, step.reply);
  }
  // The last step sent this same request without comparing it, as the file size is not a fixed
  // number. Here the fields are checked one by one.
  auto info = call_json(c, info_body("velmora-central", "skarrow"));
  EXPECT_EQ(info["success"], true);
  EXPECT_EQ(info["table_count"], 1);  // t was dropped; sqlite_sequence remains
  EXPECT_GT(info["size_bytes"].as_int64(), 0);

  // Execute audit rows: the digest of the statement text.
  auto audit =
      call_json(c, query_body("skarrow", "skarrow",
                              "SELECT sql_hash FROM _amberlode_audit WHERE intent = 'add'"));
  EXPECT_EQ(audit["rows"].as_array()[0].as_object()["sql_hash"],
            "11b7ce4e4a4e9e5133033e645b07c398d9615f17d33c01cdc12d886c4119a69c");
}

// Each bypass of the keyword checks is refused by the statement guard, and changes nothing.
TEST_F(ServerTest, StatementGuardRefusesBypasses) {
  auto server = start();
  Client c = connect(*server);
  // This CREATE and the INSERT after it are the two audited writes in skarrow's database before
  // the cases run. The table made for dunmere goes to another database file and does not count in
  // skarrow's audit table.
  ASSERT_EQ(json::parse(call(c, execute_body("skarrow", "skarrow",
                                             "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT)")))
                .at("success"),
            true);
  ASSERT_EQ(
      call_json(c, execute_body("skarrow", "skarrow", "INSERT INTO t(v) VALUES ('a')"))["success"],
      true);
  // The target of the VACUUM INTO case. It does not exist now and must not exist afterwards.
  std::filesystem::path outside = dir_.path() / "copy.db";
  // Files an attachment would reach: another operator's database, and the hub's own store
  // beside the data folder.
  ASSERT_EQ(call_json(c, execute_body("dunmere", "dunmere", "CREATE TABLE secret(x)"))["success"],
            true);
  const std::string other_file = (data_dir() / "dunmere.db").string();
  const std::string hub_file = (dir_.path() / "central.db").string();
  // Makes the file, empty, so that an ATTACH of it is not turned down merely because the file is
  // missing.
  std::ofstream(hub_file).close();
  // One statement on skarrow's database, sent as `op`. `execute` chooses between an Execute and a
  // Query request. velmora-central has a Read grant there, while skarrow may write.
  struct Case {
    const char* op;
    bool execute;
    std::string sql;
    std::vector<std::string> params = {};
  };
  // The first cases hide a write from a look at the first word: a semicolon in front, a WITH
  // clause, or a quote straight after UPDATE. The upper-case _AMBERLODE_META matters because
  // SQLite compares table names without regard to case. BEGIN, COMMIT and SAVEPOINT would change
  // the transaction state of the connection for later requests.
  const Case cases[] = {
      {"velmora-central", false, ";INSERT INTO t(v) VALUES ('x')"},
      {"velmora-central", false, "WITH a AS (SELECT 1) INSERT INTO t(v) SELECT * FROM a"},
      {"velmora-central", false, "UPDATE\"t\"SET v = 'y'"},
      {"velmora-central", false, ";DELETE FROM t"},
      {"velmora-central", false, ";CREATE TABLE z(x)"},
      {"velmora-central", false, ";VACUUM"},
      {"velmora-central", false, ";REINDEX"},
      {"velmora-central", false, "ANALYZE"},
      {"velmora-central", false, "PRAGMA user_version = 7"},
      {"skarrow", false, "ATTACH '" + (dir_.path() / "x.db").string() + "' AS y"},
      {"skarrow", true, "ATTACH '" + (dir_.path() / "x.db").string() + "' AS y"},
      // No attachment at all: a name given as a parameter or an expression reaches the
      // authorizer as null, and an in-memory one would stay on the shared connection.
      {"velmora-central", false, "ATTACH ?1 AS c", {other_file}},
      {"velmora-central", false, "ATTACH ?1 AS c", {hub_file}},
      {"skarrow", true, "ATTACH ?1 AS c", {hub_file}},
      {"skarrow", false, "ATTACH 'x'||'.db' AS c"},
      {"velmora-central", false, "ATTACH ':memory:' AS m"},
      {"skarrow", false, "ATTACH ?1 AS m", {":memory:"}},
      {"skarrow", true, "ATTACH '' AS scratch"},
      {"skarrow", false, "VACUUM INTO '" + outside.string() + "'"},
      {"skarrow", false, "DETACH temp"},
      {"skarrow", true,
       "INSERT INTO _amberlode_audit(operator_id, operation, success) "
       "VALUES ('x', 'y', 1)"},
      {"skarrow", true, "DELETE FROM _amberlode_audit"},
      {"skarrow", true, "UPDATE _AMBERLODE_META SET value = '2'"},
      {"skarrow", true, "UPDATE sqlite_sequence SET seq = 0"},
      {"skarrow", true, "DROP TABLE _amberlode_audit"},
      {"skarrow", true, "ALTER TABLE _amberlode_audit ADD COLUMN x"},
      {"skarrow", true, "CREATE TRIGGER tr AFTER INSERT ON _amberlode_audit BEGIN SELECT 1; END"},
      {"skarrow", true, "CREATE TEMP TABLE _amberlode_audit(x)"},
      {"skarrow", true, "CREATE TABLE _amberlode_extra(x)"},
      {"skarrow", false, "BEGIN"},
      {"skarrow", true, "BEGIN IMMEDIATE"},
      {"skarrow", true, "COMMIT"},
      {"skarrow", true, "SAVEPOINT s"},
      {"skarrow", false, "PRAGMA journal_mode = DELETE"},
      {"skarrow", false, "PRAGMA writable_schema = 1"},
      {"skarrow", false, "SELECT load_extension('x')"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.op) + (k.execute ? " Execute " : " Query ") + k.sql);
    auto reply = call_json(c, k.execute ? execute_body(k.op, "skarrow", k.sql, k.params)
                                        : query_body(k.op, "skarrow", k.sql, k.params));
    // A refusal has the type Error with a code. SQL that merely fails comes back as a QueryResult
    // or ExecuteResult with success false, so these checks tell a refused statement from one that
    // was tried and failed.
    EXPECT_EQ(reply["type"], "Error");
    EXPECT_EQ(reply["code"], "PERMISSION_DENIED");
    EXPECT_TRUE(json::value_to<std::string>(reply["message"]).starts_with("Permission denied: "))
        << reply["message"];
  }
  // Nothing changed, and the connection is back in autocommit mode: a later write is visible to
  // a second client at once, and the audit table holds only the two earlier writes plus it.
  EXPECT_FALSE(std::filesystem::exists(outside));
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "x.db"));
  // SQLite lists each attached database here. A name other than main or temp would mean that one
  // of the ATTACH cases had taken effect and stayed on the connection.
  auto databases = call_json(c, query_body("velmora-central", "skarrow", "PRAGMA database_list"));
  ASSERT_EQ(databases["success"], true) << json::serialize(databases);
  for (const auto& row : databases["rows"].as_array()) {
    auto name = json::value_to<std::string>(row.as_object().at("name"));
    EXPECT_TRUE(name == "main" || name == "temp") << name;
  }
  EXPECT_EQ(
      call(c, query_body("velmora-central", "skarrow", "SELECT v FROM t")),
      R"({"type":"QueryResult","success":true,"rows":[{"v":"a"}],"row_count":1,"error":null})");
  ASSERT_EQ(
      call_json(c, execute_body("skarrow", "skarrow", "INSERT INTO t(v) VALUES ('b')"))["success"],
      true);
  Client other = connect(*server);
  EXPECT_EQ(
      call(other, query_body("skarrow", "skarrow", "SELECT count(*) AS n FROM _amberlode_audit")),
      R"({"type":"QueryResult","success":true,"rows":[{"n":3}],"row_count":1,"error":null})");
  EXPECT_EQ(
      call(other, query_body("skarrow", "skarrow", "PRAGMA journal_mode")),
      R"({"type":"QueryResult","success":true,"rows":[{"journal_mode":"wal"}],"row_count":1,"error":null})");

  // What the grants allow still works: Admin schema changes, plain VACUUM, allowed PRAGMAs.
  const Case allowed[] = {
      {"skarrow", true, "CREATE TABLE s(id INTEGER PRIMARY KEY AUTOINCREMENT, v)"},
      {"skarrow", true, "INSERT INTO s(v) VALUES (1)"},
      {"skarrow", true, "ALTER TABLE s RENAME TO s2"},
      {"skarrow", true, "DROP TABLE s2"},
      {"skarrow", false, "VACUUM"},
      // VACUUM refuses to run inside a transaction, so an Execute runs it on its own.
      {"skarrow", true, "VACUUM"},
      {"skarrow", true, " ;vacuum"},
      {"skarrow", false, "PRAGMA table_info(t)"},
      {"skarrow", true, "PRAGMA user_version = 3"},
      {"velmora-central", false, "PRAGMA user_version"},
      {"velmora-central", false, "SELECT * FROM pragma_table_info('t')"},
      {"skarrow", true,
       "CREATE TRIGGER tr AFTER INSERT ON t BEGIN UPDATE t SET v = 'z' "
       "WHERE id = new.id; END"},
      {"skarrow", true, "INSERT INTO t(v) VALUES ('c')"},
  };
  // The order counts: `s` is made, filled, renamed and dropped in turn, and the trigger exists
  // before the last INSERT, so that INSERT also runs the UPDATE in the trigger's body. `params` is
  // not passed on, so an entry here cannot use placeholders.
  for (const auto& k : allowed) {
    SCOPED_TRACE(k.sql);
    auto reply = call_json(
        c, k.execute ? execute_body(k.op, "skarrow", k.sql) : query_body(k.op, "skarrow", k.sql));
    EXPECT_EQ(reply["success"], true) << json::serialize(reply);
  }
  // Three of the statements above are a VACUUM, yet one audit row has this digest. The one sent as
  // a Query is not audited, and " ;vacuum" is a different text with a different digest.
  EXPECT_EQ(call(c, query_body("skarrow", "skarrow",
                               "SELECT count(*) AS n FROM _amberlode_audit WHERE sql_hash = '" +
                                   platform::sha256_hex("VACUUM") + "'")),
            R"({"type":"QueryResult","success":true,"rows":[{"n":1}],"row_count":1,"error":null})");
  // A trigger that would write the audit table makes the statements that fire it fail.
  ASSERT_EQ(call_json(c, execute_body("skarrow", "skarrow",
                                      "CREATE TRIGGER bad AFTER DELETE ON t BEGIN DELETE FROM "
                                      "_amberlode_audit; END"))["success"],
            true);
  // The operator may delete from `t`. The refusal comes from the trigger's body, which is compiled
  // along with the DELETE that fires it, not when the trigger is made.
  EXPECT_EQ(call_json(c, execute_body("skarrow", "skarrow", "DELETE FROM t"))["code"],
            "PERMISSION_DENIED");
}

// Every SQL function and virtual-table module of the linked SQLite has been decided: refused
// (the guard's tables) or kept (here, with why it is harmless). A library with new ones fails
// this test until they are decided.
constexpr std::string_view kKeptFunctions[] = {
    // Core scalar, aggregate, window, date, math and JSON functions: values in, values out; the
    // sizes they make are bounded by the length limit and the request's memory budget.
    "->", "->>", "abs", "acos", "acosh", "asin", "asinh", "atan", "atan2", "atanh", "avg", "ceil",
    "ceiling", "changes", "char", "coalesce", "cos", "cosh", "count", "cume_dist", "current_date",
    "current_time", "current_timestamp", "date", "datetime", "degrees", "dense_rank", "exp",
    "first_value", "floor", "format", "glob", "group_concat", "hex", "ifnull", "iif", "instr",
    "json", "json_array", "json_array_length", "json_extract", "json_group_array",
    "json_group_object", "json_insert", "json_object", "json_patch", "json_quote", "json_remove",
    "json_replace", "json_set", "json_type", "json_valid", "julianday", "lag", "last_insert_rowid",
    "last_value", "lead", "length", "like", "likelihood", "likely", "ln", "log", "log10", "log2",
    "lower", "ltrim", "max", "min", "mod", "nth_value", "ntile", "nullif", "percent_rank", "pi",
    "pow", "power", "printf", "quote", "radians", "random", "randomblob", "rank", "replace",
    "round", "row_number", "rtrim", "sign", "sin", "sinh", "soundex", "sqrt", "strftime", "substr",
    "substring", "subtype", "sum", "tan", "tanh", "time", "total", "total_changes", "trim", "trunc",
    "typeof", "unicode", "unixepoch", "unlikely", "upper", "zeroblob",
    // Build facts, and SQLite's own log (no log callback is installed).
    "sqlite_compileoption_get", "sqlite_compileoption_used", "sqlite_source_id", "sqlite_version",
    "sqlite_log", "fts5_source_id",
    // Full-text and r-tree helpers: they reach only the cursor of the query they are called in
    // (checked pointer types) or the client's own tables.
    "bm25", "highlight", "match", "matchinfo", "offsets", "optimize", "snippet", "rtreecheck"};
constexpr std::string_view kKeptModules[] = {
    // Tables over the client's own data or values.
    "json_each", "json_tree", "fts3", "fts4", "fts4aux", "fts5", "fts5vocab", "rtree", "rtree_i32",
    "geopoly",
    // Built-in tokenizers only, now that fts3_tokenizer cannot register others.
    "fts3tokenize",
    // Governed by the PRAGMA allow-list.
    "pragma_function_list"};

// Looks for `name` in a list of plain names or in one of the guard's tables of RefusedName. The
// comparison is exact, case included, so an entry must be spelt as SQLite reports it.
template <typename List>
bool decided(const List& list, std::string_view name) {
  for (const auto& item : list) {
    // Must be decided at compile time: a std::string_view has no member `name`, so a plain `if`
    // would not compile for the lists of plain names.
    if constexpr (std::is_same_v<std::decay_t<decltype(item)>, RefusedName>) {
      if (item.name == name) return true;
    } else if (item == name) {
      return true;
    }
  }
  return false;
}

TEST_F(ServerTest, RefusedFunctionsAndModulesInEveryPosition) {
  auto server = start();
  Client c = connect(*server);
  // Asks SQLite through the service itself, so the names come from the library that the server is
  // linked with and not from the test's own copy. Rows without a `narg` column, as for the
  // modules, get 0.
  auto rows_of = [&](const std::string& sql) {
    auto reply = call_json(c, query_body("velmora-central", "skarrow", sql));
    EXPECT_EQ(reply["success"], true) << json::serialize(reply);
    std::vector<std::pair<std::string, std::int64_t>> out;
    for (const auto& row : reply["rows"].as_array()) {
      const auto& r = row.as_object();
      out.emplace_back(json::value_to<std::string>(r.at("name")),
                       r.contains("narg") ? r.at("narg").as_int64() : 0);
    }
    return out;
  };
  // DISTINCT covers the pair, so a function offered with one and with two arguments appears twice,
  // and the loop further down tries it in both forms.
  auto functions = rows_of("SELECT DISTINCT name, narg FROM pragma_function_list");
  auto modules = rows_of("SELECT name FROM pragma_module_list");
  ASSERT_FALSE(functions.empty());
  // EXPECT and not ASSERT, so that one run lists all the names still to be decided.
  for (const auto& [name, narg] : functions) {
    EXPECT_TRUE(decided(kKeptFunctions, name) || decided(kRefusedFunctions, name))
        << "function not decided: " << name;
  }
  for (const auto& [name, narg] : modules) {
    EXPECT_TRUE(name.starts_with("pragma_") || decided(kKeptModules, name) ||
                decided(kRefusedModules, name))
        << "module not decided: " << name;
  }

  auto admin = [&](const std::string& sql, std::vector<std::string> params = {}) {
    return call_json(c, execute_body("skarrow", "skarrow", sql, std::move(params)));
  };
  // A reply without a code, such as an ExecuteResult, is compared as JSON null. It fails the check
  // and is printed, where a plain `at` would throw.
  auto expect_denied = [](const json::object& reply) {
    EXPECT_EQ(reply.contains("code") ? reply.at("code") : json::value(), "PERMISSION_DENIED")
        << json::serialize(reply);
  };
  // `notes` serves the full-text checks at the end. `fired` carries the triggers and `sink` would
  // take what they produce. `fired` must still be empty when the test ends.
  ASSERT_EQ(admin("CREATE VIRTUAL TABLE notes USING fts4(body)")["success"], true);
  ASSERT_EQ(admin("INSERT INTO notes VALUES ('hello world')")["success"], true);
  ASSERT_EQ(admin("CREATE TABLE fired(x)")["success"], true);
  ASSERT_EQ(admin("CREATE TABLE sink(x)")["success"], true);

  // A call of each refused function the library offers, with its own number of arguments, in
  // each place a statement can reach it: directly (for a Read grant and the owner), from a
  // trigger, from a view, and from a column's default.
  int present = 0;
  for (const auto& [name, narg] : functions) {
    if (!decided(kRefusedFunctions, name)) continue;
    ++present;
    std::string args;
    // SQLite reports -1 for a function that takes a variable number of arguments; it is called
    // with one here, and so is one reported with 0. With a `narg` of 2 the text becomes
    // "name('simple', 'simple')".
    for (std::int64_t i = 0; i < std::max<std::int64_t>(narg, 1); ++i) {
      args += i ? ", 'simple'" : "'simple'";
    }
    const std::string call_text = name + "(" + args + ")";
    SCOPED_TRACE(call_text);
    expect_denied(call_json(c, query_body("velmora-central", "skarrow", "SELECT " + call_text)));
    expect_denied(call_json(c, query_body("skarrow", "skarrow", "SELECT " + call_text)));
    // Making the trigger has to succeed, or the INSERT would have nothing to fire. SQLite does not
    // look up the functions in the body until a statement fires it, so the refusal is expected one
    // step later. The trigger is dropped so that the next round can use its name again.
    ASSERT_EQ(admin("CREATE TRIGGER tr AFTER INSERT ON fired BEGIN INSERT INTO sink SELECT " +
                    call_text + "; END")["success"],
              true);
    expect_denied(admin("INSERT INTO fired VALUES (1)"));
    ASSERT_EQ(admin("DROP TRIGGER tr")["success"], true);
    // The same two steps for a view: it can be made, and reading it is refused, here for the
    // operator with the Read grant.
    ASSERT_EQ(admin("CREATE VIEW v AS SELECT " + call_text + " AS x")["success"], true);
    expect_denied(call_json(c, query_body("velmora-central", "skarrow", "SELECT * FROM v")));
    ASSERT_EQ(admin("DROP VIEW v")["success"], true);
    ASSERT_EQ(admin("CREATE TABLE d(a, b DEFAULT (" + call_text + "))")["success"], true);
    // Leaves out `b`, which brings the default expression into the INSERT. A value given for `b`
    // would not use it.
    expect_denied(admin("INSERT INTO d(a) VALUES (1)"));
    ASSERT_EQ(admin("DROP TABLE d")["success"], true);
  }
  // Keeps the loop from passing without having tested a function, which would happen if no name in
  // the list matched the refused ones.
  EXPECT_GE(present, 2);  // fts3_tokenizer and load_extension at least

  // The same for each refused module the library offers (a default cannot hold a table).
  for (const auto& [name, narg] : modules) {
    if (!decided(kRefusedModules, name)) continue;
    SCOPED_TRACE(name);
    // count(*) names no column of the table, so the second statement shows that the refusal does
    // not depend on a column being read.
    std::vector<std::string> statements = {"SELECT * FROM " + name, "SELECT count(*) FROM " + name};
    // dbstat can also be called like a function with a schema name, which is a third way to reach
    // it.
    if (name == "dbstat") statements.push_back("SELECT 1 FROM dbstat('main')");
    for (const std::string& sql : statements) {
      expect_denied(call_json(c, query_body("velmora-central", "skarrow", sql)));
      expect_denied(call_json(c, query_body("skarrow", "skarrow", sql)));
    }
    // Unlike the trigger and the view, this is refused when it is made. `s` therefore does not
    // come to exist, and no DROP follows.
    expect_denied(admin("CREATE VIRTUAL TABLE s USING " + name));
    ASSERT_EQ(admin("CREATE TRIGGER tr AFTER INSERT ON fired BEGIN INSERT INTO sink SELECT "
                    "count(*) FROM " +
                    name + "; END")["success"],
              true);
    expect_denied(admin("INSERT INTO fired VALUES (1)"));
    ASSERT_EQ(admin("DROP TRIGGER tr")["success"], true);
    // As with the functions, the view can be made and the refusal comes when it is read.
    ASSERT_EQ(admin("CREATE VIEW v AS SELECT count(*) AS n FROM " + name)["success"], true);
    expect_denied(call_json(c, query_body("velmora-central", "skarrow", "SELECT * FROM v")));
    ASSERT_EQ(admin("DROP VIEW v")["success"], true);
  }

  // The tokenizer pointer cannot be read nor replaced, however the value is given; full-text
  // search and new full-text tables go on working.
  expect_denied(call_json(
      c, query_body("velmora-central", "skarrow", "SELECT hex(fts3_tokenizer('simple')) AS p")));
  // The second argument comes first as a bound parameter, then as a blob literal, and last as a
  // bound parameter of an Execute.
  expect_denied(call_json(c, query_body("velmora-central", "skarrow",
                                        "SELECT fts3_tokenizer('simple', ?1)", {"AAAAAAAA"})));
  expect_denied(call_json(c, query_body("velmora-central", "skarrow",
                                        "SELECT fts3_tokenizer('simple', X'4141414141414141')")));
  expect_denied(admin("SELECT fts3_tokenizer('simple', ?1)", {"AAAAAAAA"}));
  // The match needs the built-in tokenizer to be found by the full-text code itself, so refusing
  // the SQL function must not get in the way of that.
  EXPECT_EQ(
      call(c, query_body("velmora-central", "skarrow",
                         "SELECT body FROM notes WHERE notes MATCH 'hello'")),
      R"({"type":"QueryResult","success":true,"rows":[{"body":"hello world"}],"row_count":1,"error":null})");
  EXPECT_EQ(admin("CREATE VIRTUAL TABLE notes2 USING fts4(body)")["success"], true);
  // Each refused INSERT left no row of its own either: the whole statement was undone, not just
  // the part in the trigger.
  EXPECT_EQ(call(c, query_body("skarrow", "skarrow", "SELECT count(*) AS n FROM fired")),
            R"({"type":"QueryResult","success":true,"rows":[{"n":0}],"row_count":1,"error":null})");
}

TEST_F(ServerTest, AuditRowCommitsWithItsStatement) {
  auto server = start();
  Client c = connect(*server);
  // The first audited write. Its row is the one that the audit count below expects.
  call(c, execute_body("skarrow", "skarrow", "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT)"));
  const std::string count_t = query_body("skarrow", "skarrow", "SELECT count(*) AS n FROM t");
  // Builds the complete reply for a count of `n`, so that the comparison also covers the success
  // flag and the error field.
  auto count_is = [](int n) {
    return R"({"type":"QueryResult","success":true,"rows":[{"n":)" + std::to_string(n) +
           R"(}],"row_count":1,"error":null})";
  };
  // An Execute whose statement yields rows is refused, and its change is rolled back.
  auto reply = call_json(
      c, execute_body("skarrow", "skarrow", "INSERT INTO t(v) VALUES ('x') RETURNING id"));
  EXPECT_EQ(reply["success"], false);
  // RETURNING made the statement yield a row after it had inserted one. The count of 0 shows that
  // the insert did not outlive the refusal.
  EXPECT_EQ(call(c, count_t), count_is(0));
  // A write through a Query is not audited.
  EXPECT_EQ(call(c, query_body("skarrow", "skarrow", "INSERT INTO t(v) VALUES ('q')")), kOk0);
  // The 1 is the audit row of the CREATE TABLE. The refused insert left none, and the insert sent
  // as a Query adds none.
  EXPECT_EQ(call(c, query_body("skarrow", "skarrow", "SELECT count(*) AS n FROM _amberlode_audit")),
            count_is(1));

  // Another process removes the audit table: writes now fail and leave nothing behind.
  {
    sqlite3* db = nullptr;
    // Opens the same database file directly while the server runs, going past the service and its
    // statement guard. The connection must be closed before the next requests, so that it holds no
    // lock on the file.
    ASSERT_EQ(sqlite3_open((data_dir() / "skarrow.db").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "DROP TABLE _amberlode_audit", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  // The failure comes from writing the audit row and not from the INSERT. Both belong to one
  // transaction, so the insert has to go as well.
  EXPECT_EQ(call(c, execute_body("skarrow", "skarrow", "INSERT INTO t(v) VALUES ('lost')")),
            R"({"type":"ExecuteResult","success":false,"rows_affected":0,"last_insert_id":null,)"
            R"("error":"Database error: Audit failed: no such table: main._amberlode_audit"})");
  EXPECT_EQ(call(c, transaction_body("skarrow", "skarrow",
                                     {{"INSERT INTO t(v) VALUES ('lost')", {}}}, "")),
            R"({"type":"TransactionResult","success":false,"results":[],)"
            R"("error":"Database error: Audit failed: no such table: main._amberlode_audit"})");
  // The one row is 'q' from the Query above. Neither of the two 'lost' rows was kept.
  EXPECT_EQ(call(c, count_t), count_is(1));
  EXPECT_TRUE(server->wait_for_output(
      "Execute failed: Database error: Audit failed: no such table: main._amberlode_audit"));
}

// A text holds one statement. Whatever follows it but semicolons and white space would never run,
// so the request is refused and nothing of it stays: no row, no trigger, no audit row.
TEST_F(ServerTest, OneStatementPerText) {
  auto server = start();
  Client c = connect(*server);
  ASSERT_EQ(call_json(c, execute_body("skarrow", "skarrow",
                                      "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT)"))["success"],
            true);
  ASSERT_EQ(
      call_json(c, execute_body("skarrow", "skarrow", "INSERT INTO t(v) VALUES ('a')"))["success"],
      true);
  // Puts the three things a refused request might change into a single row: the values in `t`, the
  // number of audit rows, and the number of schema objects. The inner ORDER BY gives the joined
  // values a fixed order. It is sent as a Query, which is not audited, so looking at the state
  // does not change it.
  const std::string state =
      query_body("skarrow", "skarrow",
                 "SELECT (SELECT group_concat(v, ',') FROM (SELECT v FROM t ORDER BY id)) AS v, "
                 "(SELECT count(*) FROM _amberlode_audit) AS audit, "
                 "(SELECT count(*) FROM sqlite_master) AS objects");
  const std::string before = call(c, state);
  // The two audit rows are from the CREATE and the INSERT. A trigger that slipped through would
  // raise `objects` from 5 to 6.
  ASSERT_EQ(before,
            R"({"type":"QueryResult","success":true,"rows":[{"audit":2,"objects":5,"v":"a"}],)"
            R"("row_count":1,"error":null})");

  const std::string refused =
      R"({"type":"Error","code":"PERMISSION_DENIED","message":"Validation error: Only one )"
      R"(statement per text is allowed"})";
  const std::string insert_b = "INSERT INTO t(v) VALUES ('b')";
  // The rest after the first statement takes several forms, among them an "x" that is no statement
  // at all. The length of 15 in the text with a NUL is one semicolon, the NUL and the 13
  // characters of the DELETE. Without it the string would end at the NUL, and the text would be
  // one that is allowed.
  const std::string second[] = {
      insert_b + "; DELETE FROM t",
      insert_b + ";INSERT INTO t(v) VALUES ('c')",
      insert_b + " ;; ;\n\tDELETE FROM t;",
      ";;" + insert_b + "; DELETE FROM t",
      insert_b + "; x",
      insert_b + std::string(";\0DELETE FROM t", 15),
      // The semicolons of a trigger's body belong to its statement; what follows it does not.
      "CREATE TRIGGER tr AFTER INSERT ON t BEGIN DELETE FROM t; END; DELETE FROM t",
      "VACUUM; DELETE FROM t",
  };
  struct Case {
    std::string label;
    std::string body;
  };
  std::vector<Case> cases;
  // Each of the eight texts is sent in four ways, which makes 32 cases; three more follow below.
  for (const std::string& sql : second) {
    cases.push_back({"Execute " + sql, execute_body("skarrow", "skarrow", sql, {}, "two")});
    cases.push_back({"Query " + sql, query_body("skarrow", "skarrow", sql)});
    // Alone, and after an operation that ran: the whole transaction goes.
    cases.push_back(
        {"Transaction " + sql, transaction_body("skarrow", "skarrow", {{sql, {}}}, "two")});
    // The leading DELETE is valid and would empty `t`, so an unchanged state shows that the
    // refusal took the earlier operation back too or came before it.
    cases.push_back(
        {"Transaction after a DELETE " + sql,
         transaction_body("skarrow", "skarrow", {{"DELETE FROM t", {}}, {sql, {}}}, "two")});
  }
  // The one value fits the first statement. The answer expected is still the one about several
  // statements, not one about the number of parameters.
  cases.push_back(
      {"Execute with its parameter",
       execute_body("skarrow", "skarrow",
                    "INSERT INTO t(v) VALUES (?); INSERT INTO t(v) VALUES ('c')", {"b"}, "two")});
  // Both statements are plain reads that the grant allows, so the number of statements is the one
  // reason left to refuse them.
  cases.push_back(
      {"Query under a Read grant", query_body("velmora-central", "skarrow", "SELECT 1; SELECT 2")});
  // The second operation ends in a semicolon, which is allowed. The third one is what fails the
  // transaction.
  cases.push_back(
      {"Transaction whose third operation has two",
       transaction_body(
           "skarrow", "skarrow",
           {{"UPDATE t SET v = 'z'", {}}, {insert_b + ";", {}}, {"SELECT 1; SELECT 2", {}}},
           "two")});
  // The state is compared after each case, so that a change shows up under the label of the
  // request that made it.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    EXPECT_EQ(call(c, k.body), refused);
    EXPECT_EQ(call(c, state), before);
  }
  // A rest of comments alone never gets this far: comment markers are refused anywhere.
  EXPECT_EQ(call(c, execute_body("skarrow", "skarrow", insert_b + "; /* done */", {}, "two")),
            R"({"type":"Error","code":"PERMISSION_DENIED","message":"Validation error: SQL )"
            R"(comments are not allowed"})");
  EXPECT_EQ(call(c, state), before);

  // Semicolons and white space after the one statement change nothing.
  struct Runs {
    std::string body;
    std::string reply;
  };
  // The ids show that nothing was left behind by the refused texts: `t` held id 1, so 'b' gets 2,
  // 'c' 3, 'd' 4 and 'e' 5. The trigger is made before 'e' is inserted and turns it to upper case,
  // yet `rows_affected` is 1, because SQLite's count leaves out changes made by triggers.
  const Runs runs[] = {
      {execute_body("skarrow", "skarrow", insert_b + ";", {}, "one"),
       R"({"type":"ExecuteResult","success":true,"rows_affected":1,"last_insert_id":2,"error":null})"},
      {execute_body("skarrow", "skarrow", "INSERT INTO t(v) VALUES ('c') ;\n\t ;; \r\n", {}, "one"),
       R"({"type":"ExecuteResult","success":true,"rows_affected":1,"last_insert_id":3,"error":null})"},
      {query_body("skarrow", "skarrow", "SELECT v FROM t WHERE v = ?;  ", {"b"}),
       R"({"type":"QueryResult","success":true,"rows":[{"v":"b"}],"row_count":1,"error":null})"},
      {transaction_body(
           "skarrow", "skarrow",
           {{"INSERT INTO t(v) VALUES ('d');", {}}, {"UPDATE t SET v = 'D' WHERE v = 'd' ;\n", {}}},
           "one"),
       R"({"type":"TransactionResult","success":true,"results":[1,1],"error":null})"},
      {execute_body("skarrow", "skarrow",
                    "CREATE TRIGGER tr AFTER INSERT ON t BEGIN "
                    "UPDATE t SET v = upper(v) WHERE id = new.id; END;",
                    {}, "one"),
       ""},
      {execute_body("skarrow", "skarrow", "INSERT INTO t(v) VALUES ('e');\n", {}, "one"),
       R"({"type":"ExecuteResult","success":true,"rows_affected":1,"last_insert_id":5,"error":null})"},
      {execute_body("skarrow", "skarrow", "VACUUM ;", {}, "one"), ""},
  };
  for (const Runs& r : runs) {
    SCOPED_TRACE(r.body);
    std::string reply = call(c, r.body);
    // Statements other than INSERT, UPDATE and DELETE leave SQLite's counts as they were.
    if (r.reply.empty()) {
      EXPECT_EQ(json::parse(reply).at("success"), true) << reply;
    } else {
      EXPECT_EQ(reply, r.reply);
    }
  }
  // Six of the seven requests are audited, the Query is not: 2 + 6 = 8. The trigger is the sixth
  // object. 'D' comes from the UPDATE in the transaction and 'E' from the trigger; a, b and c were
  // there before it and keep their case.
  EXPECT_EQ(
      call(c, state),
      R"({"type":"QueryResult","success":true,"rows":[{"audit":8,"objects":6,"v":"a,b,c,D,E"}],)"
      R"("row_count":1,"error":null})");
}

TEST_F(ServerTest, StartupLinesAndSettings) {
  {
    // No log filter is given, so AMBERLODE_LOG is unset in the child and this part sees the
    // default lines. spawn adds NO_COLOR=1, which the check for the escape character relies on.
    auto server = start();
    ASSERT_TRUE(server->wait_for_output("Amberlode server listening on " + server->address()));
    std::string out = server->output();
    EXPECT_NE(out.find("Amberlode server initialized"), std::string::npos);
    // This line is missing by default and appears further down, where the filter turns on the info
    // level.
    EXPECT_EQ(out.find("Starting Amberlode server"), std::string::npos);
    EXPECT_EQ(out.find('\x1b'), std::string::npos) << "NO_COLOR turns colours off";
  }
  // Colours do not depend on a terminal: an empty NO_COLOR leaves them on, and so does one that
  // is not UTF-8, which the service takes as unset.
  for (const char* no_color : {"", "\xff"}) {
    SCOPED_TRACE(::testing::Message() << "NO_COLOR of " << std::strlen(no_color) << " bytes");
    ServerOptions options;
    options.data_dir = data_dir();
    options.working_dir = dir_.path();
    // An entry of this name stops spawn from adding its own NO_COLOR=1, so the child gets exactly
    // this value.
    options.env.emplace_back("NO_COLOR", no_color);
    ServerProcess server(std::move(options));
    ASSERT_TRUE(server.wait_for_output("Amberlode server listening on"));
    EXPECT_NE(server.output().find("\x1b["), std::string::npos) << "colours on";
  }
  {
    // Both targets have to be named: the filter lists them one by one with their levels.
    auto server = start("amberlode_server=info,amberlode_service=info");
    ASSERT_TRUE(server->wait_for_output("Amberlode server listening on"));
    std::string out = server->output();
    EXPECT_NE(out.find("Starting Amberlode server with data_dir=\"" + data_dir().string() +
                       "\", listen_addr=" + server->address()),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("Amberlode server ready, serving requests..."), std::string::npos);
  }
  {
    // A host name is resolved; the line shows the address as configured.
    ServerOptions options;
    options.working_dir = dir_.path();
    options.data_dir = data_dir();
    options.listen_host = "localhost";
    ServerProcess server(std::move(options));
    // The host is kept as given and only the port is picked, so the address reads "localhost:N".
    ASSERT_TRUE(server.address().starts_with("localhost:"));
    EXPECT_TRUE(server.wait_for_output("Amberlode server listening on " + server.address()))
        << server.output();
    Client c = connect(server);
    EXPECT_EQ(call_json(c, health_body())["healthy"], true);
  }
  // Where the database files land, by the data directory setting.
  struct DataDirCase {
    // One way to set the data directory. An unset `data_dir` leaves the variable out altogether,
    // while an empty one sets it to an empty value; the two lead to different folders.
    const char* name;
    std::optional<std::filesystem::path> data_dir;
    std::vector<std::pair<std::string, std::string>> env;
    std::filesystem::path file;  // under the working directory
  };
  const DataDirCase data_dirs[] = {
      {"unset: the default", std::nullopt, {}, "data/amberlode/quillfen.db"},
      {"not UTF-8: the default",
       std::nullopt,
       {{"AMBERLODE_DATA_DIR", "\xff\xfe"}},
       "data/amberlode/quillfen.db"},
      {"empty: the working directory", "", {}, "quillfen.db"},
      {"like a URI: still a plain folder", "file:store", {}, "file:store/quillfen.db"},
  };
  for (const auto& k : data_dirs) {
    SCOPED_TRACE(k.name);
    // A new folder for each case, so that a file made by an earlier case cannot satisfy this one.
    // It is declared before the server and therefore outlives it.
    TempDir work;
    ServerOptions options;
    options.working_dir = work.path();
    options.data_dir = k.data_dir;
    options.env = k.env;
    ServerProcess server(std::move(options));
    Client c = connect(server);
    // Writing something makes the service create quillfen's database file, whose place is then
    // checked.
    EXPECT_EQ(call_json(c, execute_body("quillfen", "quillfen", "CREATE TABLE t(x)"))["success"],
              true);
    EXPECT_TRUE(std::filesystem::exists(work.path() / k.file));
  }
}

TEST_F(ServerTest, StartupFailuresExitWithCodeOne) {
  boost::asio::io_context io;
  // Holds its port until the test ends, so the server given the same address cannot bind it.
  boost::asio::ip::tcp::acceptor busy(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  // A regular file in the place of a folder. No folder can be made beneath it, whatever rights the
  // test runs with.
  std::ofstream(dir_.path() / "plain-file") << "x";
  struct Case {
    std::string listen_addr;
    // Standard error: the whole text when it ends its line, else how it begins.
    std::string errors;
    std::optional<std::filesystem::path> data_dir = std::nullopt;  // unset: data_dir()
    // When this is empty, the search for it at the end finds it at position 0 and the check
    // passes.
    std::string log_fragment = {};  // with the start-up lines of amberlode_server on
  };
  // 65536 is one above the highest port number. In the case with a line break, the log must show a
  // backslash and an "n" in its place, so the text stays on one line. Its error text has no line
  // end here, since what follows the prefix is left open.
  const Case cases[] = {
      {"127.0.0.1:" + std::to_string(busy.local_endpoint().port()),
       "Error: Internal(\"Cannot bind: Address already in use\")\n"},
      // An address without a usable port is refused, never bound to a port the system picks.
      {"127.0.0.1", "Error: Internal(\"Cannot bind: invalid socket address\")\n"},
      {"localhost", "Error: Internal(\"Cannot bind: invalid socket address\")\n"},
      {"localhost:", "Error: Internal(\"Cannot bind: invalid port value\")\n"},
      {"localhost:http", "Error: Internal(\"Cannot bind: invalid port value\")\n"},
      {"localhost:65536", "Error: Internal(\"Cannot bind: invalid port value\")\n"},
      // Control characters from the environment cannot forge log lines.
      {"x\nERROR forged:1", "Error: Internal(\"Cannot bind: ", std::nullopt,
       "listen_addr=x\\nERROR forged:1\n"},
      // The data folder is made before anything is bound.
      {"127.0.0.1:1",
       "Error: Internal(\"Cannot create data dir: ", dir_.path() / "plain-file" / "data"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.listen_addr);
    ServerOptions options;
    options.data_dir = k.data_dir.value_or(data_dir());
    options.working_dir = dir_.path();
    options.listen_addr = k.listen_addr;
    options.log_filter = "amberlode_server=info";
    // The constructor then returns straight after the spawn. If it waited, it would throw when the
    // server stops, and the exit code could not be checked.
    options.wait_ready = false;
    ServerProcess server(std::move(options));
    // A time-out or an end by a signal gives nullopt, which is not equal to 1 and fails too. Once
    // the process has ended, its output files are complete and can be compared whole.
    EXPECT_EQ(server.wait_exit(std::chrono::seconds(10)), 1);
    if (k.errors.ends_with('\n')) {
      EXPECT_EQ(server.errors(), k.errors);
    } else {
      EXPECT_TRUE(server.errors().starts_with(k.errors)) << server.errors();
    }
    EXPECT_NE(server.output().find(k.log_fragment), std::string::npos) << server.output();
  }
}

// The length prefix alone, so that a test can announce a length other than what it sends. For
// 10'485'761 the bytes are 00 A0 00 01.
std::string frame_header(std::uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
          static_cast<char>(n)};
}

TEST_F(ServerTest, FramingLimitsAndBadInputCloseOnlyThatConnection) {
  auto server = start("amberlode_service=debug");
  // Opened before the bad input and kept open throughout, to show at the end that the other
  // connections' failures did not reach it.
  Client bystander = connect(*server);
  ASSERT_EQ(call_json(bystander, execute_body("lumaro", "lumaro", "CREATE TABLE t(x)"))["success"],
            true);

  // Exactly the limit is read and answered.
  std::string body = health_body();
  // White space after a JSON value is allowed, so the padding brings the body to exactly 10 * 1024
  // * 1024 bytes without changing the request.
  body.resize(10'485'760, ' ');
  {
    Client c = connect(*server);
    EXPECT_EQ(call_json(c, body)["healthy"], true);
  }
  // `bytes` go out as they are, with no frame added. `warning` is the text to wait for in the
  // server's output.
  struct Case {
    std::string name;
    std::string bytes;
    std::string warning;
  };
  // The 127 arrays inside the object make 128 levels. The brackets are balanced, so the depth is
  // all that is wrong with it.
  std::string nested =
      R"({"type":"HealthCheck","x":)" + std::string(127, '[') + std::string(127, ']') + "}";
  auto framed = [](std::string b) {
    return frame_header(static_cast<std::uint32_t>(b.size())) + b;
  };
  // The case over the limit sends the header and no body, so the server has to refuse on the
  // announced length without waiting for the rest. In the invalid UTF-8 text, 0xC3 calls for a
  // continuation byte and 0x28 is not one.
  const Case cases[] = {
      {"one byte over the limit", frame_header(10'485'761),
       "Connection error: Validation error: Message too large"},
      {"empty body", frame_header(0), "Connection error: Validation error: Invalid JSON: "},
      {"not JSON", framed("{oops"), "Connection error: Validation error: Invalid JSON: "},
      {"invalid UTF-8", framed("{\"type\":\"HealthCheck\",\"d\":\"\xc3\x28\"}"),
       "Connection error: Validation error: Invalid JSON: "},
      {"too deep", framed(nested), "Connection error: Validation error: Invalid JSON: "},
      {"unknown type", framed(R"({"type":"Drop"})"),
       "Connection error: Validation error: Invalid JSON: unknown variant `Drop`"},
      {"duplicate key", framed(R"({"type":"HealthCheck","type":"HealthCheck"})"),
       "Connection error: Validation error: Invalid JSON: duplicate field `type`"},
      {"wrong type",
       framed(R"({"type":"Query","operator_id":"lumaro","database":"lumaro","sql":1,"params":[]})"),
       "Connection error: Validation error: Invalid JSON: invalid type"},
      {"two values", framed(R"({"type":"HealthCheck"}{"type":"HealthCheck"})"),
       "Connection error: Validation error: Invalid JSON: trailing"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Each case needs a new connection, because the server is expected to close the one that sent
    // the bad input.
    Client c = connect(*server);
    ASSERT_TRUE(c.send_raw(k.bytes).ok());
    EXPECT_TRUE(c.closed_by_peer());
    EXPECT_TRUE(server->wait_for_output(k.warning)) << server->output();
  }
  {
    // Cut short inside the body: a read error. Inside the length: a quiet disconnect.
    Client c = connect(*server);
    // Announces ten bytes and sends four. Ending the sending side tells the server that no more
    // will come, while the client can still see the connection being closed.
    ASSERT_TRUE(c.send_raw(frame_header(10) + "{\"ty").ok());
    c.shutdown_send();
    EXPECT_TRUE(c.closed_by_peer());
    EXPECT_TRUE(server->wait_for_output("Connection error: Transport error: Read error: "));
  }
  {
    Client c = connect(*server);
    // Two of the four length bytes. The explicit size is needed because the literal starts with a
    // NUL and would otherwise give an empty string.
    ASSERT_TRUE(c.send_raw(std::string("\0\0", 2)).ok());
    c.shutdown_send();
    EXPECT_TRUE(c.closed_by_peer());
    EXPECT_TRUE(server->wait_for_output("Client disconnected"));
  }
  // Two requests back to back: two answers in order; the bystander was never disturbed.
  ASSERT_TRUE(bystander.send_frame(health_body("lumaro")).ok());
  ASSERT_TRUE(bystander.send_frame(health_body()).ok());
  EXPECT_EQ(json::parse(*bystander.read_frame()).at("status"), "Database 'lumaro' is healthy");
  EXPECT_EQ(json::parse(*bystander.read_frame()).at("status"), "Amberlode service is healthy");
  EXPECT_EQ(call(bystander, query_body("lumaro", "lumaro", "SELECT count(*) AS n FROM t")),
            R"({"type":"QueryResult","success":true,"rows":[{"n":0}],"row_count":1,"error":null})");
}

TEST_F(ServerTest, FailureLinesCarryTheRequestButNoParameterValues) {
  auto server = start();
  Client c = connect(*server);
  // The table does not exist, so the request fails and is logged. "hunter2" travels as a bound
  // parameter and is the value that must not turn up in the log.
  call(c, query_body("dunmere", "dunmere", "SELECT nope FROM nowhere WHERE x = ?", {"hunter2"}));
  // Fails because a SELECT is sent as an Execute. It carries a line break in the statement and an
  // escape sequence in the intent, both of which could upset the log if written as they are.
  call(c, execute_body("dunmere", "dunmere", "SELECT 1\n", {}, "line\x1b[31m"));
  // Waits for the line of the second request. Both went over one connection in turn, so the line
  // of the first is there by then as well.
  ASSERT_TRUE(server->wait_for_output("Execute failed: Database error: Execute failed: "));
  std::string out = server->output();
  EXPECT_NE(out.find("WARN handle_request{request=Query { operator_id: \"dunmere\", database: "
                     "\"dunmere\", sql: \"SELECT nope FROM nowhere WHERE x = ?\", params: <1 "
                     "value> }}: amberlode_service::server: Query failed: Database error: Query "
                     "prepare failed: no such table: nowhere"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("hunter2"), std::string::npos);
  // start() turns colours off, so an escape character here could come only from the client's
  // intent.
  EXPECT_EQ(out.find('\x1b'), std::string::npos);
}

TEST_F(ServerTest, ConcurrentConnectionsOnOneDatabase) {
  auto server = start();
  // 12 clients make 40 transactions of two rows each: 960 rows and 480 audit rows are expected at
  // the end.
  constexpr int kClients = 12;
  constexpr int kWrites = 40;
  // Every client's first request races to open the same new database.
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < kClients; ++i) {
    // `i` is captured by value because the loop goes on changing it while the thread runs. The
    // other captures are references, which hold because the threads are joined before the test
    // ends.
    threads.emplace_back([&, i] {
      auto c = Client::connect(server->address());
      if (!c) {
        ++failures;
        return;
      }
      // IF NOT EXISTS lets all twelve clients send the same statement and succeed, whoever comes
      // first.
      auto r = c->call(execute_body(
          "plenvo", "plenvo", "CREATE TABLE IF NOT EXISTS t(id INTEGER PRIMARY KEY, who TEXT)"));
      if (!r || r->find("\"success\":true") == std::string::npos) {
        ++failures;
        ADD_FAILURE() << (r ? *r : r.error().display());
      }
      for (int k = 0; k < kWrites; ++k) {
        auto w = c->call(transaction_body("plenvo", "plenvo",
                                          {{"INSERT INTO t(who) VALUES (?)", {std::to_string(i)}},
                                           {"INSERT INTO t(who) VALUES (?)", {std::to_string(i)}}},
                                          "pair"));
        if (!w || w->find("\"success\":true") == std::string::npos) {
          ++failures;
          ADD_FAILURE() << (w ? *w : w.error().display());
        }
        // Each transaction adds two rows, so an odd count would mean that a reader saw one of them
        // without the other. The read goes through another operator with a Read grant.
        auto q =
            c->call(query_body("velmora-central", "plenvo", "SELECT count(*) % 2 AS odd FROM t"));
        // Transactions are never seen half done.
        if (!q || q->find("\"odd\":0") == std::string::npos) {
          ++failures;
          ADD_FAILURE() << (q ? *q : q.error().display());
        }
      }
    });
  }
  // The threads refer to the server and the counter, so they have to end before the totals are
  // read.
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  Client c = connect(*server);
  EXPECT_EQ(call(c, query_body("plenvo", "plenvo", "SELECT count(*) AS n FROM t")),
            R"({"type":"QueryResult","success":true,"rows":[{"n":)" +
                std::to_string(kClients * kWrites * 2) + R"(}],"row_count":1,"error":null})");
  // The CREATE statements are audited as well, so the count is limited to transactions: 12 * 40 =
  // 480.
  EXPECT_EQ(
      call(c, query_body(
                  "plenvo", "plenvo",
                  "SELECT count(*) AS n FROM _amberlode_audit WHERE operation = 'transaction'")),
      R"({"type":"QueryResult","success":true,"rows":[{"n":)" + std::to_string(kClients * kWrites) +
          R"(}],"row_count":1,"error":null})");
}

TEST_F(ServerTest, IdleAndHalfSentConnectionsHoldUpNobody) {
  auto server = start();
  Client idle = connect(*server);
  Client partial = connect(*server);
  // The announced length is below the limit of 10'485'760, so the server has no reason to refuse
  // it and keeps waiting for a body of which one byte has come.
  ASSERT_TRUE(partial.send_raw(frame_header(10'000'000) + "{").ok());
  Client c = connect(*server);
  EXPECT_EQ(call_json(c, health_body())["healthy"], true);
}

// What /proc tells about a child: its "Max open files" soft and hard values, and its open
// descriptors.
std::pair<std::string, std::string> open_file_limits(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("Max open files")) continue;
    // "Max open files" has 14 characters; what is left are the two values and the unit. They are
    // kept as text because a limit can also read "unlimited".
    std::istringstream fields(line.substr(14));
    std::string soft, hard;
    fields >> soft >> hard;
    return {soft, hard};
  }
  // Two empty strings when the line is not found. They are equal to each other, so a caller that
  // compares the two values should first check that they are not empty.
  return {};
}

// Counts the entries in the other process's fd folder. The descriptor that this listing itself
// opens belongs to the test and is not among them. The iterator throws if the process is gone.
std::size_t open_descriptors(pid_t pid) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    ++n;
  }
  return n;
}

// The processor time `pid` spends over a second of wall time, as a share of that time.
double processor_share_over_a_second(pid_t pid) {
  auto cpu_before = platform::process::cpu_time(pid);
  auto window_start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(1));  // a measuring window, not a wait
  // The time is measured and not taken as one second, because a sleep can last longer than asked
  // on a busy machine.
  double window =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - window_start).count();
  return std::chrono::duration<double>(platform::process::cpu_time(pid) - cpu_before).count() /
         window;
}

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  // Goes on one character after each find, so overlapping places count too: "aa" is found twice in
  // "aaa".
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Out of descriptors, accepting fails at once for as long as a connection waits in the queue:
// the loop pauses between tries and logs a line per interval instead of spinning.
TEST_F(ServerTest, OutOfDescriptorsTheAcceptLoopPausesAndServesAgain) {
  // Started with a soft limit below the hard one, the server raises it to the hard one.
  rlimit own{};
  // Kept so that the test's own limit can be put back after the start.
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  std::unique_ptr<ServerProcess> server;
  {
    // A child inherits the limits of its parent, so the test lowers its own for the moment of the
    // start. Only the soft value changes, as a lowered hard one could not be raised again without
    // privilege. min() keeps the soft value from going above the hard one, which the kernel
    // refuses.
    rlimit lowered = own;
    lowered.rlim_cur = std::min<rlim_t>(own.rlim_max, 128);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    server = start();
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);
  }
  auto [soft, hard] = open_file_limits(server->pid());
  EXPECT_FALSE(soft.empty());
  EXPECT_EQ(soft, hard);

  // Room for two more descriptors, then a queue of connections it cannot take.
  rlim_t room = open_descriptors(server->pid()) + 2;
  // Sets the hard value as well, so that the server cannot simply raise its soft limit again.
  // Descriptors already open stay open when the limit falls below what would be needed for more.
  rlimit tight{room, room};
  ASSERT_EQ(::prlimit(server->pid(), RLIMIT_NOFILE, &tight, nullptr), 0);
  std::vector<Client> waiting;
  // The kernel completes a TCP connection before the server accepts it, so the clients beyond the
  // two free places connect too and stay in the queue.
  for (int i = 0; i < 6; ++i) waiting.push_back(connect(*server));
  ASSERT_TRUE(
      server->wait_for_output("Accept error: Too many open files", std::chrono::seconds(10)));

  // A loop that retried without a pause would take up most of a processor during this second.
  EXPECT_LT(processor_share_over_a_second(server->pid()), 0.3);
  std::string out = server->output();
  // More than a second has passed since the first error. One line per interval gives one or two by
  // now, where a line per try would give a great many.
  EXPECT_LE(count_of(out, "Accept error: "), 2u) << out.size() << " bytes of output";

  // Once the clients leave, the service serves again.
  waiting.clear();
  Client c = connect(*server);
  // The accept loop may still be in a pause when this client connects, so the answer gets up to
  // ten seconds.
  auto reply = c.call(health_body(), std::chrono::seconds(10));
  ASSERT_TRUE(reply.ok()) << reply.error().display();
  EXPECT_EQ(json::parse(*reply).at("healthy"), true);
}

// Its threads look for work a moment after their last, then sleep: an idle server, right after
// a burst on every thread, spends next to no processor time.
TEST_F(ServerTest, AnIdleServerSleeps) {
  auto server = start();
  {
    std::vector<Client> clients;
    // Twice as many clients as hardware threads, so that a burst has work for all of them.
    // hardware_concurrency may return 0 when the number is unknown, and max() then gives two
    // clients.
    for (unsigned i = 0; i < 2 * std::max(1u, std::thread::hardware_concurrency()); ++i) {
      clients.push_back(connect(*server));
    }
    for (int round = 0; round < 20; ++round) {
      // The requests all go out before the first answer is read. Sending and reading client by
      // client would leave the server one request at a time.
      for (Client& c : clients) ASSERT_TRUE(c.send_frame(health_body()).ok());
      for (Client& c : clients) ASSERT_TRUE(c.read_frame(std::chrono::seconds(10)).ok());
    }
  }
  // The clients were closed at the end of the block above, so nothing is left to serve. The bound
  // allows 50 ms of processor time in the second.
  EXPECT_LT(processor_share_over_a_second(server->pid()), 0.05);
}

TEST_F(ServerTest, KillDuringWritesLosesNoAcknowledgedWrite) {
  auto server = start();
  {
    Client c = connect(*server);
    ASSERT_EQ(
        call_json(c, execute_body("skarrow", "skarrow",
                                  "CREATE TABLE acked(id INTEGER PRIMARY KEY, k TEXT)"))["success"],
        true);
  }
  std::atomic<bool> stop{false};
  std::atomic<int> progress{0};
  // One list per writer. Each thread adds to its own list alone and the outer vector keeps its
  // size, so no lock is needed.
  std::vector<std::vector<std::string>> acked(4);
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      auto c = Client::connect(server->address());
      if (!c) return;
      for (int i = 0; !stop; ++i) {
        // Writer 2 gives its eighteenth row the key "2-17", so no two rows share a key.
        std::string key = std::to_string(w) + "-" + std::to_string(i);
        auto r =
            c->call(execute_body("skarrow", "skarrow", "INSERT INTO acked(k) VALUES (?)", {key}));
        // After the kill the call fails and the writer ends without noting the key. That row may
        // or may not have been stored, since its answer did not arrive.
        if (!r || r->find("\"success\":true") == std::string::npos) return;
        acked[w].push_back(key);
        ++progress;
      }
    });
  }
  // Reads the writers' lists without a lock and may therefore be called only after they are
  // joined. While they run, `progress` gives the number instead.
  auto enough = [&] {
    std::size_t n = 0;
    for (auto& a : acked) n += a.size();
    return n;
  };
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // More than 200 answers are enough load. On a slow machine the loop ends after five seconds
    // with whatever has been reached.
    if (progress > 200) break;
  }
  server->kill();  // SIGKILL in the middle of the load
  // Set after the kill, so that the writers are still sending when the server dies. It ends a
  // writer that has not yet met a failed call.
  stop = true;
  for (auto& t : writers) t.join();
  // With no key noted, the comparison below would pass without checking a single row.
  ASSERT_GT(enough(), 0u);

  // Uses the same data folder as the killed server, so it has to open the database as the kill
  // left it.
  auto restarted = start();
  Client c = connect(*restarted);
  auto rows = call_json(c, query_body("skarrow", "skarrow", "SELECT k FROM acked"));
  ASSERT_EQ(rows["success"], true);
  std::set<std::string> stored;
  for (auto& row : rows["rows"].as_array()) {
    stored.insert(json::value_to<std::string>(row.as_object().at("k")));
  }
  // Checks one direction: a noted key must be stored. A stored key that was not noted is fine, as
  // the kill can come between the commit and the answer.
  for (auto& list : acked) {
    for (auto& key : list) EXPECT_TRUE(stored.contains(key)) << key;
  }
}

}  // namespace
}  // namespace amberlode
