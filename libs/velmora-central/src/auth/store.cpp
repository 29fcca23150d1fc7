/*
 * Wraps SQLite's C interface for the profile store: statements are prepared, bound and run through
 * Connection, and result columns are turned into checked C++ values. A caller takes a statement
 * from cached or prepare, binds parameters counted from 1, steps it, and reads columns counted
 * from 0 with the column functions or read_profile. Failures become AuthError values carrying
 * SQLite's message or a description of the bad column. Text is made valid UTF-8 on the way in and
 * is required to be valid on the way out.
 */
#include "store.h"

#include <platform/unicode.h>

#include <fmt/format.h>

#include <limits>

namespace velmora::db::detail {

using platform::err;
using platform::Result;

namespace {

std::string_view type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "Integer";
    case SQLITE_FLOAT:
      return "Real";
    case SQLITE_TEXT:
      return "Text";
    case SQLITE_BLOB:
      return "Blob";
    default:
      return "Null";
  }
}

// A NULL in the email column, for instance, reads "Invalid column type Null at index: 1, name:
// email".
AuthError column_type_error(sqlite3_stmt* s, int index) {
  const char* name = sqlite3_column_name(s, index);
  return sqlite_error(fmt::format("Invalid column type {} at index: {}, name: {}",
                                  type_name(sqlite3_column_type(s, index)), index,
                                  name ? name : ""));
}

}  // namespace

AuthError sqlite_error(std::string text) {
  return AuthError{AuthError::Kind::Sqlite, std::move(text)};
}

Connection::~Connection() {
  cache_.clear();  // statements are finalised before their connection closes
  sqlite3_close_v2(handle_);
}

// Has to be called straight after the failing call, since the next call on the connection may
// replace the message; the text is copied for the same reason.
AuthError Connection::last_error() const { return sqlite_error(sqlite3_errmsg(handle_)); }

// Keeps statements in a list ordered by last use and looks them up by their exact text. The cache
// owns the result: callers must not finalise it, nor hold it across enough other cached calls to
// have it evicted.
Result<sqlite3_stmt*, AuthError> Connection::cached(std::string_view sql) {
  for (auto it = cache_.begin(); it != cache_.end(); ++it) {
    if (it->sql == sql) {
      // Splicing relinks the node without copying it, so the statement pointer stays valid while
      // the entry becomes the most recent.
      cache_.splice(cache_.begin(), cache_, it);
      return cache_.front().statement.get();
    }
  }
  sqlite3_stmt* raw = nullptr;
  // PERSISTENT tells SQLite that the statement will be kept for long. The length is passed
  // explicitly because a string_view need not end in NUL.
  if (sqlite3_prepare_v3(handle_, sql.data(), static_cast<int>(sql.size()),
                         SQLITE_PREPARE_PERSISTENT, &raw, nullptr) != SQLITE_OK) {
    return err(last_error());
  }
  cache_.push_front(Cached{std::string(sql), StatementPtr(raw)});
  // The new entry sits at the front, so the one dropped and finalised from the back is the least
  // recently used.
  if (cache_.size() > kCacheCapacity) cache_.pop_back();
  return raw;
}

// Here the caller owns the statement, which is finalised when the StatementPtr goes out of scope;
// nothing enters the cache.
Result<StatementPtr, AuthError> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(handle_, sql.data(), static_cast<int>(sql.size()), &raw, nullptr) !=
      SQLITE_OK) {
    return err(last_error());
  }
  return StatementPtr(raw);
}

// Accepts several statements in one text, as the profile data tables need, and stops at the first
// that fails; those before it keep their effect unless a transaction surrounds them.
Result<void, AuthError> Connection::exec(const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(handle_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    // Copied before sqlite3_free releases the buffer; freeing a null message does nothing.
    std::string text = message ? message : sqlite3_errmsg(handle_);
    sqlite3_free(message);
    return err(sqlite_error(std::move(text)));
  }
  return {};
}

Result<void, AuthError> Connection::check_bind(int rc) {
  if (rc != SQLITE_OK) return err(last_error());
  return {};
}

// Invalid bytes are replaced instead of refused, because column_text would reject them on reading.
// SQLITE_TRANSIENT makes SQLite copy the text at once, which is essential for repaired, a local
// that is gone when this returns.
Result<void, AuthError> Connection::bind_text(sqlite3_stmt* s, int index, std::string_view text) {
  if (!platform::unicode::is_valid_utf8(text)) {
    std::string repaired = platform::unicode::from_utf8_lossy(text);
    return check_bind(sqlite3_bind_text64(s, index, repaired.data(), repaired.size(),
                                          SQLITE_TRANSIENT, SQLITE_UTF8));
  }
  return check_bind(
      sqlite3_bind_text64(s, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

Result<void, AuthError> Connection::bind_optional_text(sqlite3_stmt* s, int index,
                                                       const std::optional<std::string>& text) {
  if (!text) return check_bind(sqlite3_bind_null(s, index));
  return bind_text(s, index, *text);
}

Result<void, AuthError> Connection::bind_int(sqlite3_stmt* s, int index, std::int64_t value) {
  return check_bind(sqlite3_bind_int64(s, index, value));
}

Result<void, AuthError> Connection::bind_optional_int(sqlite3_stmt* s, int index,
                                                      std::optional<std::int32_t> value) {
  if (!value) return check_bind(sqlite3_bind_null(s, index));
  return bind_int(s, index, *value);
}

// Steps once, which completes a plain INSERT, UPDATE or DELETE; a returned row also counts as
// success and is ignored.
Result<void, AuthError> Connection::run(sqlite3_stmt* s) {
  int rc = sqlite3_step(s);
  if (rc == SQLITE_DONE || rc == SQLITE_ROW) return {};
  return err(last_error());
}

Result<std::string, AuthError> column_text(sqlite3_stmt* s, int index) {
  // The type is checked before the value is fetched: sqlite3_column_text would quietly convert a
  // number to text, and the type is unreliable after such a conversion.
  if (sqlite3_column_type(s, index) != SQLITE_TEXT) return err(column_type_error(s, index));
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(s, index));
  // The byte count is asked for after the text, so it measures the UTF-8 form, and using it keeps
  // NUL characters inside the value.
  std::string text(bytes ? bytes : "", static_cast<std::size_t>(sqlite3_column_bytes(s, index)));
  if (!platform::unicode::is_valid_utf8(text)) {
    return err(sqlite_error(fmt::format("Invalid UTF-8 text at index: {}", index)));
  }
  return text;
}

Result<std::optional<std::string>, AuthError> column_optional_text(sqlite3_stmt* s, int index) {
  // Only NULL means "no value"; a number or blob still fails in column_text.
  if (sqlite3_column_type(s, index) == SQLITE_NULL) return std::optional<std::string>{};
  auto text = column_text(s, index);
  if (!text) return err(std::move(text).error());
  return std::optional<std::string>{std::move(*text)};
}

Result<bool, AuthError> column_flag(sqlite3_stmt* s, int index) {
  if (sqlite3_column_type(s, index) != SQLITE_INTEGER) return err(column_type_error(s, index));
  return sqlite3_column_int64(s, index) != 0;
}

Result<std::optional<std::int32_t>, AuthError> column_optional_i32(sqlite3_stmt* s, int index) {
  int type = sqlite3_column_type(s, index);
  if (type == SQLITE_NULL) return std::optional<std::int32_t>{};
  if (type != SQLITE_INTEGER) return err(column_type_error(s, index));
  std::int64_t value = sqlite3_column_int64(s, index);
  // Checked before narrowing, so 2147483648 is reported as out of range and does not wrap to a
  // negative number.
  if (value < std::numeric_limits<std::int32_t>::min() ||
      value > std::numeric_limits<std::int32_t>::max()) {
    return err(sqlite_error(fmt::format("Integer {} out of range at index {}", value, index)));
  }
  return std::optional<std::int32_t>{static_cast<std::int32_t>(value)};
}

// Decodes a full profile row, plus the password key when key is not null. The caller's SELECT must
// list its columns in the field order used below, with the key as column 2 if it is wanted; the
// statement must be on a row.
Result<Profile, AuthError> read_profile(sqlite3_stmt* s, std::string* key) {
  // Field n of the profile is column n, or n + 1 after the key's column.
  auto col = [key](int field) { return key && field >= 2 ? field + 1 : field; };
  Profile p;
  // Holds the first failure; later reads then do nothing, so the error names the earliest bad
  // column and no partly filled profile is returned.
  std::optional<AuthError> failure;
  auto text = [&](int field, std::string& slot) {
    if (failure) return;
    auto v = column_text(s, col(field));
    if (!v)
      failure = std::move(v).error();
    else
      slot = std::move(*v);
  };
  auto optional = [&](int field, std::optional<std::string>& slot) {
    if (failure) return;
    auto v = column_optional_text(s, col(field));
    if (!v)
      failure = std::move(v).error();
    else
      slot = std::move(*v);
  };
  text(0, p.id);
  text(1, p.email);
  if (key && !failure) {
    auto v = column_text(s, 2);
    if (!v)
      failure = std::move(v).error();
    else
      *key = std::move(*v);
  }
  optional(2, p.pseudonyme);
  optional(3, p.nom);
  optional(4, p.prenom);
  optional(5, p.date_naissance);
  optional(6, p.telephone);
  optional(7, p.numero_voie);
  optional(8, p.rue);
  optional(9, p.code_postal);
  optional(10, p.ville);
  if (!failure) {
    auto v = column_flag(s, col(11));
    if (!v)
      failure = std::move(v).error();
    else
      p.is_admin = *v;
  }
  optional(12, p.genre);
  optional(13, p.statut_marital);
  optional(14, p.partenaire_genre);
  optional(15, p.partenaire_nom);
  if (!failure) {
    auto v = column_optional_i32(s, col(16));
    if (!v)
      failure = std::move(v).error();
    else
      p.enfants_nombre = *v;
  }
  optional(17, p.enfants_noms);
  optional(18, p.profession);
  optional(19, p.langue_maternelle);
  if (failure) return err(std::move(*failure));
  return p;
}

// Expects id, email and is_admin as columns 0 to 2; the other fields keep their defaults, so the
// result is no basis for update_profile.
Result<Profile, AuthError> read_listed_profile(sqlite3_stmt* s) {
  Profile p;
  auto id = column_text(s, 0);
  if (!id) return err(std::move(id).error());
  auto email = column_text(s, 1);
  if (!email) return err(std::move(email).error());
  auto admin = column_flag(s, 2);
  if (!admin) return err(std::move(admin).error());
  p.id = std::move(*id);
  p.email = std::move(*email);
  p.is_admin = *admin;
  return p;
}

}  // namespace velmora::db::detail
