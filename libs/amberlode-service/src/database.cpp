#include <amberlode/database.h>
#include <amberlode/sql.h>

#include <platform/digest.h>
#include <platform/private_files.h>
#include <platform/unique_fd.h>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <system_error>

namespace amberlode {
namespace {

constexpr const char* kSettings =
    "PRAGMA foreign_keys = ON;"
    "PRAGMA journal_mode = WAL;"
    "PRAGMA synchronous = NORMAL;"
    "PRAGMA busy_timeout = 5000;";

constexpr const char* kSystemTables =
    "CREATE TABLE IF NOT EXISTS _amberlode_meta (\n"
    "  key TEXT PRIMARY KEY,\n"
    "  value TEXT NOT NULL,\n"
    "  updated_at TEXT NOT NULL DEFAULT (datetime('now'))\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS _amberlode_audit (\n"
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "  timestamp TEXT NOT NULL DEFAULT (datetime('now')),\n"
    "  operator_id TEXT NOT NULL,\n"
    "  operation TEXT NOT NULL,\n"
    "  intent TEXT,\n"
    "  sql_hash TEXT,\n"
    "  rows_affected INTEGER,\n"
    "  success INTEGER NOT NULL\n"
    ");\n"
    "INSERT OR IGNORE INTO _amberlode_meta (key, value) VALUES ('schema_version', '1');";

// Qualified with main so that a temporary table of the same name can never take the row.
constexpr std::string_view kAuditInsert =
    "INSERT INTO main._amberlode_audit "
    "(operator_id, operation, intent, sql_hash, rows_affected, success) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6)";

constexpr std::string_view kNotRegular = "not a regular file";

constexpr std::string_view kTableCount =
    "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name NOT LIKE '_amberlode_%'";

bool name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// How many VM steps pass between two looks at the clock while a deadline is armed: a few
// microseconds of work, so a runaway statement stops close to its deadline and a short one
// never pays for a look.
constexpr int kProgressSteps = 1000;

ServiceError cannot_open(std::string_view why) {
  return ServiceError::database(fmt::format("Cannot open database: {}", why));
}

// What SQLite itself says of a file it cannot open (a folder in the file's place among them).
ServiceError cannot_open() { return cannot_open(sqlite3_errstr(SQLITE_CANTOPEN)); }

// Leaves the file at `path` owner-only, created when `create` and missing, never through a link;
// a link or any other file that is not regular is refused. Checked on the open descriptor, so a
// file swapped in between cannot slip through.
ServiceResult<void> prepare_file(const std::string& path, bool create) {
  int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW;
  if (create) flags |= O_CREAT;
  platform::UniqueFd fd(::open(path.c_str(), flags, platform::private_files::kFileMode));
  if (!fd.valid()) {
    if (errno == ENOENT && !create) return {};
    if (errno == ELOOP) return platform::err(cannot_open(kNotRegular));
    return platform::err(cannot_open());
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return platform::err(cannot_open());
  if (S_ISDIR(st.st_mode)) return platform::err(cannot_open());
  if (!S_ISREG(st.st_mode)) return platform::err(cannot_open(kNotRegular));
  // What another account owns is left to it, as private_files does.
  constexpr mode_t kMode = platform::private_files::kFileMode;
  if ((st.st_mode & 07777) != kMode && st.st_uid == ::geteuid() && ::fchmod(fd.get(), kMode) != 0) {
    return platform::err(cannot_open());
  }
  return {};
}

}  // namespace

DbConnection::DbConnection(sqlite3* db, std::shared_ptr<DeadlineWatch> watch,
                           std::shared_ptr<RoomLedger> rooms, std::size_t waiting_bytes)
    : db_(db), waiting_bytes_(std::move(rooms), waiting_bytes) {
  watch_slot_.emplace(
      std::move(watch), db_, [this] { long_work_.begin(); }, [this] { call_limit_.stop(); });
  guard_.install(db_);
  sqlite3_progress_handler(db_, kProgressSteps, &DbConnection::on_progress, this);
}

int DbConnection::on_progress(void* self) {
  auto* conn = static_cast<DbConnection*>(self);
  if (conn->deadline_ == Clock::time_point::max()) return 0;
  auto now = Clock::now();
  if (now >= conn->deadline_) return 1;
  if (!conn->long_work_.active() && now - conn->armed_at_ >= kLongWorkAfter) {
    conn->long_work_.begin();
  }
  return 0;
}

void DbConnection::arm_deadline(std::chrono::milliseconds budget, int client_fd) {
  budget_ = budget;
  armed_at_ = Clock::now();
  deadline_ = armed_at_ + budget;
  call_limit_.arm(deadline_);
  long_work_.bind();
  watch_slot_->arm(deadline_, client_fd);
}

void DbConnection::disarm_deadline() {
  watch_slot_->disarm();
  call_limit_.disarm();
  deadline_ = Clock::time_point::max();
  long_work_.end();
}

DbConnection::~DbConnection() {
  watch_slot_.reset();
  sqlite3_close_v2(db_);
}

bool is_valid_database_name(std::string_view name) {
  if (name.empty() || name.size() > 64 || name[0] == '-' || name[0] == '_') return false;
  for (char c : name) {
    if (!name_char(c)) return false;
  }
  return true;
}

ServiceResult<std::shared_ptr<DatabaseManager>> DatabaseManager::create(
    std::filesystem::path data_dir, std::size_t max_value_bytes,
    std::size_t waiting_bytes_per_database, std::shared_ptr<RoomLedger> rooms) {
  std::error_code ec;
  if (!data_dir.empty()) {
    ec = platform::private_files::make_dir(data_dir, platform::private_files::Parents::Private);
  }
  if (ec) {
    return platform::err(
        ServiceError::internal(fmt::format("Cannot create data dir: {}", ec.message())));
  }
  return std::shared_ptr<DatabaseManager>(
      new DatabaseManager(std::move(data_dir), max_value_bytes, waiting_bytes_per_database,
                          rooms ? std::move(rooms) : std::make_shared<RoomLedger>()));
}

ServiceResult<ConnectionHandle> DatabaseManager::get_connection(std::string_view name) {
  auto cached = [&]() -> ConnectionHandle {
    std::shared_lock lock(connections_mutex_);
    auto it = connections_.find(name);
    return it == connections_.end() ? nullptr : it->second;
  };
  if (auto conn = cached()) return conn;
  // A first open writes a new file, and may wait for its turn or for another process's lock:
  // long work from the start, though rare.
  LongWork opening;
  opening.begin();
  // First opens take turns: two connections setting up one new file at once can fail the switch
  // to WAL with "database is locked", and the second would be thrown away anyway. Opening is
  // rare and short, and no coroutine suspends while this lock is held.
  std::lock_guard open_lock(open_mutexes_[NameHash{}(name) % open_mutexes_.size()]);
  if (auto conn = cached()) return conn;
  auto opened = open_database(name);
  if (!opened) return opened;
  std::unique_lock lock(connections_mutex_);
  // The connection stored first is the one everybody uses.
  auto [it, inserted] = connections_.try_emplace(std::string(name), std::move(opened).value());
  return it->second;
}

ServiceResult<ConnectionHandle> DatabaseManager::open_database(std::string_view name) const {
  if (!is_valid_database_name(name)) {
    return platform::err(ServiceError::validation(fmt::format("Invalid database name: {}", name)));
  }
  std::string file = (data_dir_ / fmt::format("{}.db", name)).string();
  // This SQLite reads names starting with "file:" as URIs; the path is always a plain file name.
  if (file.starts_with("file:")) file.insert(0, "./");
  // Owner-only before SQLite opens it, since SQLite gives its -wal, -shm and journal files the
  // main file's mode; side files that an earlier run left behind are tightened as well. Each
  // must be a regular file: a link planted in the folder would have the service write elsewhere.
  for (std::string_view suffix : {"", "-wal", "-shm", "-journal"}) {
    if (auto refused = prepare_file(file + std::string(suffix), suffix.empty()); !refused) {
      return platform::err(std::move(refused).error());
    }
  }
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(
      file.c_str(), &raw,
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW,
      nullptr);
  if (rc != SQLITE_OK) {
    std::string text = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    sqlite3_close_v2(raw);
    return platform::err(ServiceError::database(fmt::format("Cannot open database: {}", text)));
  }
  // Defensive settings: no schema tricks, no trusted functions in schema, no extensions.
  sqlite3_db_config(raw, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_db_config(raw, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  sqlite3_db_config(raw, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
  sqlite3_db_config(raw, SQLITE_DBCONFIG_ENABLE_FTS3_TOKENIZER, 0, nullptr);
  // A value longer than an answer may be could never be sent back; refusing to make one keeps a
  // single call such as randomblob(1e9) from taking gigabytes.
  sqlite3_limit(raw, SQLITE_LIMIT_LENGTH,
                static_cast<int>(std::min<std::size_t>(max_value_bytes_, INT32_MAX)));
  // The busy time-out is in force before the settings batch: switching a new file to WAL needs a
  // lock that a concurrent first open of the same file may be holding for a moment.
  sqlite3_busy_timeout(raw, kBusyTimeoutMs);
  auto conn = std::make_shared<DbConnection>(raw, watch_, rooms_, waiting_bytes_per_database_);
  // SQLite's LIKE, instr, replace, ... can outrun any deadline inside one call.
  if (int frc = install_bounded_functions(raw, conn->call_limit()); frc != SQLITE_OK) {
    return platform::err(
        ServiceError::database(fmt::format("Cannot configure database: {}", sqlite3_errstr(frc))));
  }
  if (auto r = exec(*conn, kSettings); !r) {
    return platform::err(ServiceError::database(
        fmt::format("Cannot configure database: {}", std::move(r).error().text)));
  }
  if (auto r = exec(*conn, kSystemTables); !r) {
    return platform::err(ServiceError::database(
        fmt::format("Cannot create system tables: {}", std::move(r).error().text)));
  }
  return conn;
}

boost::asio::awaitable<ServiceResult<DatabaseStats>> DatabaseManager::database_info(
    std::string name) {
  if (!is_valid_database_name(name)) {
    co_return platform::err(
        ServiceError::validation(fmt::format("Invalid database name: {}", name)));
  }
  std::filesystem::path path = data_dir_ / fmt::format("{}.db", name);
  std::error_code ec;
  auto status = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(status))
    co_return platform::err(ServiceError::database_not_found(name));
  std::uintmax_t size = std::filesystem::file_size(path, ec);
  DatabaseStats stats{name, ec ? 0 : static_cast<std::uint64_t>(size), 0, false};

  auto conn = get_connection(name);
  if (!conn) co_return platform::err(std::move(conn).error());
  ConnectionHandle handle = std::move(conn).value();
  auto guard = co_await handle->mutex().lock();
  auto stmt = prepare(*handle, kTableCount);
  if (stmt && !stmt->empty() && sqlite3_step(stmt->get()) == SQLITE_ROW) {
    sqlite3_int64 count = sqlite3_column_int64(stmt->get(), 0);
    if (count >= 0 && count <= INT32_MAX) stats.table_count = static_cast<std::uint32_t>(count);
  }
  co_return stats;
}

ServiceResult<void> DatabaseManager::write_audit_entry(DbConnection& conn,
                                                       const AuditEntry& entry) {
  auto fail = [](std::string text) {
    return platform::err(ServiceError::database(fmt::format("Audit failed: {}", text)));
  };
  std::string digest = platform::sha256_hex(entry.sql);
  auto stmt = prepare(conn, kAuditInsert);
  if (!stmt) return fail(std::move(stmt).error().text);
  sqlite3_stmt* s = stmt->get();
  auto text = [s](int i, std::string_view v) {
    return sqlite3_bind_text64(s, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  };
  int rc = text(1, entry.operator_id);
  if (rc == SQLITE_OK) rc = text(2, entry.operation);
  if (rc == SQLITE_OK) rc = text(3, entry.intent);
  if (rc == SQLITE_OK) rc = text(4, digest);
  if (rc == SQLITE_OK)
    rc = sqlite3_bind_int64(s, 5, static_cast<sqlite3_int64>(entry.rows_affected));
  if (rc == SQLITE_OK) rc = sqlite3_bind_int(s, 6, entry.success ? 1 : 0);
  if (rc != SQLITE_OK) return fail(sqlite3_errmsg(conn.handle()));
  if (auto r = run_once(conn, *stmt); !r) return fail(std::move(r).error().text);
  return {};
}

}  // namespace amberlode
