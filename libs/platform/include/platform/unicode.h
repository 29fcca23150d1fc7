// Unicode text helpers over ICU, all on UTF-8: trimming by the White_Space property, full case
// mapping (root locale), validation and lossy decoding. Safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace platform::unicode {

bool is_valid_utf8(std::string_view bytes);
// Offset of the first byte of the first ill-formed sequence; none for valid UTF-8.
std::optional<std::size_t> invalid_utf8_offset(std::string_view bytes);
// Invalid sequences become U+FFFD, one per maximal invalid subpart.
std::string from_utf8_lossy(std::string_view bytes);
// Removes leading and trailing code points with the White_Space property. Input must be UTF-8.
std::string trim(std::string_view text);
// Full case mapping ("ß" upper-cases to "SS"). Input must be UTF-8.
std::string to_upper(std::string_view text);
std::string to_lower(std::string_view text);
// Number of code points of valid UTF-8 text.
std::size_t char_count(std::string_view text);
// The first `n` code points of valid UTF-8 text (all of it when it is shorter).
std::string_view first_chars(std::string_view text, std::size_t n);

}  // namespace platform::unicode
