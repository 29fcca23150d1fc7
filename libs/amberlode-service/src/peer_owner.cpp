/*
 * Decides whether to keep a connection by the account that owns the peer's socket. A peer with a
 * known uid must match the server's own, and one without is admitted only from a non-loopback
 * address. warn_if_not_loopback() logs what that admission means for the bound address.
 */
#include <amberlode/peer_owner.h>
#include <amberlode/server.h>

#include <platform/log.h>
#include <platform/tcp_owner.h>

#include <unistd.h>

#include <cerrno>

namespace amberlode {

namespace {

namespace log = platform::log;
namespace net = platform::net;
using boost::asio::ip::tcp;

bool is_exhaustion(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

net::SocketAddress address_of(const tcp::endpoint& ep) {
  return net::make_socket_address(ep.data(), static_cast<socklen_t>(ep.size()));
}

}  // namespace

PeerCheck check_peer(tcp::socket& socket, boost::system::error_code& ec) {
  auto owner = net::peer_owner(socket.native_handle());
  if (!owner) {
    // Set only when the lookup itself fails; refusals further down leave ec untouched.
    ec.assign(owner.error(), boost::system::system_category());
    if (owner.error() == ENOTCONN) return PeerCheck::Refuse;  // gone already
    // Kept apart from Refuse because the shortage says nothing about the peer.
    if (is_exhaustion(owner.error())) return PeerCheck::NoResources;
    log::warn(kServerTarget, "Connection refused: the peer's account cannot be known: {}",
              ec.message());
    return PeerCheck::Refuse;
  }
  if (!owner->uid) {
    if (!net::is_loopback(owner->peer)) return PeerCheck::Admit;  // another machine
    log::debug(kServerTarget, "Connection refused: the peer's socket is gone");
    return PeerCheck::Refuse;
  }
  // Compares with the effective uid, the account the server acts as, which can differ from the one
  // that started it.
  if (*owner->uid == ::geteuid()) return PeerCheck::Admit;
  log::warn(kServerTarget, "Connection refused: peer belongs to uid {}", *owner->uid);
  return PeerCheck::Refuse;
}

void warn_if_not_loopback(const tcp::endpoint& bound) {
  if (net::is_loopback(address_of(bound))) return;
  log::warn(kServerTarget,
            "Listening on {}, which is not a loopback address: peers on other machines are not "
            "authenticated and may name any operator",
            bound.address().to_string());
}

}  // namespace amberlode
