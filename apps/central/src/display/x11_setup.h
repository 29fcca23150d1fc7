// The first bytes of an X11 connection, as the display keeper sees them between a service and
// its own nested X server: the client's connection setup, whose authorization the keeper
// replaces with its server's cookie (the service never learns it), and the entry of an
// authority file that gives that cookie to the server. Pure functions; safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace central::display::x11_setup {

inline constexpr std::string_view kCookieName = "MIT-MAGIC-COOKIE-1";
using Cookie = std::array<std::uint8_t, 16>;

// The client's setup, with its authorization (whatever it sent, none included) replaced by
// `cookie`, in the client's byte order. `consumed` is how many bytes of the input the setup took;
// what follows is the client's first requests, passed on as they are.
struct Rewritten {
  std::string setup;
  std::size_t consumed = 0;
};

enum class Status { NeedMore, Done, Invalid };

struct Outcome {
  Status status = Status::NeedMore;
  Rewritten rewritten;  // set when Done
};

// Reads the setup at the start of `received`: NeedMore until the whole setup has arrived,
// Invalid when the first byte names no byte order ('B' or 'l') or the setup announces more than
// kMaxAuthBytes of authorization.
Outcome rewrite(std::string_view received, const Cookie& cookie);

// Far more than any authorization protocol sends; a larger claim is no X client.
inline constexpr std::size_t kMaxAuthBytes = 4096;

// One entry of an authority file (the Xauthority format: every length big-endian) for any
// address and display number, naming `cookie`: what `Xephyr -auth` reads.
std::string authority_entry(const Cookie& cookie);

// The display number of a DISPLAY value for a local server: ":N", ":N.S" and "unix:N" give N;
// a host name, TCP or anything else gives none.
std::optional<int> local_display_number(std::string_view display);

}  // namespace central::display::x11_setup
