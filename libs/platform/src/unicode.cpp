/*
 * Checks, repairs and transforms UTF-8 text held in plain byte strings, with the help of ICU.
 * Validation, repair and trimming decode the bytes in place with ICU's U8 macros, while case
 * mapping goes through a temporary UTF-16 string and back. Counting and cutting by character need
 * no decoding: they look only at the top two bits of each byte.
 */
#include <platform/unicode.h>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <vector>

namespace platform::unicode {
namespace {

icu::UnicodeString from_utf8(std::string_view text) {
  return icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string to_utf8(const icu::UnicodeString& s) {
  std::string out;
  s.toUTF8String(out);
  return out;
}

}  // namespace

std::optional<std::size_t> invalid_utf8_offset(std::string_view bytes) {
  const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
  int64_t length = static_cast<int64_t>(bytes.size());
  int64_t i = 0;
  while (i < length) {
    UChar32 c;
    // U8_NEXT works on int32 offsets; walk in chunks for very long inputs.
    int32_t j = 0;
    int32_t chunk = static_cast<int32_t>(std::min<int64_t>(length - i, 1 << 30));
    U8_NEXT(s + i, j, chunk, c);
    // A negative c marks an ill-formed sequence. U8_NEXT has already moved j past it, so the
    // offset to report is i, where the sequence starts.
    if (c < 0) return static_cast<std::size_t>(i);
    i += j;
  }
  return std::nullopt;
}

bool is_valid_utf8(std::string_view bytes) { return !invalid_utf8_offset(bytes); }

std::string from_utf8_lossy(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
  int32_t length = static_cast<int32_t>(bytes.size());
  int32_t i = 0;
  while (i < length) {
    int32_t start = i;
    UChar32 c;
    // U8_NEXT consumes exactly one maximal subpart of an ill-formed sequence.
    U8_NEXT(s, i, length, c);
    if (c < 0) {
      // U+FFFD takes three bytes, so the result can outgrow the input: 'a' followed by a stray
      // 0xFF is 2 bytes and becomes 4.
      out += "\xEF\xBF\xBD";
    } else {
      out.append(bytes.data() + start, static_cast<std::size_t>(i - start));
    }
  }
  return out;
}

std::string trim(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  int32_t length = static_cast<int32_t>(text.size());
  int32_t begin = 0;
  while (begin < length) {
    int32_t next = begin;
    UChar32 c;
    U8_NEXT(s, next, length, c);
    if (c < 0 || !u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) break;
    begin = next;
  }
  int32_t end = length;
  // Text of nothing but white space has left begin == length, so this loop does not run and the
  // result is empty. Ill-formed bytes stop both loops and are kept.
  while (end > begin) {
    int32_t prev = end;
    UChar32 c;
    U8_PREV(s, begin, prev, c);
    if (c < 0 || !u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) break;
    end = prev;
  }
  return std::string(
      text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin)));
}

std::string to_upper(std::string_view text) {
  icu::UnicodeString s = from_utf8(text);
  // The root locale keeps the result independent of the user's language, such as the Turkish rules
  // for i. The length may change: "ß" becomes "SS".
  s.toUpper(icu::Locale::getRoot());
  return to_utf8(s);
}

std::string to_lower(std::string_view text) {
  icu::UnicodeString s = from_utf8(text);
  s.toLower(icu::Locale::getRoot());
  return to_utf8(s);
}

std::size_t char_count(std::string_view text) {
  std::size_t count = 0;
  for (char c : text) {
    // Continuation bytes have the form 10xxxxxx. Skipping them counts lead bytes, so "é" (C3 A9)
    // adds one.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  }
  return count;
}

std::string_view first_chars(std::string_view text, std::size_t n) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    // The cut falls on the lead byte of the character after the n-th, so no character is split:
    // "éab" with n = 2 is cut at index 3. The view shares the storage of text.
    if (seen == n) return text.substr(0, i);
    ++seen;
  }
  return text;
}

}  // namespace platform::unicode
