// Who owns a TCP socket on this machine: the kernel's socket tables (/proc/net/tcp and
// /proc/net/tcp6, this network namespace) give each socket's local and remote ends, state and
// owner uid. The database service asks who is behind a peer; the hub asks who listens at an
// address. Reads the tables at every call (blocking, but never on a disk); safe from any thread.
#pragma once

#include <platform/result.h>
#include <platform/tcp_probe.h>

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace platform::net {

// The state a listening socket's row shows (the kernel's TCP_LISTEN).
inline constexpr std::uint8_t kTcpListen = 0x0A;

struct TcpSocketRow {
  SocketAddress local;  // AF_INET from /proc/net/tcp, AF_INET6 from /proc/net/tcp6
  SocketAddress remote;
  std::uint8_t state = 0;
  uid_t uid = 0;
  // 0: no process holds the socket any more (closed and draining, or in TIME_WAIT, where the
  // kernel also writes uid 0).
  std::uint64_t inode = 0;
};

// Calls `visit` with every row of both tables, IPv4 first, until it returns false. False when
// neither table could be read.
bool for_each_tcp_socket(const std::function<bool(const TcpSocketRow&)>& visit);

// The owner of the socket whose local end is `local` and whose remote end is `remote`: seen from
// our side of a connection, the peer's socket. An IPv4 address is also sought in its IPv6
// v4-mapped form and the reverse, since either side may be an IPv6 socket speaking IPv4.
// Asks the kernel for that one socket (sock_diag), and reads the tables only where that
// interface does not answer: a table read walks the whole connection hash, milliseconds each.
// Nothing when no process holds such a socket (the peer has closed it, or lives on another
// machine). The error is the errno of the last failed attempt when neither the look-up nor the
// tables could be reached (EMFILE when the process is out of descriptors).
Result<std::optional<uid_t>, int> connection_owner(const SocketAddress& local,
                                                   const SocketAddress& remote);

// The other end of the connected TCP socket `fd`, and the owner of the socket there
// (connection_owner seen from the peer's side: its local end is our remote one). Error: an errno
// of getpeername/getsockname (the peer already gone) or of the look-up.
struct PeerOwner {
  SocketAddress peer;
  std::optional<uid_t> uid;  // none: no process of this machine holds the peer's socket
};
Result<PeerOwner, int> peer_owner(int fd);

// A listening socket: its owner and its inode, which names it among a process's descriptors
// (/proc/<pid>/fd links read "socket:[inode]").
struct Listener {
  uid_t uid = 0;
  std::uint64_t inode = 0;
  bool operator==(const Listener&) const = default;
};

// The socket listening where a connection to `address` would land, as the kernel picks it
// (bound to that address and port, or to the wildcard address on that port). Where the kernel's
// look-up cannot answer, the tables give every listener bound to the address or the wildcard
// (either family) on that port. Empty when nothing listens there.
std::vector<Listener> listeners(const SocketAddress& address);

// The owners of listeners(address), in the same order.
std::vector<uid_t> listener_owners(const SocketAddress& address);

namespace detail {
// The answers read from the tables alone (the fallback).
Result<std::optional<uid_t>, int> connection_owner_from_tables(const SocketAddress& local,
                                                               const SocketAddress& remote);
std::vector<Listener> listeners_from_tables(const SocketAddress& address);
std::vector<uid_t> listener_owners_from_tables(const SocketAddress& address);
}  // namespace detail

// 127.0.0.0/8, ::1, or a v4-mapped 127.0.0.0/8.
bool is_loopback(const SocketAddress& address);

// The port of an AF_INET or AF_INET6 address (host order); 0 for any other.
std::uint16_t port_of(const SocketAddress& address);

// The address of a sockaddr of `length` bytes (AF_INET or AF_INET6; another family copies as is).
SocketAddress make_socket_address(const sockaddr* address, socklen_t length);

}  // namespace platform::net
