/*
 * Checks the X11 setup code on byte strings alone, with no X server or socket. The setup helper
 * builds both the bytes a client sends and the bytes expected after rewrite puts kCookie in, so
 * both sides share one encoding. Two further tests cover the authority entry for the same cookie
 * and the parsing of display names.
 */
#include "display/x11_setup.h"

#include <gtest/gtest.h>

#include <string>

namespace central::test {
namespace {

namespace x11 = display::x11_setup;

constexpr x11::Cookie kCookie = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,
                                 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10};

std::string cookie_bytes() { return std::string(kCookie.begin(), kCookie.end()); }

// A client's setup: its byte order, protocol 11.0, then its authorization name and data padded
// to four bytes, then `rest` (its first requests).
std::string setup(char order, const std::string& name, const std::string& data,
                  const std::string& rest = "") {
  // Splits a 16-bit value in the client's byte order: 11 becomes 00 0b for 'B' and 0b 00
  // otherwise.
  auto u16 = [order](std::size_t v) {
    const char hi = static_cast<char>(v >> 8), lo = static_cast<char>(v & 0xff);
    return order == 'B' ? std::string{hi, lo} : std::string{lo, hi};
  };
  // The outer % 4 keeps a length that is already a multiple of four from gaining four more bytes:
  // 3 gains 1, 5 gains 3, 16 gains 0.
  auto padded = [](std::string s) {
    s.append((4 - s.size() % 4) % 4, '\0');
    return s;
  };
  // The length fields carry the unpadded sizes. The fixed part is 12 bytes, so an 18-byte name and
  // 16 bytes of data give 12 + 20 + 16 = 48.
  return std::string{order, '\0'} + u16(11) + u16(0) + u16(name.size()) + u16(data.size()) +
         std::string(2, '\0') + padded(name) + padded(data) + rest;
}

TEST(X11SetupTest, PutsTheCookieInPlaceOfWhateverTheClientSent) {
  struct Case {
    const char* what;
    std::string received;
    x11::Status status;
    std::string setup;  // when Done
    // Counts bytes of the received setup, not of the rewritten one: "XDM" with "abcde" consumes 12
    // + 4 + 8 = 24, though its replacement is 48 bytes long. Trailing requests are not counted.
    std::size_t consumed = 0;
  };
  const std::string cookie_name(x11::kCookieName);
  const std::string other = setup('l', "MIT-MAGIC-COOKIE-1", "0123456789abcdef");
  const Case cases[] = {
      {"little-endian, no authorization", setup('l', "", ""), x11::Status::Done,
       setup('l', cookie_name, cookie_bytes()), 12},
      {"big-endian, no authorization", setup('B', "", ""), x11::Status::Done,
       setup('B', cookie_name, cookie_bytes()), 12},
      {"another cookie replaced", other, x11::Status::Done, setup('l', cookie_name, cookie_bytes()),
       other.size()},
      {"odd lengths padded", setup('B', "XDM", "abcde"), x11::Status::Done,
       setup('B', cookie_name, cookie_bytes()), 12 + 4 + 8},
      {"first requests left after it", setup('l', "", "", "REQS"), x11::Status::Done,
       setup('l', cookie_name, cookie_bytes()), 12},
      {"nothing yet", "", x11::Status::NeedMore, "", 0},
      {"part of the prefix", setup('l', "", "").substr(0, 7), x11::Status::NeedMore, "", 0},
      {"authorization not whole", other.substr(0, other.size() - 1), x11::Status::NeedMore, "", 0},
      {"no byte order", std::string("Xabcdefghijkl"), x11::Status::Invalid, "", 0},
      {"authorization too long", setup('l', std::string(4000, 'n'), std::string(200, 'd')),
       x11::Status::Invalid, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const x11::Outcome outcome = x11::rewrite(c.received, kCookie);
    EXPECT_EQ(outcome.status, c.status);
    // Only a finished rewrite has output to compare; for NeedMore and Invalid the status alone is
    // checked.
    if (c.status != x11::Status::Done) continue;
    EXPECT_EQ(outcome.rewritten.setup, c.setup);
    EXPECT_EQ(outcome.rewritten.consumed, c.consumed);
  }
}

TEST(X11SetupTest, AuthorityEntryNamesTheCookieForAnyAddressAndDisplay) {
  // The explicit lengths 8 and 2 keep the embedded zero bytes, at which a plain C string would
  // end. 0x12 is the 18-byte length of the name and 0x10 the 16-byte length of the cookie, both
  // high byte first.
  const std::string expected = std::string("\xff\xff\0\0\0\0\0\x12", 8) + "MIT-MAGIC-COOKIE-1" +
                               std::string("\0\x10", 2) + cookie_bytes();
  EXPECT_EQ(x11::authority_entry(kCookie), expected);
}

TEST(X11SetupTest, LocalDisplayNumbers) {
  struct Case {
    const char* display;
    std::optional<int> number;
  };
  // A local name is an optional "unix", a colon and digits; a screen suffix is dropped but needs
  // digits of its own, so ":1.0" gives 1 and ":1." gives nothing.
  const Case cases[] = {
      {":0", 0},
      {":99", 99},
      {":1.0", 1},
      {"unix:7", 7},
      {"unix:7.2", 7},
      {"", std::nullopt},
      {":", std::nullopt},
      {"host:0", std::nullopt},
      {"localhost:10.0", std::nullopt},
      {":x", std::nullopt},
      {":1.", std::nullopt},
      {":-1", std::nullopt},
      {"wayland-0", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(x11::local_display_number(c.display), c.number) << c.display;
  }
}

}  // namespace
}  // namespace central::test
