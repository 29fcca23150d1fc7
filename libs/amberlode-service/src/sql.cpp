#include <amberlode/memory_budget.h>
#include <amberlode/sql.h>

#include <sqlite3.h>

#include <fmt/format.h>

namespace amberlode {

Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    sqlite3_finalize(s_);
    s_ = std::exchange(o.s_, nullptr);
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(s_); }

SqlFailure failure_of(DbConnection& conn, int rc) {
  const std::string& denial = conn.guard().denial();
  if ((rc & 0xff) == SQLITE_AUTH && !denial.empty()) {
    return SqlFailure{denial, SqlFailure::Refusal::Denied};
  }
  // SQLite says only "interrupted"; the client learns why.
  if ((rc & 0xff) == SQLITE_INTERRUPT && conn.out_of_time()) {
    return SqlFailure{fmt::format("request ran out of time ({} ms)", conn.budget().count())};
  }
  if ((rc & 0xff) == SQLITE_NOMEM) {
    if (auto limit = MemoryBudget::refused_limit()) {
      return SqlFailure{fmt::format("request ran out of memory ({} MiB)", *limit >> 20)};
    }
  }
  return SqlFailure{sqlite3_errmsg(conn.handle())};
}

SqlResult prepare(DbConnection& conn, std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  conn.guard().begin_prepare();
  int rc = sqlite3_prepare_v2(conn.handle(), sql.data(), static_cast<int>(sql.size()), &raw, &tail);
  conn.guard().end_prepare();
  Statement stmt(raw);
  constexpr auto kDenied = SqlFailure::Refusal::Denied;
  if (rc != SQLITE_OK) {
    SqlFailure failure = failure_of(conn, rc);
    // A function the guard refuses fails the compile as a plain error, not SQLITE_AUTH.
    if (!conn.guard().denial().empty()) {
      return platform::err(SqlFailure{conn.guard().denial(), kDenied});
    }
    // With trusted_schema off SQLite itself refuses, as it compiles a view, trigger or schema
    // expression, any function or virtual table not marked harmless: a refusal like the guard's.
    if ((rc & 0xff) == SQLITE_ERROR && failure.text.starts_with("unsafe use of ")) {
      failure.refusal = kDenied;
    }
    return platform::err(std::move(failure));
  }
  // SQLite stops after the first statement (and the semicolon that ends it) and says where: what
  // it leaves would never run, so anything there but the separators it skips itself is refused.
  // Comments never get here: the keyword checks refuse their markers anywhere in the text.
  std::size_t end = tail ? static_cast<std::size_t>(tail - sql.data()) : sql.size();
  if (sql.find_first_not_of(" \t\n\f\r;", end) != std::string_view::npos) {
    return platform::err(SqlFailure{std::string(kOneStatementOnly), SqlFailure::Refusal::Invalid});
  }
  if (!conn.guard().check_compiled(raw)) {
    return platform::err(SqlFailure{conn.guard().denial(), kDenied});
  }
  return stmt;
}

platform::Result<void, SqlFailure> bind_texts(DbConnection& conn, Statement& stmt,
                                              const std::vector<std::string>& params) {
  int expected = stmt.empty() ? 0 : sqlite3_bind_parameter_count(stmt.get());
  if (static_cast<std::size_t>(expected) != params.size()) {
    return platform::err(SqlFailure{fmt::format(
        "Wrong number of parameters passed to query. Got {}, needed {}", params.size(), expected)});
  }
  for (std::size_t i = 0; i < params.size(); ++i) {
    const std::string& p = params[i];
    int rc = sqlite3_bind_text64(stmt.get(), static_cast<int>(i + 1), p.data(), p.size(),
                                 SQLITE_TRANSIENT, SQLITE_UTF8);
    if (rc != SQLITE_OK) return platform::err(failure_of(conn, rc));
  }
  return {};
}

bool out_of_memory() { return MemoryBudget::refused_limit().has_value(); }

int step(sqlite3_stmt* stmt) {
  int rc = sqlite3_step(stmt);
  if ((rc == SQLITE_ROW || rc == SQLITE_DONE) && out_of_memory()) return SQLITE_NOMEM;
  return rc;
}

platform::Result<void, SqlFailure> run_once(DbConnection& conn, Statement& stmt) {
  if (stmt.empty()) return {};
  int rc = step(stmt.get());
  if (rc == SQLITE_ROW) {
    sqlite3_reset(stmt.get());
    return platform::err(SqlFailure{"Execute returned results - did you mean to call query?"});
  }
  if (rc != SQLITE_DONE) {
    SqlFailure failure = failure_of(conn, rc);
    sqlite3_reset(stmt.get());
    return platform::err(std::move(failure));
  }
  rc = sqlite3_reset(stmt.get());
  if (rc != SQLITE_OK) return platform::err(failure_of(conn, rc));
  return {};
}

platform::Result<void, SqlFailure> exec(DbConnection& conn, const char* sql) {
  int rc = sqlite3_exec(conn.handle(), sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return platform::err(failure_of(conn, rc));
  return {};
}

platform::Result<void, SqlFailure> begin_write(DbConnection& conn) {
  // Setting the time-out back restores the very handler and value the settings gave.
  sqlite3_busy_timeout(conn.handle(), 0);
  int rc = sqlite3_exec(conn.handle(), "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  sqlite3_busy_timeout(conn.handle(), kBusyTimeoutMs);
  if (rc == SQLITE_OK) return {};
  if ((rc & 0xff) != SQLITE_BUSY) return platform::err(failure_of(conn, rc));
  conn.begin_long_work();
  return exec(conn, "BEGIN IMMEDIATE");
}

CellValue read_cell(sqlite3_stmt* stmt, int column) {
  switch (sqlite3_column_type(stmt, column)) {
    case SQLITE_INTEGER:
      return static_cast<std::int64_t>(sqlite3_column_int64(stmt, column));
    case SQLITE_FLOAT:
      return sqlite3_column_double(stmt, column);
    case SQLITE_TEXT: {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
      if (p == nullptr) return std::monostate{};
      return std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)));
    }
    case SQLITE_BLOB: {
      const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt, column));
      return BlobBytes{std::string_view(
          p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)))};
    }
    default:
      return std::monostate{};
  }
}

}  // namespace amberlode
