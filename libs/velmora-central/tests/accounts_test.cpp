/*
 * Exercises account creation, sign-in, profile updates and password keys, mostly on a database in
 * a temporary directory made for each test. The tests call the account functions through db_ and
 * use raw_, opened on the file in the same directory, to inspect stored columns or to plant states
 * such as a failing trigger, a wrongly typed column or an old digest. Many error texts are
 * compared in full, so a reworded message or a changed order of checks fails here.
 */
#include <velmora/auth/db.h>
#include <velmora/auth/password.h>

#include "raw_db.h"

#include <platform/digest.h>

#include <gtest/gtest.h>
#include <temp_dir.h>

#include <stdexcept>

namespace velmora::db {
namespace {

using platform::test_support::TempDir;
using testing::RawDb;

// Satisfies every creation rule: nine bytes with a capital, small letters, a digit and a special
// character. Tests that use it can fail only for another reason.
constexpr const char* kGood = "Passw0rd!";

class Accounts : public ::testing::Test {
 protected:
  Accounts() : db_(open_or_throw(dir_.path())), raw_(dir_.path() / "central.db") {}

  // The constructor and the helpers that return values cannot use ASSERT macros, which need a void
  // function, so a failed setup throws and googletest reports the exception.
  static AuthDb open_or_throw(const std::filesystem::path& dir) {
    auto db = open(dir);
    if (!db) throw std::runtime_error(db.error());
    return *db;
  }
  Profile create(const std::string& email, const std::optional<std::string>& name = std::nullopt) {
    auto made = create_profile(db_, email, kGood, name);
    if (!made) throw std::runtime_error(made.error().display());
    return *made;
  }
  // Reads the key column directly from the table, so a test can compare it before and after a
  // call.
  std::string stored_key(const std::string& id) {
    return raw_.value("SELECT password_hash FROM central_profiles WHERE id = '" + id + "'");
  }

  // Declaration order matters: the directory must exist before open() uses it, and open() runs
  // before raw_ is given the path of the database. Destruction goes the other way, so the
  // directory goes last.
  TempDir dir_;
  AuthDb db_;
  RawDb raw_;
};

TEST_F(Accounts, CreationRulesInOrder) {
  struct Case {
    const char* name;
    std::string email, password, text;
  };
  // Each input passes the rules before the one it names, which pins their order: address, length,
  // letter, digit, special character, capital, small letter. "abcdefgh" lacks a digit, a special
  // character and a capital, and the digit is what gets reported. Length counts bytes, so four
  // accented letters reach eight and fail only at the letter rule, which does not count them as
  // letters.
  const Case cases[] = {
      {"blank address", " \t\n", "x", "L'email est requis."},
      {"ideographic space only", "\u3000", kGood, "L'email est requis."},
      {"seven bytes", "a@b", "Ab1!xyz", "Au moins 8 caractères requis."},
      {"empty password", "a@b", "", "Au moins 8 caractères requis."},
      {"only accented letters (8 bytes)", "a@b", "éééé", "Au moins une lettre requise."},
      {"digits only", "a@b", "12345678", "Au moins une lettre requise."},
      {"no digit and no capital", "a@b", "abcdefgh", "Au moins un chiffre requis."},
      {"no special", "a@b", "Abcdefg1", "Au moins un caractère spécial requis."},
      {"no capital", "a@b", "abcdef1!", "Au moins une majuscule requise."},
      {"no small letter", "a@b", "ABCDEF1!", "Au moins une minuscule requise."},
      {"accented capital is no capital", "a@b", "abcde1!É", "Au moins une majuscule requise."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto made = create_profile(db_, c.email, c.password, std::nullopt);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().kind, AuthError::Kind::Validation);
    EXPECT_EQ(made.error().display(), "Auth DB: " + c.text);
  }
  // No refused attempt may leave a row or end the first-run state.
  EXPECT_TRUE(list_profiles(db_).value().empty());
  EXPECT_TRUE(is_virgin(db_).value());

  // Passing: an accented letter or a space is the special character; no upper length limit.
  const std::pair<const char*, std::string> passing[] = {
      {"a1@x", "Abcdef1é"}, {"a2@x", "Abcdef1 "}, {"a3@x", "Ab1!" + std::string(5000, 'x')}};
  // Every row has its own address, since a repeated one would be refused as a duplicate and hide
  // the password result.
  for (const auto& [email, password] : passing) {
    SCOPED_TRACE(email);
    auto made = create_profile(db_, email, password, std::nullopt);
    EXPECT_TRUE(made) << made.error().display();
  }
}

TEST_F(Accounts, FirstProfileIsAdministratorAndEndsFirstRun) {
  Profile first = create("  first@example.org\n", std::string("  Lu  "));
  // The text form of a version 4 UUID has 36 characters, and the version digit stands at index 14,
  // after the second dash.
  EXPECT_EQ(first.id.size(), 36u);
  EXPECT_EQ(first.id[14], '4');
  EXPECT_EQ(first.email, "first@example.org");
  EXPECT_EQ(first.pseudonyme, std::optional<std::string>("Lu"));
  EXPECT_TRUE(first.is_admin);
  // Clearing the four fields checked above lets a single comparison with an empty Profile cover
  // all the others.
  Profile only_four = first;
  only_four.id = only_four.email = "";
  only_four.pseudonyme.reset();
  only_four.is_admin = false;
  EXPECT_EQ(only_four, Profile{});  // nothing else is filled
  EXPECT_EQ(get_profile(db_, first.id).value(), std::optional<Profile>(first));
  EXPECT_FALSE(is_virgin(db_).value());
  EXPECT_EQ(raw_.value("SELECT created_at = updated_at FROM central_profiles"), "1");

  // The flag is switched back on by hand. If the second creation cleared it too, the is_virgin
  // check further down would fail.
  ASSERT_TRUE(set_virgin(db_, true));  // a later profile leaves the flag alone
  Profile second = create("second@example.org", std::string(" \t "));
  EXPECT_FALSE(second.is_admin);
  EXPECT_EQ(second.pseudonyme, std::nullopt);
  EXPECT_EQ(
      raw_.value("SELECT pseudonyme IS NULL FROM central_profiles WHERE id = '" + second.id + "'"),
      "1");
  EXPECT_TRUE(is_virgin(db_).value());

  // After a reset the next profile is the administrator again.
  ASSERT_TRUE(reset_all(db_));
  // The administrator role follows from the table being empty, not from a profile having been
  // created once before.
  EXPECT_TRUE(create("third@example.org").is_admin);
}

TEST_F(Accounts, AddressAlreadyStored) {
  create("a@example.org");
  // The spaces are trimmed before the address is stored, so this collides with the existing row.
  auto again = create_profile(db_, " a@example.org ", kGood, std::nullopt);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, AuthError::Kind::Sqlite);
  EXPECT_EQ(again.error().display(), "Auth DB: UNIQUE constraint failed: central_profiles.email");
  EXPECT_EQ(list_profiles(db_).value().size(), 1u);
  EXPECT_FALSE(is_virgin(db_).value());
  // Another letter case is another address.
  EXPECT_FALSE(create("A@example.org").is_admin);
}

TEST_F(Accounts, FailedFlagWriteLeavesNoProfile) {
  // The trigger makes the write to ulv_meta fail, and its RAISE text comes back as the error
  // message.
  raw_.exec(
      "CREATE TRIGGER no_meta BEFORE INSERT ON ulv_meta "
      "BEGIN SELECT RAISE(ABORT, 'meta is read-only'); END");
  auto made = create_profile(db_, "a@example.org", kGood, std::nullopt);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().display(), "Auth DB: meta is read-only");
  // Count, insert and flag are one transaction: the row went with the flag.
  EXPECT_TRUE(list_profiles(db_).value().empty());
  EXPECT_TRUE(is_virgin(db_).value());
  raw_.exec("DROP TRIGGER no_meta");
  // The retry would not give an administrator if the failed attempt had left its row behind,
  // because the table would no longer be empty.
  EXPECT_TRUE(create("a@example.org").is_admin);
}

TEST_F(Accounts, NewKeysAreSaltedArgon2id) {
  Profile a = create("a@example.org");
  Profile b = create("b@example.org");
  const std::string key_a = stored_key(a.id), key_b = stored_key(b.id);
  // The prefix of the encoded key names the algorithm, its version and the cost: m is the memory
  // in KiB, t the number of passes, p the parallelism. A change to the hashing cost has to be made
  // here too.
  EXPECT_TRUE(key_a.starts_with("$argon2id$v=19$m=19456,t=2,p=1$")) << key_a;
  EXPECT_NE(key_a, key_b);  // same password, different salts
}

TEST_F(Accounts, SignInOutcomes) {
  Profile made = create("user@example.org", std::string("Lu"));
  Profile full = made;
  // Two extra fields are filled so that a successful sign-in has to return the whole stored
  // profile, not just the columns written at creation.
  full.ville = "Lyon";
  full.enfants_nombre = 2;
  ASSERT_TRUE(update_profile(db_, full));

  struct Case {
    const char* name;
    std::string email, password;
    bool found;
  };
  // The address is trimmed but its case counts, while the password is compared exactly as given,
  // trailing space included.
  const Case cases[] = {
      {"right address and password", "user@example.org", kGood, true},
      {"white space around the address", " \tuser@example.org\n", kGood, true},
      {"address in another case", "User@example.org", kGood, false},
      {"password with a trailing space", "user@example.org", std::string(kGood) + " ", false},
      {"wrong password", "user@example.org", "Passw0rd?", false},
      {"unknown address", "nobody@example.org", kGood, false},
      {"blank address", "   ", kGood, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto signed_in = authenticate(db_, c.email, c.password);
    // A refused sign-in is still a successful call whose optional is empty; an error result is
    // kept for failures of the store.
    ASSERT_TRUE(signed_in) << signed_in.error().display();
    if (c.found) {
      EXPECT_EQ(*signed_in, std::optional<Profile>(full));
    } else {
      EXPECT_EQ(*signed_in, std::nullopt);
    }
  }

  // A store failure is an error, not "none".
  raw_.exec("ALTER TABLE central_profiles RENAME TO moved");
  auto failed = authenticate(db_, "user@example.org", kGood);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, AuthError::Kind::Sqlite);
  EXPECT_NE(failed.error().text.find("central_profiles"), std::string::npos) << failed.error().text;
}

TEST_F(Accounts, SignInReportsTheFirstColumnThatDoesNotRead) {
  Profile made = create("user@example.org");
  const std::string key = stored_key(made.id);
  // The second case damages two columns. The key at index 2 is read before is_admin at index 12,
  // so only the key is reported.
  const std::pair<const char*, std::string> cases[] = {
      {"is_admin = 'oui'", "Invalid column type Text at index: 12, name: is_admin"},
      {"password_hash = x'00', is_admin = 'oui'",
       "Invalid column type Blob at index: 2, name: password_hash"},
  };
  for (const auto& [change, text] : cases) {
    SCOPED_TRACE(change);
    // Puts both columns back to readable values first, so the damage of one case does not carry
    // over into the next.
    raw_.exec("UPDATE central_profiles SET password_hash = '" + key + "', is_admin = 1");
    raw_.exec(std::string("UPDATE central_profiles SET ") + change);
    auto signed_in = authenticate(db_, "user@example.org", kGood);
    ASSERT_FALSE(signed_in);
    EXPECT_EQ(signed_in.error().text, text);
  }
}

TEST_F(Accounts, LegacyDigestStillSignsIn) {
  const std::string digest = platform::sha256_hex(kGood);
  // The row is planted directly because create_profile stores Argon2id keys, as
  // NewKeysAreSaltedArgon2id shows. The plain SHA-256 digest in hexadecimal is the older form.
  raw_.exec(
      "INSERT INTO central_profiles (id, email, password_hash, created_at, updated_at) "
      "VALUES ('old', 'old@example.org', '" +
      digest + "', 't', 't')");
  auto ok = authenticate(db_, "old@example.org", kGood);
  ASSERT_TRUE(ok);
  // Two checks are needed: the first for the call, this one for a profile in the optional, which
  // is dereferenced next.
  ASSERT_TRUE(*ok);
  EXPECT_EQ((*ok)->id, "old");
  EXPECT_EQ(authenticate(db_, "old@example.org", "passw0rd!").value(), std::nullopt);
  EXPECT_EQ(stored_key("old"), digest);  // signing in writes nothing

  // A digest written in upper case never matches.
  std::string upper = digest;
  // The cast to unsigned char is needed because std::toupper is undefined for negative values
  // other than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  raw_.exec("UPDATE central_profiles SET password_hash = '" + upper + "'");
  EXPECT_EQ(authenticate(db_, "old@example.org", kGood).value(), std::nullopt);
}

TEST_F(Accounts, UpdateWritesEveryFieldAndKeepsTheRest) {
  Profile p = create("u@example.org", std::string("Lu"));
  // A planted text makes the later check independent of the clock: a fresh time stamp differs from
  // it even when creation and update fall in the same instant.
  raw_.exec("UPDATE central_profiles SET updated_at = 'old'");
  const std::string key = stored_key(p.id);
  const std::string created = raw_.value("SELECT created_at FROM central_profiles");

  p.nom = "Martin";
  p.prenom = "Lucie";
  p.date_naissance = "1990-01-01";
  p.telephone = "0600000000";
  p.numero_voie = "3";
  p.rue = "rue des Lilas";
  p.code_postal = "69001";
  p.ville = "Lyon";
  p.genre = "femme";
  p.statut_marital = "en couple";
  p.partenaire_genre = "homme";
  p.partenaire_nom = "Paul";
  p.enfants_nombre = 2;
  p.enfants_noms = "Léo, Zoé";
  p.profession = "graphiste";
  p.langue_maternelle = "français";
  p.is_admin = false;  // never written
  ASSERT_TRUE(update_profile(db_, p));
  Profile want = p;
  // The profile is the first one and so an administrator. It has to stay one although the update
  // was passed false.
  want.is_admin = true;
  EXPECT_EQ(get_profile(db_, p.id).value(), std::optional<Profile>(want));
  EXPECT_EQ(stored_key(p.id), key);
  EXPECT_EQ(raw_.value("SELECT created_at FROM central_profiles"), created);
  EXPECT_NE(raw_.value("SELECT updated_at FROM central_profiles"), "old");

  // Absent fields are written as NULL.
  Profile bare;
  bare.id = p.id;
  bare.email = "new@example.org";
  ASSERT_TRUE(update_profile(db_, bare));
  // Again only the flag differs from what was passed in, because updates leave it alone.
  bare.is_admin = true;
  EXPECT_EQ(get_profile(db_, p.id).value(), std::optional<Profile>(bare));
  EXPECT_EQ(raw_.value("SELECT count(*) FROM central_profiles WHERE nom IS NULL AND "
                       "enfants_nombre IS NULL AND pseudonyme IS NULL"),
            "1");

  // An unknown id changes nothing; another profile's address is refused.
  Profile ghost = bare;
  // The ghost carries an address that is already stored, yet the call succeeds: no row has its id,
  // so nothing is written that could clash.
  ghost.id = "ghost";
  EXPECT_TRUE(update_profile(db_, ghost));
  Profile other = create("other@example.org");
  // This id does exist, so the row would be written and the unique address column refuses it.
  other.email = "new@example.org";
  auto clash = update_profile(db_, other);
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().text, "UNIQUE constraint failed: central_profiles.email");
}

// Uses the hashing functions alone, without the fixture or a database.
TEST(Password, Argon2idRoundTrip) {
  auto key = hash_password(kGood);
  ASSERT_TRUE(key) << key.error().display();
  EXPECT_TRUE(verify_password(kGood, *key));
  EXPECT_FALSE(verify_password("Passw0rd?", *key));
  EXPECT_FALSE(verify_password("", *key));
  auto again = hash_password(kGood);
  ASSERT_TRUE(again);
  EXPECT_NE(*key, *again);

  const std::string digest = platform::sha256_hex(kGood);
  // verify_password accepts both key forms, the encoded Argon2id text and the bare SHA-256 digest.
  EXPECT_TRUE(verify_password(kGood, digest));
  EXPECT_FALSE(verify_password("x", digest));
  EXPECT_FALSE(verify_password(kGood, ""));
  // A malformed key counts as a mismatch rather than an error. The next line drops one of the
  // digest's 64 characters, so a matching prefix is not enough.
  EXPECT_FALSE(verify_password(kGood, "$argon2id$broken"));
  EXPECT_FALSE(verify_password(kGood, digest.substr(0, 63)));
}

}  // namespace
}  // namespace velmora::db
