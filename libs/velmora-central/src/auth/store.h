// The connection behind an AuthDb: the SQLite handle with its cache of prepared statements, the
// mutex that serialises every use of both, and the poisoned mark. Column readers turn a row into
// values the way the store's records need them. Internal to the profile store.
#pragma once

#include <velmora/auth/db.h>

#include <platform/result.h>

#include <sqlite3.h>

#include <atomic>
#include <exception>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace velmora::db::detail {

struct Finalize {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using StatementPtr = std::unique_ptr<sqlite3_stmt, Finalize>;

AuthError sqlite_error(std::string text);

// Resets a statement (and drops its bindings) when it goes out of scope, so a cached statement is
// always handed back clean.
class StatementUse {
 public:
  explicit StatementUse(sqlite3_stmt* statement) : statement_(statement) {}
  ~StatementUse() {
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
  }
  StatementUse(const StatementUse&) = delete;
  StatementUse& operator=(const StatementUse&) = delete;
  sqlite3_stmt* get() const { return statement_; }

 private:
  sqlite3_stmt* statement_;
};

// One SQLite connection; only ever used with the Store's mutex held.
class Connection {
 public:
  explicit Connection(sqlite3* handle) : handle_(handle) {}
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  sqlite3* handle() const { return handle_; }
  // The connection's last error as an AuthError carrying SQLite's message.
  AuthError last_error() const;

  // A statement from the cache (prepared once, up to 16 kept, least recently used dropped).
  platform::Result<sqlite3_stmt*, AuthError> cached(std::string_view sql);
  // A statement prepared for this call only.
  platform::Result<StatementPtr, AuthError> prepare(std::string_view sql);
  // Runs a batch of statements that takes no values.
  platform::Result<void, AuthError> exec(const char* sql);

  // Binding; texts that are not valid UTF-8 are stored with U+FFFD in place of the bad bytes, so
  // that every stored text reads back.
  platform::Result<void, AuthError> bind_text(sqlite3_stmt* s, int index, std::string_view text);
  platform::Result<void, AuthError> bind_optional_text(sqlite3_stmt* s, int index,
                                                       const std::optional<std::string>& text);
  platform::Result<void, AuthError> bind_int(sqlite3_stmt* s, int index, std::int64_t value);
  platform::Result<void, AuthError> bind_optional_int(sqlite3_stmt* s, int index,
                                                      std::optional<std::int32_t> value);
  // Steps a statement that returns no row.
  platform::Result<void, AuthError> run(sqlite3_stmt* s);

  std::size_t cache_size() const { return cache_.size(); }

 private:
  static constexpr std::size_t kCacheCapacity = 16;
  struct Cached {
    std::string sql;
    StatementPtr statement;
  };
  platform::Result<void, AuthError> check_bind(int rc);

  sqlite3* handle_;
  std::list<Cached> cache_;  // most recently used first
};

// Column readers for the current row of `s`.
platform::Result<std::string, AuthError> column_text(sqlite3_stmt* s, int index);
platform::Result<std::optional<std::string>, AuthError> column_optional_text(sqlite3_stmt* s,
                                                                             int index);
platform::Result<bool, AuthError> column_flag(sqlite3_stmt* s, int index);
platform::Result<std::optional<std::int32_t>, AuthError> column_optional_i32(sqlite3_stmt* s,
                                                                             int index);
// A whole profile from the columns id, email, pseudonyme … langue_maternelle. With `key`, the
// columns are id, email, password_hash, pseudonyme …, and the stored key is read into `key` in its
// column's turn, so the first column that fails to read is the one reported.
platform::Result<Profile, AuthError> read_profile(sqlite3_stmt* s, std::string* key = nullptr);
// A listed profile: id, email, is_admin.
platform::Result<Profile, AuthError> read_listed_profile(sqlite3_stmt* s);

class Store {
 public:
  explicit Store(sqlite3* handle) : connection_(handle) {}

  // Runs `f(connection)` with the mutex held and returns its result. Fails at once when the lock
  // is poisoned. An exception leaving `f` poisons the lock for the rest of the run and comes back
  // as an Internal AuthError.
  template <typename F>
  auto locked(F&& f) -> std::invoke_result_t<F, Connection&> {
    if (poisoned_.load()) return platform::err(poisoned_error());
    std::lock_guard lock(mutex_);
    if (poisoned_.load()) return platform::err(poisoned_error());
    try {
      return f(connection_);
    } catch (const std::exception& e) {
      poisoned_.store(true);
      return platform::err(AuthError{AuthError::Kind::Internal, e.what()});
    } catch (...) {
      poisoned_.store(true);
      return platform::err(AuthError{AuthError::Kind::Internal, "unknown internal fault"});
    }
  }

  bool poisoned() const { return poisoned_.load(); }

 private:
  static AuthError poisoned_error() {
    return AuthError{AuthError::Kind::PoisonedLock, std::string(kPoisonedLock)};
  }

  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  Connection connection_;  // guarded by mutex_
};

}  // namespace velmora::db::detail
