// Thin RAII helpers over SQLite statements for the dispatcher and the store: prepare through
// the connection's guard, bind texts with a count check, read cells as CellValue.
// Call only while holding the connection's mutex.
#pragma once

#include <amberlode/database.h>
#include <amberlode/protocol.h>

#include <platform/result.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3_stmt;

namespace amberlode {

class Statement {
 public:
  Statement() = default;
  explicit Statement(sqlite3_stmt* s) : s_(s) {}
  Statement(Statement&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
  Statement& operator=(Statement&& o) noexcept;
  ~Statement();
  sqlite3_stmt* get() const { return s_; }
  bool empty() const { return s_ == nullptr; }  // the SQL held no statement

 private:
  sqlite3_stmt* s_ = nullptr;
};

// Why a step failed: SQLite's text, and whether the service refused the statement before it ran.
struct SqlFailure {
  enum class Refusal : std::uint8_t {
    None,
    Denied,   // the statement guard's
    Invalid,  // the text holds more than one statement
  };
  std::string text;
  Refusal refusal = Refusal::None;
};

// The refusal of a text that holds something after its first statement.
inline constexpr std::string_view kOneStatementOnly = "Only one statement per text is allowed";

using SqlResult = platform::Result<Statement, SqlFailure>;

// Compiles the one statement of `sql`. What follows it may be white space and semicolons only:
// any other rest, which would never run, is refused (Refusal::Invalid) rather than dropped.
SqlResult prepare(DbConnection& conn, std::string_view sql);
// Binds `params` as TEXT to parameters 1..n; their number must match the statement's.
platform::Result<void, SqlFailure> bind_texts(DbConnection& conn, Statement& stmt,
                                              const std::vector<std::string>& params);
// sqlite3_step, except that a statement that met the end of its request's memory budget fails
// with SQLITE_NOMEM even where SQLite carried on: some of its paths take a refused allocation for
// a plain answer (json_valid says "not JSON", a column read as text comes back NULL).
int step(sqlite3_stmt* stmt);
// True once the request's memory budget has refused an allocation: what was read since may be
// wrong, so the request fails with failure_of(conn, SQLITE_NOMEM).
bool out_of_memory();
// Steps once and resets; a statement that yields a row is refused.
platform::Result<void, SqlFailure> run_once(DbConnection& conn, Statement& stmt);
// Runs service-owned SQL (one or more statements) outside any client scope.
platform::Result<void, SqlFailure> exec(DbConnection& conn, const char* sql);

// BEGIN IMMEDIATE: takes the write lock, waiting out another process's (busy time-out). Tried
// first without waiting, so that a wait is long work from its start.
platform::Result<void, SqlFailure> begin_write(DbConnection& conn);

// The failure of the last call on `conn`, with the guard's refusal attached.
SqlFailure failure_of(DbConnection& conn, int rc);

// The value of a result column of the current row, borrowing the statement's bytes: valid until
// the statement is stepped, reset or finalized.
CellValue read_cell(sqlite3_stmt* stmt, int column);

}  // namespace amberlode
