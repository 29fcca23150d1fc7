// Account operations of the profile store: create, authenticate and update profiles.
#include <velmora/auth/db.h>
#include <velmora/auth/password.h>

#include "queries.h"
#include "store.h"

#include <platform/time.h>
#include <platform/unicode.h>
#include <platform/uuid.h>

#include <exception>

namespace velmora::db {

using platform::err;
using platform::Result;

namespace {

// The nine columns from nom to ville and is_admin after the placeholders pair by position: ?6 is
// pseudonyme, eight NULLs cover nom to ville, and ?7 is is_admin. Columns left out of the list,
// such as genre, start as NULL through the table's defaults.
constexpr std::string_view kInsertProfile =
    "INSERT INTO central_profiles (id, email, password_hash, created_at, updated_at, pseudonyme, "
    "nom, prenom, date_naissance, telephone, numero_voie, rue, code_postal, ville, is_admin) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, ?7)";
// The column order is a contract with read_profile when it is given a key: password_hash must be
// column 2, which moves each later field up by one, so is_admin is field 11 but column 12.
constexpr std::string_view kSelectForSignIn =
    "SELECT id, email, password_hash, pseudonyme, nom, prenom, date_naissance, telephone, "
    "numero_voie, rue, code_postal, ville, is_admin, genre, statut_marital, partenaire_genre, "
    "partenaire_nom, enfants_nombre, enfants_noms, profession, langue_maternelle FROM "
    "central_profiles WHERE email = ?1";
// Leaves password_hash, created_at and is_admin alone, so a profile edit changes neither the
// sign-in key nor the administrator right, whatever is_admin says in the Profile passed in.
constexpr std::string_view kUpdateProfile =
    "UPDATE central_profiles SET email = ?1, pseudonyme = ?2, nom = ?3, prenom = ?4, "
    "date_naissance = ?5, telephone = ?6, numero_voie = ?7, rue = ?8, code_postal = ?9, ville = "
    "?10, genre = ?11, statut_marital = ?12, partenaire_genre = ?13, partenaire_nom = ?14, "
    "enfants_nombre = ?15, enfants_noms = ?16, profession = ?17, langue_maternelle = ?18, "
    "updated_at = ?19 WHERE id = ?20";

// Trimmed by White_Space; bytes that are not UTF-8 become U+FFFD first, as trimming needs text.
std::string trimmed(std::string_view text) {
  if (platform::unicode::is_valid_utf8(text)) return platform::unicode::trim(text);
  return platform::unicode::trim(platform::unicode::from_utf8_lossy(text));
}

AuthError validation(std::string text) {
  return AuthError{AuthError::Kind::Validation, std::move(text)};
}

// An immediate transaction that rolls back unless committed.
class Transaction {
 public:
  explicit Transaction(detail::Connection& c) : c_(c) {}
  ~Transaction() {
    // The result is dropped because a destructor has nobody to report to, and SQLite may already
    // have rolled back by itself after some errors, in which case this statement merely fails.
    if (open_) (void)c_.exec("ROLLBACK");
  }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  Result<void, AuthError> begin() {
    // IMMEDIATE takes SQLite's write lock at once, so no other connection, even one in another
    // process, can write between the reads and the writes that follow.
    auto r = c_.exec("BEGIN IMMEDIATE");
    open_ = r.ok();
    return r;
  }
  Result<void, AuthError> commit() {
    auto r = c_.exec("COMMIT");
    // A failed COMMIT can leave the transaction open, so the flag stays set and the destructor
    // still rolls back.
    if (r) open_ = false;
    return r;
  }

 private:
  detail::Connection& c_;
  bool open_ = false;
};

}  // namespace

Result<Profile, AuthError> create_profile(const AuthDb& db, std::string_view email,
                                          std::string_view password,
                                          const std::optional<std::string>& pseudonyme) {
  std::string address = trimmed(email);
  if (address.empty()) return err(validation("L'email est requis."));
  // Runs before hashing, so a rejected password costs no Argon2 work; the message names the first
  // rule that failed.
  if (auto rule = password_rule_failure(password)) return err(validation(std::move(*rule)));

  std::optional<std::string> name;
  // A pseudonym of blanks only counts as absent and is stored as NULL: "  " gives none, while "
  // Ana " gives "Ana".
  if (pseudonyme) {
    std::string t = trimmed(*pseudonyme);
    if (!t.empty()) name = std::move(t);
  }
  // The hash is deliberately slow and memory-hungry, so it is computed before the store's lock is
  // taken and other operations need not wait for it.
  auto key = hash_password(password);
  if (!key) return err(std::move(key).error());
  std::string id;
  try {
    id = platform::uuid_v4();  // Boost's generator throws when the system has no entropy
  } catch (const std::exception& e) {
    return err(AuthError{AuthError::Kind::Internal, e.what()});
  }
  std::string now = platform::now_rfc3339();

  return db.store().locked([&](detail::Connection& c) -> Result<Profile, AuthError> {
    // Count, insert and first-run flag commit together, so the flag can never stay set while a
    // profile exists, and two creations cannot both become the administrator.
    Transaction tx(c);
    if (auto r = tx.begin(); !r) return err(r.error());
    auto existing = detail::list_profiles(c);
    if (!existing) return err(std::move(existing).error());
    // Must be read inside the transaction: the profile created in an empty table becomes the
    // administrator, and later ones get 0.
    const bool admin = existing->empty();

    auto insert = c.prepare(kInsertProfile);
    if (!insert) return err(std::move(insert).error());
    sqlite3_stmt* s = insert->get();
    // The braced list evaluates its elements in order, so every bind has run before the first
    // result is checked; each result already carries its own error text.
    for (auto r : {c.bind_text(s, 1, id), c.bind_text(s, 2, address), c.bind_text(s, 3, *key),
                   c.bind_text(s, 4, now), c.bind_text(s, 5, now), c.bind_optional_text(s, 6, name),
                   c.bind_int(s, 7, admin ? 1 : 0)}) {
      if (!r) return err(r.error());
    }
    // A second profile with the same address fails here on the UNIQUE constraint of email and
    // comes back as an SQLite error. The comparison is byte by byte, so "A@x" and "a@x" are two
    // addresses. Returning early lets tx roll back.
    if (auto r = c.run(s); !r) return err(r.error());
    if (admin) {
      if (auto r = detail::write_virgin(c, false); !r) return err(r.error());
    }
    if (auto r = tx.commit(); !r) return err(r.error());

    // Built from the values just bound instead of read back, and without the password key, which
    // stays inside the store.
    Profile profile;
    profile.id = id;
    profile.email = address;
    profile.pseudonyme = name;
    profile.is_admin = admin;
    return profile;
  });
}

// An unknown address, an empty one and a wrong password all give an empty optional, so the caller
// cannot tell them apart; an error means that the store itself failed.
Result<std::optional<Profile>, AuthError> authenticate(const AuthDb& db, std::string_view email,
                                                       std::string_view password) {
  std::string address = trimmed(email);
  if (address.empty()) return std::optional<Profile>{};
  return db.store().locked([&](detail::Connection& c) -> Result<std::optional<Profile>, AuthError> {
    auto statement = c.cached(kSelectForSignIn);
    if (!statement) return err(std::move(statement).error());
    detail::StatementUse use(*statement);
    if (auto r = c.bind_text(use.get(), 1, address); !r) return err(r.error());
    int rc = sqlite3_step(use.get());
    if (rc == SQLITE_DONE) return std::optional<Profile>{};
    if (rc != SQLITE_ROW) return err(c.last_error());
    std::string stored;
    // One row supplies both the key and the profile, so the profile is decoded before the password
    // is checked and is handed out only after verification succeeds.
    auto profile = detail::read_profile(use.get(), &stored);
    if (!profile) return err(std::move(profile).error());
    if (!verify_password(password, stored)) return std::optional<Profile>{};
    return std::optional<Profile>{std::move(*profile)};
  });
}

// Replaces all editable fields at once: an optional without a value writes NULL over what was
// stored, so callers should start from a complete profile, not from a list_profiles entry. An id
// that matches no row changes nothing and still succeeds.
Result<void, AuthError> update_profile(const AuthDb& db, const Profile& p) {
  return db.store().locked([&](detail::Connection& c) -> Result<void, AuthError> {
    std::string now = platform::now_rfc3339();
    auto update = c.prepare(kUpdateProfile);
    if (!update) return err(std::move(update).error());
    sqlite3_stmt* s = update->get();
    for (auto r : {c.bind_text(s, 1, p.email),
                   c.bind_optional_text(s, 2, p.pseudonyme),
                   c.bind_optional_text(s, 3, p.nom),
                   c.bind_optional_text(s, 4, p.prenom),
                   c.bind_optional_text(s, 5, p.date_naissance),
                   c.bind_optional_text(s, 6, p.telephone),
                   c.bind_optional_text(s, 7, p.numero_voie),
                   c.bind_optional_text(s, 8, p.rue),
                   c.bind_optional_text(s, 9, p.code_postal),
                   c.bind_optional_text(s, 10, p.ville),
                   c.bind_optional_text(s, 11, p.genre),
                   c.bind_optional_text(s, 12, p.statut_marital),
                   c.bind_optional_text(s, 13, p.partenaire_genre),
                   c.bind_optional_text(s, 14, p.partenaire_nom),
                   c.bind_optional_int(s, 15, p.enfants_nombre),
                   c.bind_optional_text(s, 16, p.enfants_noms),
                   c.bind_optional_text(s, 17, p.profession),
                   c.bind_optional_text(s, 18, p.langue_maternelle),
                   c.bind_text(s, 19, now),
                   c.bind_text(s, 20, p.id)}) {
      if (!r) return err(r.error());
    }
    return c.run(s);
  });
}

}  // namespace velmora::db
