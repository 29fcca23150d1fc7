// Password rules and stored keys of the profile store. New keys are Argon2id PHC strings with a
// random salt; keys stored as 64 lower-case hex digits of SHA-256 (older stores) still verify.
// Every comparison runs in constant time. Pure functions: safe from any thread.
#pragma once

#include <velmora/auth/db.h>

#include <platform/result.h>

#include <optional>
#include <string>
#include <string_view>

namespace velmora::db {

// The first rule `password` breaks, as its French text, or none. Lengths count UTF-8 bytes; only
// ASCII letters count as letters, every character that is not an ASCII letter or digit is special.
std::optional<std::string> password_rule_failure(std::string_view password);

// The key to store for `password`: "$argon2id$v=19$m=…,t=…,p=…$salt$hash".
platform::Result<std::string, AuthError> hash_password(std::string_view password);

// True when `stored` is the key of `password`: an Argon2id PHC string, or the legacy lower-case
// hex SHA-256 digest of the password's bytes. Anything else never matches.
bool verify_password(std::string_view password, std::string_view stored);

}  // namespace velmora::db
