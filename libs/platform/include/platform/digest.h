// SHA-256 (OpenSSL EVP) printed as 64 lower-case hex digits. Safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace platform {

std::string sha256_hex(std::string_view data);

}  // namespace platform
