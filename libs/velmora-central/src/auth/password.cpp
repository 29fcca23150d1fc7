#include <velmora/auth/password.h>

#include <platform/digest.h>

#include <argon2.h>
#include <fmt/format.h>
#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>

namespace velmora::db {

using platform::err;
using platform::Result;

namespace {

constexpr std::size_t kMinPasswordBytes = 8;

// Argon2id cost: 19 MiB, two passes, one lane (the lowest setting commonly recommended for
// interactive sign-in), 16-byte salt, 32-byte hash.
constexpr std::uint32_t kTimeCost = 2;
constexpr std::uint32_t kMemoryKib = 19 * 1024;
constexpr std::uint32_t kLanes = 1;
constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kHashBytes = 32;

bool fill_random(std::uint8_t* out, std::size_t size) {
  while (size > 0) {
    ssize_t got = getrandom(out, size, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    out += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

// Equal sizes and bytes, in time that depends only on the sizes.
bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  volatile unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff = static_cast<unsigned char>(diff | (a[i] ^ b[i]));
  }
  return diff == 0;
}

bool is_legacy_digest(std::string_view stored) {
  if (stored.size() != 64) return false;
  for (char c : stored) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> password_rule_failure(std::string_view password) {
  if (password.size() < kMinPasswordBytes) {
    return fmt::format("Au moins {} caractères requis.", kMinPasswordBytes);
  }
  bool letter = false, digit = false, special = false, upper = false, lower = false;
  // Every byte of a non-ASCII character is 0x80 or above, so looking at bytes classifies
  // characters: only ASCII letters are letters, everything else that is no digit is special.
  for (char ch : password) {
    auto c = static_cast<unsigned char>(ch);
    if (c >= 'A' && c <= 'Z') {
      letter = upper = true;
    } else if (c >= 'a' && c <= 'z') {
      letter = lower = true;
    } else if (c >= '0' && c <= '9') {
      digit = true;
    } else {
      special = true;
    }
  }
  if (!letter) return "Au moins une lettre requise.";
  if (!digit) return "Au moins un chiffre requis.";
  if (!special) return "Au moins un caractère spécial requis.";
  if (!upper) return "Au moins une majuscule requise.";
  if (!lower) return "Au moins une minuscule requise.";
  return std::nullopt;
}

Result<std::string, AuthError> hash_password(std::string_view password) {
  std::array<std::uint8_t, kSaltBytes> salt{};
  if (!fill_random(salt.data(), salt.size())) {
    return err(AuthError{AuthError::Kind::Internal, "no random salt available"});
  }
  std::string encoded(
      argon2_encodedlen(kTimeCost, kMemoryKib, kLanes, kSaltBytes, kHashBytes, Argon2_id), '\0');
  int rc =
      argon2id_hash_encoded(kTimeCost, kMemoryKib, kLanes, password.data(), password.size(),
                            salt.data(), salt.size(), kHashBytes, encoded.data(), encoded.size());
  if (rc != ARGON2_OK) {
    return err(
        AuthError{AuthError::Kind::Internal, std::string("Argon2: ") + argon2_error_message(rc)});
  }
  encoded.resize(encoded.find('\0'));
  return encoded;
}

bool verify_password(std::string_view password, std::string_view stored) {
  if (stored.starts_with("$argon2id$")) {
    std::string encoded(stored);  // the library wants a NUL-terminated text
    // argon2id_verify recomputes the hash and compares it in constant time.
    return argon2id_verify(encoded.c_str(), password.data(), password.size()) == ARGON2_OK;
  }
  // Keys written before Argon2id: SHA-256 of the password's bytes in lower-case hex.
  if (is_legacy_digest(stored)) return constant_time_equal(platform::sha256_hex(password), stored);
  return false;
}

}  // namespace velmora::db
