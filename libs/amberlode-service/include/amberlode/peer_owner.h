// Which accounts the service serves: a peer on this machine must run under the service's own uid,
// known from the owner of the peer's socket in the kernel's TCP tables. A peer on another machine
// cannot be told apart: a listener off the loopback interface is warned about once.
// Safe from any thread; each call asks the kernel (blocking, never on a disk).
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace amberlode {

enum class PeerCheck {
  Admit,        // served
  Refuse,       // closed before any frame is read
  NoResources,  // the owner could not be looked up for want of descriptors or memory: ask again
};

// Whether `socket`, just accepted, may be served: Admit when its peer's socket is held by this
// process's effective uid, or the peer is not on this machine and not on loopback. Refuse after
// WARN "Connection refused: peer belongs to uid {n}"; a loopback peer whose socket no process
// holds any more is refused with a DEBUG line. NoResources gives the system's error in `ec`.
PeerCheck check_peer(boost::asio::ip::tcp::socket& socket, boost::system::error_code& ec);

// WARN once that remote peers are not authenticated when `bound`, a listener's address, is not
// a loopback address.
void warn_if_not_loopback(const boost::asio::ip::tcp::endpoint& bound);

}  // namespace amberlode
