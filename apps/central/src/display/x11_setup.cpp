/*
 * Handles the X11 authorization bytes on both sides of the relay and parses display names. rewrite
 * is meant to be called with all bytes received so far: it keeps no state between calls and starts
 * over from the first byte each time. It checks what it can as early as it can, then builds a new
 * setup with the given cookie. authority_entry encodes that same cookie for the server, so both
 * must get the same one for the connection to be accepted.
 */
#include "display/x11_setup.h"

#include <charconv>

namespace central::display::x11_setup {

namespace {

// byte-order, unused, major, minor, auth name length, auth data length, unused.
constexpr std::size_t kPrefixSize = 12;

// Rounds up to a multiple of four, as the setup's fields require: 18 gives 20, while 16 and 0 stay
// as they are.
constexpr std::size_t padded(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

// The caller must make sure that `at + 1` is within the bytes. The casts to unsigned keep a byte
// of 0x80 or more from being sign-extended into the result.
std::uint16_t read16(std::string_view bytes, std::size_t at, bool big_endian) {
  const auto hi = static_cast<std::uint8_t>(bytes[big_endian ? at : at + 1]);
  const auto lo = static_cast<std::uint8_t>(bytes[big_endian ? at + 1 : at]);
  return static_cast<std::uint16_t>(hi << 8 | lo);
}

void put16(std::string& out, std::size_t at, std::uint16_t value, bool big_endian) {
  out[big_endian ? at : at + 1] = static_cast<char>(value >> 8);
  out[big_endian ? at + 1 : at] = static_cast<char>(value & 0xff);
}

// Keeps the low 16 bits, so a length must not exceed 65535.
void append16_big(std::string& out, std::size_t value) {
  out.push_back(static_cast<char>(value >> 8));
  out.push_back(static_cast<char>(value & 0xff));
}

}  // namespace

Outcome rewrite(std::string_view received, const Cookie& cookie) {
  Outcome outcome;
  // The default status is NeedMore, so the early returns that leave it unset ask for more bytes.
  if (received.empty()) return outcome;
  const char order = received[0];
  if (order != 'B' && order != 'l') {
    outcome.status = Status::Invalid;
    return outcome;
  }
  if (received.size() < kPrefixSize) return outcome;
  const bool big = order == 'B';
  const std::size_t name_size = read16(received, 6, big);
  const std::size_t data_size = read16(received, 8, big);
  // Checked before waiting for the data, so an oversized claim is refused from the prefix alone.
  // Two 16-bit lengths cannot overflow the sum.
  if (name_size + data_size > kMaxAuthBytes) {
    outcome.status = Status::Invalid;
    return outcome;
  }
  // A name of 18 bytes and data of 16 give 12 + 20 + 16 = 48; a client without authorization gives
  // 12.
  const std::size_t total = kPrefixSize + padded(name_size) + padded(data_size);
  if (received.size() < total) return outcome;

  // The prefix keeps the client's byte order and protocol version; the two lengths are then
  // overwritten in place.
  std::string setup(received.substr(0, kPrefixSize));
  put16(setup, 6, static_cast<std::uint16_t>(kCookieName.size()), big);
  put16(setup, 8, static_cast<std::uint16_t>(cookie.size()), big);
  setup += kCookieName;
  setup.append(padded(kCookieName.size()) - kCookieName.size(), '\0');
  // Sixteen bytes are already a multiple of four, so no padding follows; a cookie of another size
  // would need it.
  setup.append(reinterpret_cast<const char*>(cookie.data()), cookie.size());
  outcome.status = Status::Done;
  // `total` counts input bytes, not the size of the new setup: a client without authorization has
  // 12 consumed and 48 sent on.
  outcome.rewritten = {std::move(setup), total};
  return outcome;
}

// Unlike the setup, the entry has no padding: five 16-bit fields, the 18-byte name and the 16-byte
// cookie make 44 bytes.
std::string authority_entry(const Cookie& cookie) {
  std::string entry;
  append16_big(entry, 0xffff);  // FamilyWild: any address
  append16_big(entry, 0);       // address
  append16_big(entry, 0);       // display number: any
  append16_big(entry, kCookieName.size());
  entry += kCookieName;
  append16_big(entry, cookie.size());
  entry.append(reinterpret_cast<const char*>(cookie.data()), cookie.size());
  return entry;
}

std::optional<int> local_display_number(std::string_view display) {
  if (display.starts_with("unix:")) {
    // Leaves the colon in place, so "unix:0" continues as ":0" through the same checks.
    display.remove_prefix(4);
  }
  if (!display.starts_with(':')) return std::nullopt;
  display.remove_prefix(1);
  const std::size_t dot = display.find('.');
  const std::string_view number = display.substr(0, dot);
  if (dot != std::string_view::npos) {
    // The screen number is checked but not returned: ":1.0" gives 1, while ":1." and ":1.x" give
    // none.
    const std::string_view screen = display.substr(dot + 1);
    int ignored = 0;
    auto [end, ec] = std::from_chars(screen.data(), screen.data() + screen.size(), ignored);
    if (ec != std::errc() || end != screen.data() + screen.size() || screen.empty()) {
      return std::nullopt;
    }
  }
  int value = -1;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  // Comparing `end` rejects trailing characters as in ":1x". from_chars accepts a minus sign,
  // hence the test for negative values, and reports a number too large for int through `ec`.
  if (ec != std::errc() || end != number.data() + number.size() || number.empty() || value < 0) {
    return std::nullopt;
  }
  return value;
}

}  // namespace central::display::x11_setup
