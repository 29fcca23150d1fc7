/*
 * Runs the profile store's functions against a real SQLite file and checks them from outside
 * through RawDb, a second way into the same central.db. A typical test opens the store in a fresh
 * temporary folder, changes something on one side and reads it back on the other. The upgrade
 * tests reverse the order: RawDb plants an older or odd file first, and opening the store then has
 * to cope with it. What the tests share within themselves is that file plus the lock behind an
 * AuthDb, which copies of the handle have in common.
 */
#include <velmora/auth/db.h>

#include "../src/auth/store.h"
#include "raw_db.h"

#include <gtest/gtest.h>
#include <temp_dir.h>

#include <sys/stat.h>

#include <stdexcept>

namespace velmora::db {
namespace {

using platform::test_support::TempDir;
using testing::RawDb;

// What SQLite keeps in sqlite_master for a file made by open(): the creation texts from the table
// name on, with the added columns appended to central_profiles.
const std::vector<std::vector<std::string>> kSchema = {
    {"table", "central_profile_saves",
     "CREATE TABLE central_profile_saves (\n"
     "                id TEXT PRIMARY KEY,\n"
     "                profile_id TEXT NOT NULL,\n"
     "                service_key TEXT NOT NULL,\n"
     "                slot INTEGER NOT NULL DEFAULT 0,\n"
     "                data BLOB NOT NULL,\n"
     "                created_at TEXT NOT NULL,\n"
     "                updated_at TEXT NOT NULL,\n"
     "                UNIQUE(profile_id, service_key, slot),\n"
     "                FOREIGN KEY (profile_id) REFERENCES central_profiles(id)\n"
     "            )"},
    {"table", "central_profiles",
     "CREATE TABLE central_profiles (\n"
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
     "            , is_admin INTEGER NOT NULL DEFAULT 0, genre TEXT, statut_marital TEXT, "
     "partenaire_genre TEXT, partenaire_nom TEXT, enfants_nombre INTEGER, enfants_noms TEXT, "
     "profession TEXT, langue_maternelle TEXT)"},
    {"index", "idx_central_profile_saves_profile_service",
     "CREATE INDEX idx_central_profile_saves_profile_service\n"
     "                ON central_profile_saves(profile_id, service_key)"},
    {"table", "profile_service_refs",
     "CREATE TABLE profile_service_refs (\n"
     "                profile_id TEXT NOT NULL,\n"
     "                service_key TEXT NOT NULL,\n"
     "                ref_id TEXT NOT NULL,\n"
     "                PRIMARY KEY (profile_id, service_key),\n"
     "                FOREIGN KEY (profile_id) REFERENCES central_profiles(id)\n"
     "            )"},
    {"table", "ulv_meta", "CREATE TABLE ulv_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL)"},
};

// SQLite makes its own indexes for PRIMARY KEY and UNIQUE and records them with a NULL sql, so the
// filter leaves them out. Sorting by name gives a fixed order to compare with kSchema, whatever
// order the objects were created in.
const char* kSchemaQuery =
    "SELECT type, name, sql FROM sqlite_master WHERE sql IS NOT NULL ORDER BY name";

// Table order matters here, because the same list is compared for a fresh file and for an upgraded
// one. A fresh file gets the first 14 from the creation text and 9 more appended; a five-column
// file gets 18 appended. Both must end at these 23 in this order, so a new column belongs at the
// end.
const std::vector<std::string> kColumns = {"id",
                                           "email",
                                           "password_hash",
                                           "created_at",
                                           "updated_at",
                                           "pseudonyme",
                                           "nom",
                                           "prenom",
                                           "date_naissance",
                                           "telephone",
                                           "numero_voie",
                                           "rue",
                                           "code_postal",
                                           "ville",
                                           "is_admin",
                                           "genre",
                                           "statut_marital",
                                           "partenaire_genre",
                                           "partenaire_nom",
                                           "enfants_nombre",
                                           "enfants_noms",
                                           "profession",
                                           "langue_maternelle"};

std::vector<std::string> profile_columns(RawDb& raw) {
  std::vector<std::string> names;
  for (auto& row : raw.rows("SELECT name FROM pragma_table_info('central_profiles')")) {
    names.push_back(row[0]);
  }
  return names;
}

// Throws instead of asserting, because the ASSERT_ macros of GoogleTest return without a value and
// so cannot be used in a function that returns one. GoogleTest reports the exception as a failure
// of the running test.
AuthDb open_in(const TempDir& dir) {
  auto db = open(dir.path());
  if (!db) throw std::runtime_error(db.error());
  return *db;
}

// Fills just the five columns that the oldest table has, so it works before and after an upgrade;
// in the full table is_admin takes its default 0 and the rest stay NULL. The values are pasted
// into the statement, so neither may contain a single quote.
void insert_row(RawDb& raw, const std::string& id, const std::string& email) {
  raw.exec(
      "INSERT INTO central_profiles (id, email, password_hash, created_at, updated_at) "
      "VALUES ('" +
      id + "', '" + email + "', 'x', 't', 't')");
}

TEST(ProfileStore, OpenCreatesTheSchemaAsWritten) {
  TempDir dir;
  AuthDb db = open_in(dir);
  RawDb raw(dir.path() / "central.db");
  EXPECT_EQ(raw.rows(kSchemaQuery), kSchema);
  EXPECT_EQ(profile_columns(raw), kColumns);
  // With no settings stored yet, the flag reads as true and the remembered profile as absent;
  // neither is an error.
  EXPECT_EQ(is_virgin(db).value(), true);
  EXPECT_EQ(current_profile_id(db).value(), std::nullopt);
  EXPECT_TRUE(list_profiles(db).value().empty());
}

TEST(ProfileStore, NewFileIsReadableByItsOwnerOnly) {
  TempDir dir;
  AuthDb db = open_in(dir);
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "central.db").c_str(), &st), 0);
  // st_mode also holds the file type, 0100000 for a regular file, so the mask keeps the nine
  // permission bits. 0600 is read and write for the owner and nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(ProfileStore, ReopeningKeepsSchemaAndRows) {
  TempDir dir;
  {
    AuthDb db = open_in(dir);
    // The id is stored before any profile p1 exists, and this must succeed: the remembered id is a
    // plain setting, not a reference that the database checks.
    ASSERT_TRUE(set_current_profile_id(db, std::string("p1")));
    ASSERT_TRUE(set_virgin(db, false));
    RawDb raw(dir.path() / "central.db");
    insert_row(raw, "p1", "a@b");
  }
  AuthDb again = open_in(dir);
  RawDb raw(dir.path() / "central.db");
  // The second open runs against a file that already has its tables and columns. It must neither
  // add anything twice nor put the stored flag back to its first-run value.
  EXPECT_EQ(raw.rows(kSchemaQuery), kSchema);
  EXPECT_EQ(current_profile_id(again).value(), std::optional<std::string>("p1"));
  EXPECT_EQ(is_virgin(again).value(), false);
  ASSERT_EQ(list_profiles(again).value().size(), 1u);
}

TEST(ProfileStore, FiveColumnTableIsUpgraded) {
  TempDir dir;
  {
    // The old table has to be in place before the store is opened, since the upgrade happens
    // during open.
    RawDb raw(dir.path() / "central.db");
    raw.exec(
        "CREATE TABLE central_profiles (id TEXT PRIMARY KEY, email TEXT UNIQUE NOT NULL, "
        "password_hash TEXT NOT NULL, created_at TEXT NOT NULL, updated_at TEXT NOT NULL)");
    insert_row(raw, "old", "old@example.org");
  }
  AuthDb db = open_in(dir);
  RawDb raw(dir.path() / "central.db");
  // The 18 additions land at the end in the order they are made.
  EXPECT_EQ(profile_columns(raw), kColumns);
  auto old = get_profile(db, "old");
  ASSERT_TRUE(old);
  // Only id and email are set. The added columns are NULL for the old row, or 0 for is_admin, and
  // must read back as the defaults of a new Profile for the comparison to hold.
  Profile want;
  want.id = "old";
  want.email = "old@example.org";
  EXPECT_EQ(*old, std::optional<Profile>(want));
  // Tables that the old file lacked are created by the same open, not just the missing columns.
  EXPECT_EQ(raw.value("SELECT count(*) FROM sqlite_master WHERE name = 'ulv_meta'"), "1");
}

TEST(ProfileStore, ColumnAdditionFailingOtherwiseFailsTheOpen) {
  TempDir dir;
  {
    // A view of that name passes the creation (it exists) but takes no new column.
    RawDb raw(dir.path() / "central.db");
    raw.exec("CREATE TABLE older (id TEXT)");
    raw.exec("CREATE VIEW central_profiles AS SELECT id FROM older");
  }
  // Reopening shows that a column which is already there does not fail the open. This case pins
  // the other half: a different failure while adding one must reach the caller, with SQLite's own
  // message at the end of the text.
  auto db = open(dir.path());
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error(), "Central auth DB: Auth DB: Cannot add a column to a view");
}

TEST(ProfileStore, OpenFailureText) {
  TempDir dir;
  // The parent folder does not exist either, and open reports that instead of creating the path.
  auto db = open(dir.path() / "missing" / "folder");
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error(), "Central auth DB: Auth DB: unable to open database file");
  // The byte FF cannot occur in UTF-8. Only the prefix is compared here, so the wording after it
  // is left open.
  auto bad = open(std::filesystem::path("/tmp/\xFF"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("Central auth DB: Auth DB: ")) << bad.error();
}

// Just the exact text 1 counts as true among stored values; "1 " with a trailing space and "true"
// both read as false. A missing row is the exception and reads as true, which is how a new file
// starts.
TEST(ProfileStore, FirstRunFlagValues) {
  TempDir dir;
  AuthDb db = open_in(dir);
  RawDb raw(dir.path() / "central.db");
  EXPECT_TRUE(is_virgin(db).value());  // no row
  const std::pair<const char*, bool> cases[] = {{"1", true},  {"0", false},  {"", false},
                                                {"2", false}, {"1 ", false}, {"true", false}};
  for (const auto& [value, expected] : cases) {
    SCOPED_TRACE(value);
    // The key is the table's primary key, so OR REPLACE swaps the previous case's row for the new
    // one and a single row remains.
    raw.exec(std::string("INSERT OR REPLACE INTO ulv_meta VALUES ('ulv_virgin', '") + value + "')");
    EXPECT_EQ(is_virgin(db).value(), expected);
  }
  ASSERT_TRUE(set_virgin(db, true));
  EXPECT_EQ(raw.value("SELECT value FROM ulv_meta WHERE key = 'ulv_virgin'"), "1");
  ASSERT_TRUE(set_virgin(db, false));
  EXPECT_EQ(raw.value("SELECT value FROM ulv_meta WHERE key = 'ulv_virgin'"), "0");
}

TEST(ProfileStore, RememberedProfile) {
  TempDir dir;
  AuthDb db = open_in(dir);
  EXPECT_TRUE(set_current_profile_id(db, std::nullopt));  // nothing stored: still fine
  // The id is itself SQL text that would end a statement and drop the table if it were pasted in.
  // Reading it back unchanged shows that it was stored as a plain value.
  ASSERT_TRUE(set_current_profile_id(db, std::string("')); DROP TABLE ulv_meta; --")));
  EXPECT_EQ(current_profile_id(db).value(),
            std::optional<std::string>("')); DROP TABLE ulv_meta; --"));
  // An empty id is a stored value, distinct from no id at all; only nullopt clears the setting.
  // Looking up a profile under it finds nothing, which is a successful result without a profile.
  ASSERT_TRUE(set_current_profile_id(db, std::string("")));
  EXPECT_EQ(current_profile_id(db).value(), std::optional<std::string>(""));
  EXPECT_EQ(get_profile(db, "").value(), std::nullopt);
  ASSERT_TRUE(set_current_profile_id(db, std::nullopt));
  EXPECT_EQ(current_profile_id(db).value(), std::nullopt);
}

TEST(ProfileStore, RowsThatDoNotMapFailTheRead) {
  TempDir dir;
  AuthDb db = open_in(dir);
  RawDb raw(dir.path() / "central.db");
  insert_row(raw, "kids", "k@x");
  // SQLite stores 5000000000 without complaint, but the field is a 32-bit integer with a maximum
  // of 2147483647. The read must fail instead of cutting the number down.
  raw.exec(
      "UPDATE central_profiles SET enfants_nombre = 5000000000, pseudonyme = NULL, "
      "genre = 'g' WHERE id = 'kids'");
  auto kids = get_profile(db, "kids");
  ASSERT_FALSE(kids);
  EXPECT_EQ(kids.error().kind, AuthError::Kind::Sqlite);
  // Listing reads only id, email and is_admin, and leaves every other field absent.
  auto listed = list_profiles(db);
  ASSERT_TRUE(listed) << listed.error().display();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_FALSE((*listed)[0].genre || (*listed)[0].enfants_nombre);

  // The number is now the smallest that fits in 32 bits, so the remaining fault is is_admin. Its
  // INTEGER column still keeps 'oui' as text, because SQLite converts only text that looks like a
  // number.
  raw.exec("UPDATE central_profiles SET enfants_nombre = -2147483648, is_admin = 'oui'");
  auto admin = get_profile(db, "kids");
  ASSERT_FALSE(admin);
  // The index is the position in the row that the query returns, counted from zero. In the table
  // is_admin stands at 14, so changing the selected columns of get_profile changes this message.
  EXPECT_EQ(admin.error().display(),
            "Auth DB: Invalid column type Text at index: 11, name: is_admin");
  // Listing reads is_admin too, so one bad row fails the whole list instead of being skipped.
  EXPECT_FALSE(list_profiles(db));

  // A number other than 0 and 1 is accepted and reads as true.
  raw.exec("UPDATE central_profiles SET is_admin = 7");
  auto fine = get_profile(db, "kids");
  ASSERT_TRUE(fine) << fine.error().display();
  ASSERT_TRUE(*fine);
  EXPECT_TRUE((*fine)->is_admin);
  EXPECT_EQ((*fine)->enfants_nombre, std::optional<std::int32_t>(-2147483648));
  EXPECT_EQ((*fine)->genre, std::optional<std::string>("g"));
}

TEST(ProfileStore, ResetAllEmptiesEverything) {
  TempDir dir;
  AuthDb db = open_in(dir);
  ASSERT_TRUE(reset_all(db));  // an empty store
  EXPECT_TRUE(is_virgin(db).value());
  RawDb raw(dir.path() / "central.db");
  insert_row(raw, "p1", "a@b");
  // Both inserts refer to p1, so with foreign keys enforced the reset has to delete them before
  // the profile they point to.
  raw.exec("INSERT INTO profile_service_refs VALUES ('p1', 'notes', 'r1')");
  raw.exec("INSERT INTO central_profile_saves VALUES ('s1', 'p1', 'notes', 0, x'00', 't', 't')");
  ASSERT_TRUE(set_virgin(db, false));
  ASSERT_TRUE(set_current_profile_id(db, std::string("p1")));

  ASSERT_TRUE(reset_all(db));
  EXPECT_EQ(raw.value("SELECT count(*) FROM central_profiles"), "0");
  EXPECT_EQ(raw.value("SELECT count(*) FROM profile_service_refs"), "0");
  EXPECT_EQ(raw.value("SELECT count(*) FROM central_profile_saves"), "0");
  // The reset stores the flag as 1 again, replacing the 0 set above, instead of merely removing
  // the row.
  EXPECT_EQ(raw.value("SELECT value FROM ulv_meta WHERE key = 'ulv_virgin'"), "1");
  EXPECT_EQ(current_profile_id(db).value(), std::nullopt);
}

TEST(ProfileStore, ResetAllStopsAtTheFirstFailure) {
  TempDir dir;
  AuthDb db = open_in(dir);
  RawDb raw(dir.path() / "central.db");
  insert_row(raw, "p1", "a@b");
  raw.exec("INSERT INTO profile_service_refs VALUES ('p1', 'notes', 'r1')");
  raw.exec("INSERT INTO central_profile_saves VALUES ('s1', 'p1', 'notes', 0, x'00', 't', 't')");
  // The trigger makes the deletion of a profile fail while the other tables can still be emptied,
  // so the checks below show where the reset stops.
  raw.exec(
      "CREATE TRIGGER keep BEFORE DELETE ON central_profiles "
      "BEGIN SELECT RAISE(ABORT, 'profiles are kept'); END");
  ASSERT_TRUE(set_virgin(db, false));
  ASSERT_TRUE(set_current_profile_id(db, std::string("p1")));

  auto reset = reset_all(db);
  ASSERT_FALSE(reset);
  EXPECT_EQ(reset.error().display(), "Auth DB: profiles are kept");
  // The order becomes visible here: references and saves go first, then profiles, then the
  // settings. What was deleted before the failure stays deleted, and the flag and the remembered
  // id, which come later, keep their values.
  EXPECT_EQ(raw.value("SELECT count(*) FROM profile_service_refs"), "0");
  EXPECT_EQ(raw.value("SELECT count(*) FROM central_profile_saves"), "0");
  EXPECT_EQ(raw.value("SELECT count(*) FROM central_profiles"), "1");
  EXPECT_FALSE(is_virgin(db).value());
  EXPECT_EQ(current_profile_id(db).value(), std::optional<std::string>("p1"));
}

TEST(ProfileStore, ForeignKeysAreEnforced) {
  TempDir dir;
  AuthDb db = open_in(dir);
  // SQLite keeps foreign key enforcement as a setting of each connection, normally off. The insert
  // therefore has to run on the store's own connection; the outcome on a raw one would say nothing
  // about it.
  auto insert = db.store().locked([](detail::Connection& c) {
    return c.exec("INSERT INTO profile_service_refs VALUES ('nobody', 'notes', 'r1')");
  });
  ASSERT_FALSE(insert);
  EXPECT_EQ(insert.error().text, "FOREIGN KEY constraint failed");
}

TEST(ProfileStore, AFaultInsideTheLockPoisonsEveryCopy) {
  TempDir dir;
  AuthDb db = open_in(dir);
  AuthDb copy = db;
  // The return type is spelled out because the body only throws, and would otherwise be deduced as
  // void. The exception must not leave locked: it comes back as an Internal error, and later calls
  // are refused.
  auto fault = db.store().locked([](detail::Connection&) -> platform::Result<void, AuthError> {
    throw std::runtime_error("disk on fire");
  });
  ASSERT_FALSE(fault);
  EXPECT_EQ(fault.error().kind, AuthError::Kind::Internal);
  const std::string poisoned = "Auth DB: poisoned lock: another task failed inside";
  EXPECT_EQ(is_virgin(copy).error().display(), poisoned);
  EXPECT_EQ(current_profile_id(db).error().display(), poisoned);
  EXPECT_EQ(list_profiles(db).error().display(), poisoned);
  EXPECT_EQ(get_profile(db, "x").error().display(), poisoned);
  EXPECT_EQ(reset_all(db).error().display(), poisoned);
  EXPECT_EQ(set_current_profile_id(db, std::nullopt).error().display(), poisoned);
  // The address and password must satisfy the validation that comes before the lock, or its text
  // would be returned in place of the poisoned one.
  EXPECT_EQ(create_profile(db, "a@b", "Passw0rd!", std::nullopt).error().display(), poisoned);
  EXPECT_EQ(authenticate(db, "a@b", "x").error().display(), poisoned);
  EXPECT_EQ(update_profile(db, Profile{}).error().display(), poisoned);
  // Decided before the lock: validation texts and an empty sign-in address.
  EXPECT_EQ(create_profile(db, " ", "x", std::nullopt).error().display(),
            "Auth DB: L'email est requis.");
  // An address of blanks counts as empty, and the answer is a success without a profile.
  auto empty = authenticate(db, "  ", "x");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, std::nullopt);
}

}  // namespace
}  // namespace velmora::db
