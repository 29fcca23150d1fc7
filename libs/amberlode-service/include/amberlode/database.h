// The database store: one SQLite file per logical database in the data directory, opened once
// with fixed settings and system tables, and kept open for the life of the process. Describes a
// database and writes audit rows.
// DatabaseManager is safe from any thread. A DbConnection is used by one task at a time, under
// its own AsyncMutex; its handle and guard may only be touched while that mutex is held.
#pragma once

#include <amberlode/async_mutex.h>
#include <amberlode/backlog.h>
#include <amberlode/bounded_functions.h>
#include <amberlode/deadline_watch.h>
#include <amberlode/error.h>
#include <amberlode/limits.h>
#include <amberlode/runtime.h>
#include <amberlode/statement_guard.h>

#include <boost/asio/awaitable.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct sqlite3;

namespace amberlode {

// How long a statement waits for another process's lock on its file before it fails as busy.
inline constexpr int kBusyTimeoutMs = 5000;

class DbConnection {
 public:
  using Clock = std::chrono::steady_clock;

  // Takes `db`; its deadlines are kept by `watch`. Requests waiting for it may hold
  // `waiting_bytes` (see waiting_bytes()), a room of `rooms`.
  DbConnection(sqlite3* db, std::shared_ptr<DeadlineWatch> watch, std::shared_ptr<RoomLedger> rooms,
               std::size_t waiting_bytes = kMaxWaitingBytesPerDatabase);
  ~DbConnection();
  DbConnection(const DbConnection&) = delete;
  DbConnection& operator=(const DbConnection&) = delete;

  AsyncMutex& mutex() { return mutex_; }
  sqlite3* handle() { return db_; }           // only with mutex() held
  StatementGuard& guard() { return guard_; }  // only with mutex() held

  // A statement still running `budget` from now, or once the peer of `client_fd` (-1: none) has
  // gone, is interrupted (SQLITE_INTERRUPT); disarm lifts that. Only with mutex() held. The
  // progress handler reads the clock every thousand VM steps, and the deadline watch interrupts a
  // statement stuck in one long step. Work that runs on for long meanwhile hands its thread's
  // other connections to a standby thread until disarm (see LongWork), from the progress handler
  // or from the watch, whichever sees it first.
  void arm_deadline(std::chrono::milliseconds budget, int client_fd = -1);
  void disarm_deadline();
  // True once an armed deadline has passed: an interruption now means the request ran out of
  // time. budget() is what it was given.
  bool out_of_time() const {
    return deadline_ != Clock::time_point::max() && Clock::now() >= deadline_;
  }
  std::chrono::milliseconds budget() const { return budget_; }
  // Marks this request's work as long (lifted at disarm) once it knows it will wait.
  void begin_long_work() { long_work_.begin(); }
  // What the connection's own LIKE, instr, ... look at inside one call; armed with the deadline.
  // stop() on it is safe from any thread.
  CallLimit& call_limit() { return call_limit_; }
  // The bytes of requests bound for this database whose work has not started.
  ByteRoom& waiting_bytes() { return waiting_bytes_; }

 private:
  static int on_progress(void* self);

  sqlite3* db_;
  std::optional<DeadlineWatch::Slot> watch_slot_;  // reset before db_ closes
  AsyncMutex mutex_;
  StatementGuard guard_;
  Clock::time_point armed_at_;                             // only with mutex_ held
  Clock::time_point deadline_ = Clock::time_point::max();  // only with mutex_ held
  LongWork long_work_;                   // bound and ended with mutex_ held; begun by the watch too
  std::chrono::milliseconds budget_{0};  // only with mutex_ held
  CallLimit call_limit_;
  ByteRoom waiting_bytes_;
};

using ConnectionHandle = std::shared_ptr<DbConnection>;

struct DatabaseStats {
  std::string database;
  std::uint64_t size_bytes = 0;
  std::uint32_t table_count = 0;
  bool encrypted = false;
};

struct AuditEntry {
  std::string operator_id;
  std::string operation;  // "execute" or "transaction"
  std::string intent;
  std::string sql;  // only its SHA-256 is stored
  std::uint64_t rows_affected = 0;
  bool success = true;
};

// 1 to 64 of A-Z a-z 0-9 - _, not starting with - or _. Checked byte by byte, before any path.
bool is_valid_database_name(std::string_view name);

class DatabaseManager {
 public:
  // Creates the data directory and its parents, the directory itself owner-only (0700, an existing
  // one tightened); database files and their side files are 0600 too. Internal "Cannot create
  // data dir: ..." on failure.
  // Connections refuse to make or read a value longer than `max_value_bytes`; requests waiting
  // for one may hold `waiting_bytes_per_database`, in a room of `rooms` (a ledger of its own when
  // none is given).
  static ServiceResult<std::shared_ptr<DatabaseManager>> create(
      std::filesystem::path data_dir, std::size_t max_value_bytes = kMaxAnswerBytes,
      std::size_t waiting_bytes_per_database = kMaxWaitingBytesPerDatabase,
      std::shared_ptr<RoomLedger> rooms = nullptr);

  // The cached connection, or a newly opened one. First opens are serialized, so every task gets
  // the one connection stored for the name.
  ServiceResult<ConnectionHandle> get_connection(std::string_view name);

  // Validates the name, opens or creates the file, applies settings and system tables. Blocking.
  ServiceResult<ConnectionHandle> open_database(std::string_view name) const;

  // Describes an existing database; creates nothing. DatabaseNotFound when there is no file.
  boost::asio::awaitable<ServiceResult<DatabaseStats>> database_info(std::string name);

  // Inserts one audit row on `conn`, whose mutex the caller holds. Database "Audit failed: ...".
  static ServiceResult<void> write_audit_entry(DbConnection& conn, const AuditEntry& entry);

  const std::filesystem::path& data_dir() const { return data_dir_; }

 private:
  DatabaseManager(std::filesystem::path data_dir, std::size_t max_value_bytes,
                  std::size_t waiting_bytes_per_database, std::shared_ptr<RoomLedger> rooms)
      : data_dir_(std::move(data_dir)),
        max_value_bytes_(max_value_bytes),
        waiting_bytes_per_database_(waiting_bytes_per_database),
        rooms_(std::move(rooms)),
        watch_(std::make_shared<DeadlineWatch>()) {}

  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  std::filesystem::path data_dir_;
  std::size_t max_value_bytes_;
  std::size_t waiting_bytes_per_database_;
  std::shared_ptr<RoomLedger> rooms_;
  std::shared_ptr<DeadlineWatch> watch_;
  // Held while a database is first opened, never across a suspension; striped by name so that a
  // slow first open (a file locked by another process) holds up only names of its own stripe.
  std::array<std::mutex, 16> open_mutexes_;
  std::shared_mutex connections_mutex_;
  std::unordered_map<std::string, ConnectionHandle, NameHash, std::equal_to<>>
      connections_;  // guarded by connections_mutex_
};

}  // namespace amberlode
