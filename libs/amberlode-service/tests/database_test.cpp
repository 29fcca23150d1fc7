#include <amberlode/database.h>
#include <amberlode/sql.h>

#include "server_process.h"

#include <scoped_umask.h>

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace amberlode {
namespace {

using testing::TempDir;

template <typename T>
T run(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  std::optional<T> result;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { result.emplace(co_await std::move(task)); },
      boost::asio::detached);
  io.run();
  return std::move(*result);
}

// Reads with a plain connection of its own, as another process would.
std::vector<std::vector<std::string>> read_rows(const std::filesystem::path& file,
                                                const char* sql) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* s = nullptr;
  std::vector<std::vector<std::string>> rows;
  if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) == SQLITE_OK) {
    while (sqlite3_step(s) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(s); ++i) {
        auto* t = sqlite3_column_text(s, i);
        row.emplace_back(t ? reinterpret_cast<const char*>(t) : "NULL");
      }
      rows.push_back(std::move(row));
    }
  }
  sqlite3_finalize(s);
  sqlite3_close(db);
  return rows;
}

TEST(DatabaseName, Rule) {
  const std::pair<std::string, bool> cases[] = {
      {std::string(64, 'a'), true},
      {std::string(65, 'a'), false},
      {"", false},
      {"-a", false},
      {"_a", false},
      {"a-", true},
      {"a_", true},
      {"9lives", true},
      {"a.b", false},
      {"a/b", false},
      {"a\\b", false},
      {"a b", false},
      {"caf\xc3\xa9", false},
      {"..", false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& [name, valid] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(is_valid_database_name(name), valid);
  }
}

TEST(DatabaseManager, OpensOnceWithSystemTablesAndDescribes) {
  TempDir dir;
  auto made = DatabaseManager::create(dir.path() / "nested" / "data");
  ASSERT_TRUE(made.ok());
  auto& manager = **made;
  std::filesystem::path file = dir.path() / "nested" / "data" / "central.db";

  auto missing = run(manager.database_info("central"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().display(), "Database not found: central");
  EXPECT_FALSE(std::filesystem::exists(file));

  auto invalid = run(manager.database_info("../etc"));
  ASSERT_FALSE(invalid.ok());
  EXPECT_EQ(invalid.error().display(), "Validation error: Invalid database name: ../etc");
  auto invalid_open = manager.get_connection("a.b");
  ASSERT_FALSE(invalid_open.ok());
  EXPECT_EQ(invalid_open.error().display(), "Validation error: Invalid database name: a.b");

  auto first = manager.get_connection("central");
  ASSERT_TRUE(first.ok());
  auto second = manager.get_connection("central");
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(first->get(), second->get());
  EXPECT_TRUE(std::filesystem::exists(file));
  EXPECT_EQ(read_rows(file, "SELECT key, value FROM _amberlode_meta"),
            (std::vector<std::vector<std::string>>{{"schema_version", "1"}}));
  EXPECT_EQ(read_rows(file, "PRAGMA journal_mode"),
            (std::vector<std::vector<std::string>>{{"wal"}}));

  auto info = run(manager.database_info("central"));
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->table_count, 1u);  // sqlite_sequence, made for the audit table
  EXPECT_FALSE(info->encrypted);
  EXPECT_GT(info->size_bytes, 0u);

  DbConnection& conn = **first;
  ASSERT_TRUE(exec(conn,
                   "CREATE TABLE users(x); CREATE TABLE Xamberlode_meta(x); "
                   "CREATE TABLE _AMBERLODE_OTHER(x)")
                  .ok());
  info = run(manager.database_info("central"));
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->table_count, 2u);
}

// A file that cannot be opened is told in SQLite's own words, whatever the system's reason.
TEST(DatabaseManager, AFolderInPlaceOfTheFileCannotBeOpened) {
  TempDir dir;
  auto manager = *DatabaseManager::create(dir.path());
  std::filesystem::create_directory(dir.path() / "ruvelle.db");
  auto opened = manager->get_connection("ruvelle");
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().display(),
            "Database error: Cannot open database: unable to open database file");
  EXPECT_TRUE(std::filesystem::is_empty(dir.path() / "ruvelle.db"));
}

TEST(DatabaseManager, AuditRowsAndReopen) {
  TempDir dir;
  std::filesystem::path file = dir.path() / "skarrow.db";
  {
    auto manager = *DatabaseManager::create(dir.path());
    auto conn = *manager->get_connection("skarrow");
    ASSERT_TRUE(DatabaseManager::write_audit_entry(
                    *conn, AuditEntry{"skarrow", "execute", "", "SELECT 1", 3, true})
                    .ok());
    ASSERT_TRUE(DatabaseManager::write_audit_entry(
                    *conn, AuditEntry{"skarrow", "transaction", "why", "COMMIT", 0, true})
                    .ok());
  }
  // A new manager (a restart) keeps the rows and the meta row as they were.
  auto manager = *DatabaseManager::create(dir.path());
  ASSERT_TRUE(manager->get_connection("skarrow").ok());
  auto rows =
      read_rows(file,
                "SELECT operator_id, operation, intent IS NULL, intent, sql_hash, "
                "rows_affected, success, length(timestamp) FROM _amberlode_audit ORDER BY id");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (std::vector<std::string>{
                         "skarrow", "execute", "0", "",
                         "e004ebd5b5532a4b85984a62f8ad48a81aa3460c1ca07701f386135d72cdecf5", "3",
                         "1", "19"}));
  EXPECT_EQ(rows[1], (std::vector<std::string>{
                         "skarrow", "transaction", "0", "why",
                         "79663c1d3b43ceaf9ee728e501c64b57ae2e4d6cb36ff5c65eddcda1de27342f", "0",
                         "1", "19"}));
  EXPECT_EQ(read_rows(file, "SELECT count(*) FROM _amberlode_meta"),
            (std::vector<std::vector<std::string>>{{"1"}}));
}

TEST(DatabaseManager, ConcurrentFirstOpenKeepsTheStoredConnection) {
  TempDir dir;
  auto manager = *DatabaseManager::create(dir.path());
  std::vector<std::optional<ServiceResult<ConnectionHandle>>> results(8);
  std::vector<std::thread> threads;
  for (auto& r : results) {
    threads.emplace_back([&] { r.emplace(manager->get_connection("lumaro")); });
  }
  for (auto& t : threads) t.join();
  for (auto& r : results) {
    ASSERT_TRUE(r->ok()) << r->error().display();
    EXPECT_EQ(r->value().get(), results[0]->value().get());
  }
}

using platform::test_support::ScopedUmask;

mode_t mode_of(const std::filesystem::path& p) {
  return platform::test_support::mode_of(p.c_str());
}

// One operator's data is no other local account's to read: the data folder is 0700, a database
// file and every side file SQLite makes for it 0600, under a permissive umask too.
TEST(DatabaseManager, DataIsOwnerOnlyWhateverTheUmask) {
  for (mode_t mask : {mode_t{0000}, mode_t{0022}}) {
    SCOPED_TRACE(::testing::Message() << "umask " << std::oct << mask);
    TempDir dir;
    ScopedUmask umask(mask);
    // The folders it makes on the way are private too; the one that was there is left alone.
    const std::filesystem::path data = dir.path() / "made" / "on-the-way" / "data";
    const auto before = mode_of(dir.path());
    auto manager = DatabaseManager::create(data);
    ASSERT_TRUE(manager.ok());
    EXPECT_EQ(mode_of(data), 0700u);
    EXPECT_EQ(mode_of(dir.path() / "made"), 0700u);
    EXPECT_EQ(mode_of(dir.path() / "made" / "on-the-way"), 0700u);
    EXPECT_EQ(mode_of(dir.path()), before);

    // After a write in WAL mode, the main file, its -wal and its -shm; with a persistent
    // rollback journal, the -journal.
    auto wal = (*manager)->get_connection("skarrow");
    ASSERT_TRUE(wal.ok());
    ASSERT_TRUE(exec(**wal, "CREATE TABLE t(v); INSERT INTO t VALUES (1)").ok());
    auto journal = (*manager)->get_connection("lumaro");
    ASSERT_TRUE(journal.ok());
    ASSERT_TRUE(exec(**journal,
                     "PRAGMA journal_mode = PERSIST; CREATE TABLE t(v); INSERT INTO t VALUES (1)")
                    .ok());
    for (const char* name :
         {"skarrow.db", "skarrow.db-wal", "skarrow.db-shm", "lumaro.db", "lumaro.db-journal"}) {
      EXPECT_EQ(mode_of(data / name), 0600u) << name;
    }
  }
}

// A database file, or a side file, is only ever a regular file of the data folder: a link planted
// there (dangling or not) or a FIFO is refused, not followed, and nothing is made or written where
// it points. (A folder in the file's place is told in SQLite's words, tested above.)
TEST(DatabaseManager, OnlyRegularFilesAreOpened) {
  TempDir dir;
  const std::filesystem::path data = dir.path() / "data";
  const std::filesystem::path outside = dir.path() / "outside";
  std::filesystem::create_directories(outside);
  auto manager = DatabaseManager::create(data);
  ASSERT_TRUE(manager.ok());
  std::ofstream(outside / "kept.db") << "not a database";
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> plant;  // given the database file's path
  };
  const Case cases[] = {
      {"skarrow", [&](auto& db) { std::filesystem::create_symlink(outside / "kept.db", db); }},
      {"dunmere", [&](auto& db) { std::filesystem::create_symlink(outside / "made.db", db); }},
      {"lumaro",
       [&](auto& db) {
         std::filesystem::path wal = db;
         wal += "-wal";
         std::filesystem::create_symlink(outside / "made.db-wal", wal);
       }},
      {"plenvo", [&](auto& db) { ASSERT_EQ(::mkfifo(db.c_str(), 0600), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.plant(data / (std::string(c.name) + ".db"));
    auto conn = (*manager)->get_connection(c.name);
    ASSERT_FALSE(conn.ok());
    EXPECT_EQ(conn.error().display(), "Database error: Cannot open database: not a regular file");
  }
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(outside)) {
    left.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(left, std::vector<std::string>{"kept.db"});
  std::ifstream kept(outside / "kept.db");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "not a database");
}

// Folders and files that an earlier run made readable by all are tightened when next opened,
// side files left behind included.
TEST(DatabaseManager, OpenDataOfAnEarlierRunIsTightened) {
  TempDir dir;
  const std::filesystem::path data = dir.path() / "data";
  sqlite3* other = nullptr;
  {
    ScopedUmask umask(0022);
    std::filesystem::create_directories(data);
    // Another connection holds the file open in WAL mode with a write in its log, so -wal and
    // -shm are there when the manager opens it.
    ASSERT_EQ(sqlite3_open((data / "skarrow.db").c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "PRAGMA journal_mode = WAL; CREATE TABLE t(v)", nullptr, nullptr,
                           nullptr),
              SQLITE_OK);
  }
  for (const char* name : {"skarrow.db", "skarrow.db-wal", "skarrow.db-shm"}) {
    ASSERT_EQ(mode_of(data / name), 0644u) << name;
  }
  ASSERT_EQ(mode_of(data), 0755u);

  auto manager = DatabaseManager::create(data);
  ASSERT_TRUE(manager.ok());
  ASSERT_TRUE((*manager)->get_connection("skarrow").ok());
  EXPECT_EQ(mode_of(data), 0700u);
  for (const char* name : {"skarrow.db", "skarrow.db-wal", "skarrow.db-shm"}) {
    EXPECT_EQ(mode_of(data / name), 0600u) << name;
  }
  sqlite3_close(other);
}

TEST(DatabaseManager, DataDirThatCannotBeCreated) {
  TempDir dir;
  std::ofstream(dir.path() / "file") << "x";
  auto made = DatabaseManager::create(dir.path() / "file" / "sub");
  ASSERT_FALSE(made.ok());
  EXPECT_TRUE(made.error().display().starts_with("Internal error: Cannot create data dir: "));
}

}  // namespace
}  // namespace amberlode
