/*
 * Opens the profile database, brings its schema up to date, and serves the reads and small writes
 * that need no password. open checks the path, creates the file, configures the connection and
 * runs init_schema before handing out an AuthDb; the public operations then go through the store's
 * locked call, which supplies the connection. Profiles live in central_profiles, while ulv_meta
 * keeps two single values: the first-run flag and the current profile's id. The functions in
 * detail expect the lock to be held already, which lets create_profile combine them inside its own
 * transaction.
 */
#include <velmora/auth/db.h>

#include "queries.h"
#include "store.h"

#include <platform/unicode.h>

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <string>

namespace velmora::db {

using platform::err;
using platform::Result;

namespace {

// The creation texts are stored verbatim in the file's schema, so their layout is part of the
// file format.
constexpr char kProfilesTable[] =
    "\n"
    "            CREATE TABLE IF NOT EXISTS central_profiles (\n"
    "                id TEXT PRIMARY KEY,\n"
    "                email TEXT UNIQUE NOT NULL,\n"
    "                password_hash TEXT NOT NULL,\n"
    "                created_at TEXT NOT NULL,\n"
    "                updated_at TEXT NOT NULL,\n"
    "                pseudonyme TEXT,\n"
    "                nom TEXT,\n"
    "                prenom TEXT,\n"
    "                date_naissance TEXT,\n"
    "                telephone TEXT,\n"
    "                numero_voie TEXT,\n"
    "                rue TEXT,\n"
    "                code_postal TEXT,\n"
    "                ville TEXT\n"
    "            );\n"
    "            ";
// Stops the build if an edit changes the length of the text; the subtracted 1 is the terminating
// NUL.
static_assert(sizeof(kProfilesTable) - 1 == 574);

constexpr char kMetaTable[] =
    "CREATE TABLE IF NOT EXISTS ulv_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL)";
static_assert(sizeof(kMetaTable) - 1 == 79);

// Both tables reference central_profiles without ON DELETE, so with foreign keys enforced a
// profile cannot be deleted while rows here still point to it. The UNIQUE constraint allows one
// save per profile, service and slot.
constexpr char kProfileDataTables[] =
    "\n"
    "            CREATE TABLE IF NOT EXISTS profile_service_refs (\n"
    "                profile_id TEXT NOT NULL,\n"
    "                service_key TEXT NOT NULL,\n"
    "                ref_id TEXT NOT NULL,\n"
    "                PRIMARY KEY (profile_id, service_key),\n"
    "                FOREIGN KEY (profile_id) REFERENCES central_profiles(id)\n"
    "            );\n"
    "            CREATE TABLE IF NOT EXISTS central_profile_saves (\n"
    "                id TEXT PRIMARY KEY,\n"
    "                profile_id TEXT NOT NULL,\n"
    "                service_key TEXT NOT NULL,\n"
    "                slot INTEGER NOT NULL DEFAULT 0,\n"
    "                data BLOB NOT NULL,\n"
    "                created_at TEXT NOT NULL,\n"
    "                updated_at TEXT NOT NULL,\n"
    "                UNIQUE(profile_id, service_key, slot),\n"
    "                FOREIGN KEY (profile_id) REFERENCES central_profiles(id)\n"
    "            );\n"
    "            CREATE INDEX IF NOT EXISTS idx_central_profile_saves_profile_service\n"
    "                ON central_profile_saves(profile_id, service_key);\n"
    "            ";
static_assert(sizeof(kProfileDataTables) - 1 == 986);

// Columns added to files made before they existed; on a current file each one already exists.
struct ColumnAddition {
  const char* name;
  const char* type;
};
// The first nine, up to ville, are also in the creation text; the nine from is_admin on exist only
// here, so a new file gets them through ALTER TABLE as well. is_admin needs its default because
// SQLite refuses to add a NOT NULL column without one, and existing rows then read as 0.
constexpr std::array<ColumnAddition, 18> kColumnAdditions = {{
    {"pseudonyme", "TEXT"},
    {"nom", "TEXT"},
    {"prenom", "TEXT"},
    {"date_naissance", "TEXT"},
    {"telephone", "TEXT"},
    {"numero_voie", "TEXT"},
    {"rue", "TEXT"},
    {"code_postal", "TEXT"},
    {"ville", "TEXT"},
    {"is_admin", "INTEGER NOT NULL DEFAULT 0"},
    {"genre", "TEXT"},
    {"statut_marital", "TEXT"},
    {"partenaire_genre", "TEXT"},
    {"partenaire_nom", "TEXT"},
    {"enfants_nombre", "INTEGER"},
    {"enfants_noms", "TEXT"},
    {"profession", "TEXT"},
    {"langue_maternelle", "TEXT"},
}};

constexpr std::string_view kSelectVirgin = "SELECT value FROM ulv_meta WHERE key = 'ulv_virgin'";
constexpr std::string_view kWriteVirgin =
    "INSERT OR REPLACE INTO ulv_meta (key, value) VALUES ('ulv_virgin', ?1)";
constexpr std::string_view kSelectCurrent =
    "SELECT value FROM ulv_meta WHERE key = 'current_profile_id'";
constexpr std::string_view kWriteCurrent =
    "INSERT OR REPLACE INTO ulv_meta (key, value) VALUES ('current_profile_id', ?1)";
constexpr std::string_view kForgetCurrent = "DELETE FROM ulv_meta WHERE key = 'current_profile_id'";
constexpr std::string_view kListProfiles = "SELECT id, email, is_admin FROM central_profiles";
// The column order matches the field numbers 0 to 19 that read_profile uses without a key; a
// column inserted in the middle would shift the fields after it.
constexpr std::string_view kGetProfile =
    "SELECT id, email, pseudonyme, nom, prenom, date_naissance, telephone, numero_voie, rue, "
    "code_postal, ville, is_admin, genre, statut_marital, partenaire_genre, partenaire_nom, "
    "enfants_nombre, enfants_noms, profession, langue_maternelle FROM central_profiles WHERE id = "
    "?1";

// Order matters: saves and service references go before the profiles they point to, or the foreign
// keys would refuse the third statement. The last two bring back the first-run state, with no
// current profile.
constexpr std::array<const char*, 5> kResetStatements = {
    "DELETE FROM central_profile_saves",
    "DELETE FROM profile_service_refs",
    "DELETE FROM central_profiles",
    "INSERT OR REPLACE INTO ulv_meta (key, value) VALUES ('ulv_virgin', '1')",
    "DELETE FROM ulv_meta WHERE key = 'current_profile_id'",
};

// A single-row read of one meta value: none when there is no row.
Result<std::optional<std::string>, AuthError> read_meta(detail::Connection& c,
                                                        std::string_view sql) {
  auto statement = c.cached(sql);
  if (!statement) return err(std::move(statement).error());
  detail::StatementUse use(*statement);
  int rc = sqlite3_step(use.get());
  if (rc == SQLITE_DONE) return std::optional<std::string>{};
  if (rc != SQLITE_ROW) return err(c.last_error());
  auto value = detail::column_text(use.get(), 0);
  if (!value) return err(std::move(value).error());
  return std::optional<std::string>{std::move(*value)};
}

// Binds ?1 when there is a value; without one the statement runs as it stands, which suits the
// DELETE that takes no parameter.
Result<void, AuthError> write_one(detail::Connection& c, std::string_view sql,
                                  const std::optional<std::string>& value) {
  auto statement = c.prepare(sql);
  if (!statement) return err(std::move(statement).error());
  if (value) {
    if (auto r = c.bind_text(statement->get(), 1, *value); !r) return r;
  }
  return c.run(statement->get());
}

// display() adds its own prefix, so a bad path reads "Central auth DB: Auth DB: path is not valid
// UTF-8".
std::string open_failure(const AuthError& error) { return "Central auth DB: " + error.display(); }

}  // namespace

namespace detail {

// Runs at each open and must therefore be repeatable: tables use IF NOT EXISTS and columns that
// are already there are tolerated. central_profiles has to come first, since the ALTER statements
// need it.
Result<void, AuthError> init_schema(Connection& c) {
  if (auto r = c.exec(kProfilesTable); !r) return r;
  if (auto r = c.exec(kMetaTable); !r) return r;
  for (const ColumnAddition& column : kColumnAdditions) {
    // Names and types come from the fixed table above, never from outside.
    std::string sql =
        std::string("ALTER TABLE central_profiles ADD COLUMN ") + column.name + " " + column.type;
    auto r = c.exec(sql.c_str());
    // SQLite reports an existing column with its general error code, so only the message, such as
    // "duplicate column name: nom", tells this expected case from a real failure, which ends the
    // setup.
    if (!r && r.error().text.find("duplicate column name") == std::string::npos) return r;
  }
  return c.exec(kProfileDataTables);
}

// Fills in only id, email and is_admin of each profile. There is no ORDER BY, so callers cannot
// rely on the order, and one unreadable row fails the whole list. create_profile treats an empty
// result as "no profile yet".
Result<std::vector<Profile>, AuthError> list_profiles(Connection& c) {
  auto statement = c.cached(kListProfiles);
  if (!statement) return err(std::move(statement).error());
  StatementUse use(*statement);
  std::vector<Profile> out;
  for (;;) {
    int rc = sqlite3_step(use.get());
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return err(c.last_error());
    auto profile = read_listed_profile(use.get());
    if (!profile) return err(std::move(profile).error());
    out.push_back(std::move(*profile));
  }
  return out;
}

// Written as text because read_meta accepts text values only and is_virgin compares with "1".
Result<void, AuthError> write_virgin(Connection& c, bool virgin) {
  return write_one(c, kWriteVirgin, std::string(virgin ? "1" : "0"));
}

}  // namespace detail

std::string AuthError::display() const { return "Auth DB: " + text; }

Result<AuthDb, std::string> open(const std::filesystem::path& directory) {
  std::filesystem::path path =
      directory.empty() ? std::filesystem::path("central.db") : directory / "central.db";
  const std::string& text = path.native();
  // c_str() would end at the NUL, and a different, shorter path would be opened.
  if (text.find('\0') != std::string::npos) {
    return err(open_failure(detail::sqlite_error("path contains a NUL character")));
  }
  if (!platform::unicode::is_valid_utf8(text)) {
    return err(open_failure(detail::sqlite_error("path is not valid UTF-8")));
  }
  // The file holds password keys: create it readable by its owner only. SQLite gives its journal
  // the same mode. An existing file (or a failure here) is left to SQLite's own open.
  int fd = ::open(text.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) ::close(fd);

  sqlite3* handle = nullptr;
  // NOMUTEX turns off SQLite's own locking of the connection, so threads may share it only through
  // the store's locked call.
  int rc = sqlite3_open_v2(
      text.c_str(), &handle,
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // The handle is null when SQLite could not even allocate it, hence the fallback to the code's
    // general text. The message is copied before the close because it belongs to the handle.
    std::string message = handle ? sqlite3_errmsg(handle) : sqlite3_errstr(rc);
    // A failed open usually still yields a handle that has to be released; closing a null one does
    // nothing.
    sqlite3_close_v2(handle);
    return err(open_failure(detail::sqlite_error(std::move(message))));
  }
  sqlite3_extended_result_codes(handle, 1);
  // Waits up to 5000 ms for a lock held by another connection before a statement fails as busy.
  sqlite3_busy_timeout(handle, 5000);
  // Every connection of the system enforces foreign keys; set through the API, not a PRAGMA.
  sqlite3_db_config(handle, SQLITE_DBCONFIG_ENABLE_FKEY, 1, nullptr);

  auto store = std::make_shared<detail::Store>(handle);
  auto schema = store->locked([](detail::Connection& c) { return detail::init_schema(c); });
  if (!schema) return err(open_failure(schema.error()));
  return AuthDb(std::move(store));
}

Result<bool, AuthError> is_virgin(const AuthDb& db) {
  return db.store().locked([](detail::Connection& c) -> Result<bool, AuthError> {
    auto value = read_meta(c, kSelectVirgin);
    if (!value) return err(std::move(value).error());
    // A file without the flag counts as first run; a stored value other than "1" means it is over.
    return !*value || **value == "1";
  });
}

Result<void, AuthError> set_virgin(const AuthDb& db, bool virgin) {
  return db.store().locked(
      [virgin](detail::Connection& c) { return detail::write_virgin(c, virgin); });
}

Result<std::optional<std::string>, AuthError> current_profile_id(const AuthDb& db) {
  return db.store().locked([](detail::Connection& c) { return read_meta(c, kSelectCurrent); });
}

// No id deletes the row instead of storing an empty text, so current_profile_id then returns none.
// The id is not checked against central_profiles, and ulv_meta has no foreign key to do it.
Result<void, AuthError> set_current_profile_id(const AuthDb& db,
                                               const std::optional<std::string>& id) {
  return db.store().locked([&id](detail::Connection& c) {
    return id ? write_one(c, kWriteCurrent, id) : write_one(c, kForgetCurrent, std::nullopt);
  });
}

Result<std::vector<Profile>, AuthError> list_profiles(const AuthDb& db) {
  return db.store().locked([](detail::Connection& c) { return detail::list_profiles(c); });
}

// An id without a row gives an empty optional, not an error. The query does not select the
// password key, so read_profile is called without a place for it.
Result<std::optional<Profile>, AuthError> get_profile(const AuthDb& db, std::string_view id) {
  return db.store().locked(
      [id](detail::Connection& c) -> Result<std::optional<Profile>, AuthError> {
        auto statement = c.cached(kGetProfile);
        if (!statement) return err(std::move(statement).error());
        detail::StatementUse use(*statement);
        if (auto r = c.bind_text(use.get(), 1, id); !r) return err(r.error());
        int rc = sqlite3_step(use.get());
        if (rc == SQLITE_DONE) return std::optional<Profile>{};
        if (rc != SQLITE_ROW) return err(c.last_error());
        auto profile = detail::read_profile(use.get());
        if (!profile) return err(std::move(profile).error());
        return std::optional<Profile>{std::move(*profile)};
      });
}

Result<void, AuthError> reset_all(const AuthDb& db) {
  return db.store().locked([](detail::Connection& c) -> Result<void, AuthError> {
    // Each statement on its own: what is done before a failure stays done.
    for (const char* sql : kResetStatements) {
      // If the third statement failed, for example, saves and references would be gone while the
      // profiles, the flag and the current id remained. Running the reset again is harmless and
      // completes it.
      if (auto r = c.exec(sql); !r) return r;
    }
    return {};
  });
}

}  // namespace velmora::db
