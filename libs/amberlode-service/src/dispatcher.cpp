// Server::handle_request: access check, connection, the database's mutex, the statements and the
// audit row, then the response. Nothing suspends while the mutex is held, so the statements run
// as work under it: on this thread, or on the thread that holds it when they are queued.
#include <amberlode/memory_budget.h>
#include <amberlode/server.h>
#include <amberlode/sql.h>

#include <platform/log.h>

#include <sqlite3.h>

#include <fmt/format.h>
#include <boost/container/small_vector.hpp>

#include <cctype>
#include <chrono>

namespace amberlode {
namespace {

namespace log = platform::log;

Response permission_denied(const ServiceError& e) {
  return ErrorResponse{"PERMISSION_DENIED", e.display()};
}

// A refusal keeps its own kind, so the caller can answer it as the access check's.
ServiceError sql_error(std::string_view context, const SqlFailure& f) {
  switch (f.refusal) {
    case SqlFailure::Refusal::Denied:
      return ServiceError::permission_denied(f.text);
    case SqlFailure::Refusal::Invalid:
      return ServiceError::validation(f.text);
    case SqlFailure::Refusal::None:
      break;
  }
  return ServiceError::database(fmt::format("{}: {}", context, f.text));
}

// Whether a failure met once the database was reached is a refusal of the statement (the guard's,
// or a text of more than one statement): answered like the access check's, before anything ran
// or with all of it rolled back. The connection's own failures (an invalid name) are not.
bool is_refusal(const ServiceError& e) {
  return e.kind() == ServiceErrorKind::PermissionDenied || e.kind() == ServiceErrorKind::Validation;
}

// Logs "<what>: <display>" with the request span when there is one. Texts are escaped so that
// SQL or error text from a client cannot forge log lines; parameter values never appear.
void log_failure(log::Level level, const Request& request, bool span, std::string_view what,
                 const ServiceError& e) {
  if (!log::enabled(level, kServerTarget)) return;
  std::string span_text;
  if (span)
    span_text =
        log::escape_control(fmt::format("handle_request{{request={}}}", debug_text(request)));
  log::write(level, kServerTarget, log::escape_control(fmt::format("{}: {}", what, e.display())),
             span_text);
}

// A request's hold on its connection, taken right after the database's mutex: its deadline runs
// from here, so a request waits its turn and then gets its whole budget. When the hold ends the
// deadline is lifted and the connection is back in autocommit mode, however the statements ended
// (an exception included): a transaction left open would keep the write lock and refuse every
// later BEGIN on this database. The plain C calls cannot throw.
class RequestHold {
 public:
  RequestHold(DbConnection& conn, const ServerLimits& limits, int client_fd) : conn_(conn) {
    memory_.emplace(limits.request_memory_bytes);
    conn_.arm_deadline(limits.request_deadline, client_fd);
  }
  ~RequestHold() {
    // The rollback must not fail for want of memory the request used up.
    memory_.reset();
    conn_.disarm_deadline();
    if (!sqlite3_get_autocommit(conn_.handle())) {
      sqlite3_exec(conn_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
    }
  }
  RequestHold(const RequestHold&) = delete;
  RequestHold& operator=(const RequestHold&) = delete;

 private:
  DbConnection& conn_;
  std::optional<MemoryBudget> memory_;
};

// The rows are written into the answer as they are stepped, never held as values beside it. Once
// the answer is over its cap it can never be sent, so the statement is stopped there.
ServiceResult<QueryResult> query_locked(DbConnection& conn, PermissionLevel level,
                                        const QueryRequest& q, std::size_t cap, AnswerBytes& held) {
  StatementGuard::ClientScope scope(conn.guard(), level, false);
  auto stmt = prepare(conn, q.sql);
  if (!stmt) return platform::err(sql_error("Query prepare failed", stmt.error()));
  QueryResult result{true, ResponseBuffer(cap, &held), 0, std::nullopt};
  if (stmt->empty()) return result;
  sqlite3_stmt* s = stmt->get();
  int columns = sqlite3_column_count(s);
  std::vector<std::string> names;
  names.reserve(static_cast<std::size_t>(columns));
  for (int i = 0; i < columns; ++i) {
    const char* name = sqlite3_column_name(s, i);
    names.emplace_back(name ? name : "");
  }
  if (auto bound = bind_texts(conn, *stmt, q.params); !bound) {
    return platform::err(sql_error("Query failed", bound.error()));
  }
  RowWriter writer(names);
  // A row's cells live on the stack for the usual handful of columns: nothing is allocated for
  // them under the database's mutex.
  boost::container::small_vector<CellValue, 16> cells(static_cast<std::size_t>(columns));
  while (!result.rows.over_cap()) {
    int rc = step(s);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) {
      SqlFailure f = failure_of(conn, rc);
      return platform::err(sql_error("Row fetch failed", f));
    }
    for (int i = 0; i < columns; ++i) cells[static_cast<std::size_t>(i)] = read_cell(s, i);
    if (out_of_memory()) {
      return platform::err(sql_error("Row fetch failed", failure_of(conn, SQLITE_NOMEM)));
    }
    writer.write(result.rows, std::span<const CellValue>(cells.data(), cells.size()));
  }
  if (int rc = sqlite3_reset(s); rc != SQLITE_OK) {
    return platform::err(sql_error("Row fetch failed", failure_of(conn, rc)));
  }
  result.row_count = writer.rows();
  return result;
}

struct ExecuteOutcome {
  std::uint64_t rows_affected;
  std::int64_t last_insert_id;
};

// VACUUM cannot run inside a transaction. It changes no rows, so nothing is lost when it runs on
// its own with its audit row after it. Comments are refused before this point, so the statement
// SQLite compiles first starts after white space and empty statements.
bool is_vacuum(std::string_view sql) {
  std::size_t i = 0;
  while (i < sql.size() && (std::isspace(static_cast<unsigned char>(sql[i])) || sql[i] == ';')) {
    ++i;
  }
  std::size_t end = i;
  while (end < sql.size() && std::isalpha(static_cast<unsigned char>(sql[end]))) ++end;
  std::string_view word = sql.substr(i, end - i);
  constexpr std::string_view kVacuum = "VACUUM";
  if (word.size() != kVacuum.size()) return false;
  for (std::size_t k = 0; k < word.size(); ++k) {
    if (std::toupper(static_cast<unsigned char>(word[k])) != kVacuum[k]) return false;
  }
  return true;
}

// The statement and its audit row commit together: both run inside one transaction, which is
// rolled back when either fails (or when the statement yields rows and is refused). It takes the
// write lock at once, so a writer on another connection to the same file is waited for (busy
// time-out) instead of failing the upgrade of an older read snapshot.
ServiceResult<ExecuteOutcome> execute_locked(DbConnection& conn, PermissionLevel level,
                                             const ExecuteRequest& e) {
  const bool in_transaction = !is_vacuum(e.sql);
  if (in_transaction) {
    if (auto r = begin_write(conn); !r) {
      return platform::err(sql_error("Execute failed", r.error()));
    }
  }
  auto undo = [&conn] {
    if (!sqlite3_get_autocommit(conn.handle())) (void)exec(conn, "ROLLBACK");
  };
  auto statement = [&]() -> ServiceResult<ExecuteOutcome> {
    StatementGuard::ClientScope scope(conn.guard(), level, false);
    auto stmt = prepare(conn, e.sql);
    if (!stmt) return platform::err(sql_error("Execute failed", stmt.error()));
    if (auto b = bind_texts(conn, *stmt, e.params); !b) {
      return platform::err(sql_error("Execute failed", b.error()));
    }
    if (auto r = run_once(conn, *stmt); !r) {
      return platform::err(sql_error("Execute failed", r.error()));
    }
    return ExecuteOutcome{static_cast<std::uint64_t>(sqlite3_changes64(conn.handle())),
                          static_cast<std::int64_t>(sqlite3_last_insert_rowid(conn.handle()))};
  }();
  if (!statement) {
    undo();
    return statement;
  }
  AuditEntry entry{e.operator_id, "execute", e.intent, e.sql, statement->rows_affected, true};
  if (auto audit = DatabaseManager::write_audit_entry(conn, entry); !audit) {
    undo();
    return platform::err(std::move(audit).error());
  }
  if (!in_transaction) return statement;
  auto commit = exec(conn, "COMMIT");
  undo();
  if (!commit) return platform::err(sql_error("Execute failed", commit.error()));
  return statement;
}

// The operations and the audit row share one transaction, so a committed transaction always has
// its audit row and a failed audit insert leaves nothing behind. Immediate for the same reason as
// an Execute: the write lock is waited for up front.
ServiceResult<std::vector<std::uint64_t>> transaction_locked(DbConnection& conn,
                                                             PermissionLevel level,
                                                             const TransactionRequest& t) {
  if (auto r = begin_write(conn); !r) {
    return platform::err(sql_error("Cannot begin transaction", r.error()));
  }
  auto rollback = [&conn] {
    if (!sqlite3_get_autocommit(conn.handle())) (void)exec(conn, "ROLLBACK");
  };
  std::vector<std::uint64_t> results;
  {
    StatementGuard::ClientScope scope(conn.guard(), level, true);
    for (const Operation& op : t.operations) {
      auto fail = [&](const SqlFailure& f) {
        ServiceError error = sql_error("Transaction failed", f);
        rollback();
        return platform::err(std::move(error));
      };
      auto stmt = prepare(conn, op.sql);
      if (!stmt) return fail(stmt.error());
      if (auto b = bind_texts(conn, *stmt, op.params); !b) return fail(b.error());
      if (auto r = run_once(conn, *stmt); !r) return fail(r.error());
      results.push_back(static_cast<std::uint64_t>(sqlite3_changes64(conn.handle())));
    }
  }
  std::uint64_t total = 0;
  for (auto n : results) total += n;
  AuditEntry entry{t.operator_id, "transaction", t.intent, "COMMIT", total, true};
  if (auto audit = DatabaseManager::write_audit_entry(conn, entry); !audit) {
    rollback();
    return platform::err(std::move(audit).error());
  }
  auto commit = exec(conn, "COMMIT");
  rollback();
  if (!commit) return platform::err(sql_error("Cannot commit", commit.error()));
  return results;
}

// The request's bytes go to the room of the database it asks for, when they were held in another
// database's room (or in none) while it was read: read in full, it waits whatever that room holds.
void settle(WaitingCharge* charge, const ConnectionHandle& database) {
  if (!charge) return;
  if (charge->in_database != &database->waiting_bytes()) {
    charge->claim.move_room(charge->in_database, database->waiting_bytes());
    charge->in_database = &database->waiting_bytes();
  }
  charge->database = database;
}

void release(WaitingCharge* charge) {
  if (charge) charge->release();
}

}  // namespace

boost::asio::awaitable<Response> Server::handle_request(Request request, bool span, int client_fd,
                                                        WaitingCharge* charge) const {
  switch (request.index()) {
    case 0: {
      const auto& q = std::get<QueryRequest>(request);
      auto access = arbitrator_->check_access(q.operator_id, q.database, q.sql, false);
      if (!access) co_return permission_denied(access.error());
      auto conn = databases_->get_connection(q.database);
      ServiceResult<QueryResult> result =
          conn ? ServiceResult<QueryResult>(QueryResult{}) : platform::err(conn.error());
      if (conn) {
        ConnectionHandle handle = std::move(conn).value();
        settle(charge, handle);
        auto locked = [&] {
          release(charge);
          RequestHold hold(*handle, limits_, client_fd);
          result = query_locked(*handle, *access, q, limits_.max_answer_bytes, *answer_bytes_);
        };
        co_await handle->mutex().run(locked);
      }
      if (result && result->rows.refused()) {
        co_return ErrorResponse{std::string(kBusyCode), std::string(kTooManyAnswers)};
      }
      if (result) co_return std::move(result).value();
      if (conn && is_refusal(result.error())) co_return permission_denied(result.error());
      log_failure(log::Level::Warn, request, span, "Query failed", result.error());
      co_return QueryResult{false, {}, 0, result.error().display()};
    }
    case 1: {
      const auto& e = std::get<ExecuteRequest>(request);
      auto access = arbitrator_->check_access(e.operator_id, e.database, e.sql, true);
      if (!access) co_return permission_denied(access.error());
      auto conn = databases_->get_connection(e.database);
      ServiceResult<ExecuteOutcome> result =
          conn ? ServiceResult<ExecuteOutcome>(ExecuteOutcome{}) : platform::err(conn.error());
      if (conn) {
        ConnectionHandle handle = std::move(conn).value();
        settle(charge, handle);
        auto locked = [&] {
          release(charge);
          RequestHold hold(*handle, limits_, client_fd);
          result = execute_locked(*handle, *access, e);
        };
        co_await handle->mutex().run(locked);
      }
      if (result) {
        co_return ExecuteResult{true, result->rows_affected, result->last_insert_id, std::nullopt};
      }
      if (conn && is_refusal(result.error())) co_return permission_denied(result.error());
      log_failure(log::Level::Error, request, span, "Execute failed", result.error());
      co_return ExecuteResult{false, 0, std::nullopt, result.error().display()};
    }
    case 2: {
      const auto& t = std::get<TransactionRequest>(request);
      PermissionLevel level = PermissionLevel::Read;
      if (t.operations.empty()) {
        auto access = arbitrator_->check_access(t.operator_id, t.database, "", true);
        if (!access) co_return permission_denied(access.error());
        level = *access;
      }
      for (const Operation& op : t.operations) {
        auto access = arbitrator_->check_access(t.operator_id, t.database, op.sql, true);
        if (!access) co_return permission_denied(access.error());
        level = *access;
      }
      auto conn = databases_->get_connection(t.database);
      ServiceResult<std::vector<std::uint64_t>> result =
          conn ? ServiceResult<std::vector<std::uint64_t>>(std::vector<std::uint64_t>{})
               : platform::err(conn.error());
      if (conn) {
        ConnectionHandle handle = std::move(conn).value();
        settle(charge, handle);
        auto locked = [&] {
          release(charge);
          RequestHold hold(*handle, limits_, client_fd);
          result = transaction_locked(*handle, level, t);
        };
        co_await handle->mutex().run(locked);
      }
      if (result) co_return TransactionResult{true, std::move(result).value(), std::nullopt};
      if (conn && is_refusal(result.error())) co_return permission_denied(result.error());
      log_failure(log::Level::Error, request, span, "Transaction failed", result.error());
      co_return TransactionResult{false, {}, result.error().display()};
    }
    case 3: {
      const auto& h = std::get<HealthCheckRequest>(request);
      auto start = std::chrono::steady_clock::now();
      HealthCheckResult result{true, "Amberlode service is healthy", 0};
      if (h.database) {
        // A health check is a few bytes: it holds none of the room while it waits.
        release(charge);
        auto info = co_await databases_->database_info(*h.database);
        if (info) {
          result.status = fmt::format("Database '{}' is healthy", *h.database);
        } else {
          result.healthy = false;
          result.status =
              fmt::format("Database '{}' error: {}", *h.database, info.error().display());
        }
      }
      auto elapsed = std::chrono::steady_clock::now() - start;
      result.latency_ms = static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
      co_return result;
    }
    default: {
      const auto& d = std::get<DatabaseInfoRequest>(request);
      auto access = arbitrator_->check_access(d.operator_id, d.database, "SELECT 1", false);
      if (!access) co_return permission_denied(access.error());
      release(charge);
      auto info = co_await databases_->database_info(d.database);
      if (!info) {
        co_return DatabaseInfoResult{false, d.database, 0, 0, false, info.error().display()};
      }
      const DatabaseStats& stats = *info;
      co_return DatabaseInfoResult{true,  stats.database, stats.size_bytes, stats.table_count,
                                   false, std::nullopt};
    }
  }
}

}  // namespace amberlode
