// The profile store: the SQLite file central.db with the hub's profiles, the first-run flag and
// the remembered profile, and the account operations on it (create, authenticate, update).
// AuthDb is a cheap shared handle to one connection behind one mutex: every operation takes the
// mutex for its statements, so copies of the handle may be used from any thread. An operation
// abandoned by an internal fault poisons the mutex for the rest of the run.
#pragma once

#include <platform/result.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::db {

namespace detail {
class Store;
}

// The store's one error. Shown as "Auth DB: " followed by `text`.
struct AuthError {
  enum class Kind {
    Sqlite,        // a failed SQLite call: SQLite's own message
    PoisonedLock,  // "poisoned lock: another task failed inside"
    Validation,    // a rule of create_profile ("L'email est requis."…)
    Internal,      // key hashing failed, or a fault inside the lock (which poisons it)
  } kind;
  std::string text;
  std::string display() const;
  bool operator==(const AuthError&) const = default;
};

inline constexpr std::string_view kPoisonedLock = "poisoned lock: another task failed inside";

struct Profile {
  std::string id;  // random version-4 UUID, hyphenated lower case
  std::string email;
  std::optional<std::string> pseudonyme;
  std::optional<std::string> nom;
  std::optional<std::string> prenom;
  std::optional<std::string> date_naissance;
  std::optional<std::string> telephone;
  std::optional<std::string> numero_voie;
  std::optional<std::string> rue;
  std::optional<std::string> code_postal;
  std::optional<std::string> ville;
  bool is_admin = false;
  std::optional<std::string> genre;
  std::optional<std::string> statut_marital;
  std::optional<std::string> partenaire_genre;
  std::optional<std::string> partenaire_nom;
  std::optional<std::int32_t> enfants_nombre;
  std::optional<std::string> enfants_noms;
  std::optional<std::string> profession;
  std::optional<std::string> langue_maternelle;
  bool operator==(const Profile&) const = default;
};

// Shared handle: copies use the same connection, closed when the last copy goes.
class AuthDb {
 public:
  explicit AuthDb(std::shared_ptr<detail::Store> store) : store_(std::move(store)) {}
  detail::Store& store() const { return *store_; }
  bool operator==(const AuthDb&) const = default;

 private:
  std::shared_ptr<detail::Store> store_;
};

// Opens (creating it with mode 0600 when missing) `directory`/central.db and brings its schema up
// to date. An empty directory means central.db in the current directory. On failure the text is
// "Central auth DB: " followed by the AuthError display.
platform::Result<AuthDb, std::string> open(const std::filesystem::path& directory = {});

// First-run flag: true when no flag row exists or it holds exactly "1".
platform::Result<bool, AuthError> is_virgin(const AuthDb& db);
platform::Result<void, AuthError> set_virgin(const AuthDb& db, bool virgin);

// The remembered profile id (an empty stored text comes back as is), or none.
platform::Result<std::optional<std::string>, AuthError> current_profile_id(const AuthDb& db);
// Stores `id` as the remembered profile, or forgets it when none. The id is not checked.
platform::Result<void, AuthError> set_current_profile_id(const AuthDb& db,
                                                         const std::optional<std::string>& id);

// Every profile with only id, email and is_admin filled, in the order SQLite returns them.
platform::Result<std::vector<Profile>, AuthError> list_profiles(const AuthDb& db);
platform::Result<std::optional<Profile>, AuthError> get_profile(const AuthDb& db,
                                                                std::string_view id);

// Deletes every profile and the data kept for profiles, sets the first-run flag and forgets the
// remembered profile: five statements one after another, outside any transaction. The first
// failure stops it; what was done stays done.
platform::Result<void, AuthError> reset_all(const AuthDb& db);

// Checks the e-mail (trimmed, not empty) and the password rules (at least 8 bytes; a letter, a
// digit, a special character, an upper-case and a lower-case letter, reported in that order), then
// in one immediate transaction counts the profiles, inserts the new one (administrator when the
// store held none) and clears the first-run flag for the first profile. The returned profile has
// id, email, pseudonyme (trimmed; empty counts as none) and is_admin, nothing else.
platform::Result<Profile, AuthError> create_profile(const AuthDb& db, std::string_view email,
                                                    std::string_view password,
                                                    const std::optional<std::string>& pseudonyme);

// The profile whose e-mail equals the trimmed `email` byte for byte and whose stored key matches
// `password` as typed; none for an empty address (the store is not touched), an unknown address or
// a wrong password; an AuthError only for a store failure. Writes nothing.
platform::Result<std::optional<Profile>, AuthError> authenticate(const AuthDb& db,
                                                                 std::string_view email,
                                                                 std::string_view password);

// Writes email and every optional field (absent as NULL) and a new updated_at into the row with
// the profile's id; an unknown id is not an error. The key, created_at and is_admin never change.
platform::Result<void, AuthError> update_profile(const AuthDb& db, const Profile& profile);

}  // namespace velmora::db

namespace velmora {
using db::AuthDb;
using db::AuthError;
using db::Profile;
}  // namespace velmora
