/*
 * Finds the user id that owns a TCP connection or listens at an address on this machine. A query
 * first asks the kernel for the one socket over sock_diag, and scans /proc/net/tcp and
 * /proc/net/tcp6 when that gives no answer; for_each_tcp_socket goes straight to the tables. Both
 * ways turn addresses into End values, so IPv4 and IPv6 sockets compare byte by byte. In a
 * look-up, "local" is the near end of the socket sought, which is why peer_owner passes the peer's
 * address first.
 */
#include <platform/tcp_owner.h>
#include <platform/unique_fd.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

namespace platform::net {

namespace {

// The order matters: visit_rows takes the second entry for the one with IPv6 addresses.
constexpr const char* kTables[] = {"/proc/net/tcp", "/proc/net/tcp6"};

// An end of a socket with IPv4 written v4-mapped, so both tables compare alike.
struct End {
  // Bytes in network order, while `port` is in host order.
  std::array<unsigned char, 16> address{};
  std::uint16_t port = 0;
  bool operator==(const End&) const = default;
};

struct Row {
  End local, remote;
  std::uint8_t state = 0;
  uid_t uid = 0;
  std::uint64_t inode = 0;
};

// The first 12 bytes of ::ffff:a.b.c.d; the four IPv4 bytes follow at offset 12.
constexpr std::array<unsigned char, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// A family other than IPv4 or IPv6 gives the zero address and port 0, which is_wildcard would take
// for a wildcard.
End end_of(const SocketAddress& a) {
  End e;
  if (a.storage.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&a.storage);
    std::memcpy(e.address.data(), kMappedPrefix.data(), kMappedPrefix.size());
    std::memcpy(e.address.data() + 12, &in->sin_addr, 4);
    e.port = ntohs(in->sin_port);
  } else if (a.storage.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&a.storage);
    std::memcpy(e.address.data(), &in6->sin6_addr, 16);
    e.port = ntohs(in6->sin6_port);
  }
  return e;
}

bool is_wildcard(const End& e) {
  static constexpr std::array<unsigned char, 16> kZero{};
  std::array<unsigned char, 16> mapped_zero{};
  std::memcpy(mapped_zero.data(), kMappedPrefix.data(), kMappedPrefix.size());
  return e.address == kZero || e.address == mapped_zero;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Eight digits fill the 32 bits exactly, so the shift cannot lose any. `out` is left alone on
// failure.
bool parse_hex(std::string_view text, std::uint32_t& out) {
  if (text.empty() || text.size() > 8) return false;
  std::uint32_t value = 0;
  for (char c : text) {
    int d = hex_digit(c);
    if (d < 0) return false;
    value = value << 4 | static_cast<std::uint32_t>(d);
  }
  out = value;
  return true;
}

// "0100007F:C383" (4 hex words in tcp6). The kernel prints each 32-bit word of the address as
// it lies in memory, read as a native integer: copying the parsed word back gives the bytes.
bool parse_end(std::string_view text, bool v6, End& out) {
  const std::size_t words = v6 ? 4 : 1;
  // The exact length, 13 characters for IPv4 and 37 for IPv6, is checked first, so the index of
  // the colon and the substrings below stay within the text.
  if (text.size() != words * 8 + 5 || text[words * 8] != ':') return false;
  std::array<unsigned char, 16> bytes{};
  for (std::size_t i = 0; i < words; ++i) {
    std::uint32_t word = 0;
    if (!parse_hex(text.substr(i * 8, 8), word)) return false;
    // On a little-endian machine "0100007F" parses to 0x0100007F, which lies in memory as 7F 00 00
    // 01, that is 127.0.0.1.
    std::memcpy(bytes.data() + i * 4, &word, 4);
  }
  std::uint32_t port = 0;
  // Unlike the address, the port is printed as a plain number: C383 is 50051 with no byte swap.
  // The length check leaves it four digits, so it fits 16 bits.
  if (!parse_hex(text.substr(words * 8 + 1), port)) return false;
  if (v6) {
    out.address = bytes;
  } else {
    std::memcpy(out.address.data(), kMappedPrefix.data(), kMappedPrefix.size());
    std::memcpy(out.address.data() + 12, bytes.data(), 4);
  }
  out.port = static_cast<std::uint16_t>(port);
  return true;
}

// The next run of non-blank characters from `pos`.
std::string_view next_field(std::string_view line, std::size_t& pos) {
  while (pos < line.size() && line[pos] == ' ') ++pos;
  std::size_t start = pos;
  while (pos < line.size() && line[pos] != ' ') ++pos;
  // At the end of the line this is an empty view, which the parsers refuse; a line cut short
  // therefore fails in parse_row instead of giving zeros.
  return line.substr(start, pos - start);
}

bool parse_decimal(std::string_view text, std::uint64_t& out) {
  // Nineteen digits reach at most 9,999,999,999,999,999,999, below 2^64, so the loop cannot
  // overflow.
  if (text.empty() || text.size() > 19) return false;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  out = value;
  return true;
}

// "sl: local remote st tx:rx tr:when retrnsmt uid timeout inode ...".
bool parse_row(std::string_view line, bool v6, Row& row) {
  std::size_t pos = 0;
  if (!next_field(line, pos).ends_with(':')) return false;
  if (!parse_end(next_field(line, pos), v6, row.local)) return false;
  if (!parse_end(next_field(line, pos), v6, row.remote)) return false;
  std::uint32_t state = 0;
  if (!parse_hex(next_field(line, pos), state)) return false;
  row.state = static_cast<std::uint8_t>(state);
  // Passes over the queue sizes, the timer and the retransmit count to reach the uid.
  for (int skip = 0; skip < 3; ++skip) next_field(line, pos);
  std::uint64_t uid = 0;
  if (!parse_decimal(next_field(line, pos), uid)) return false;
  row.uid = static_cast<uid_t>(uid);
  // The timeout column, between uid and inode.
  next_field(line, pos);
  return parse_decimal(next_field(line, pos), row.inode);
}

// Reads until end of file in growing steps, since files in /proc do not tell their size
// beforehand. After a failure `out` may hold part of the table, so the result must be checked
// before using it.
bool read_table(const char* path, std::string& out) {
  out.clear();
  UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return false;
  constexpr std::size_t kStep = 64 * 1024;
  for (;;) {
    std::size_t used = out.size();
    out.resize(used + kStep);
    ssize_t n = ::read(fd.get(), out.data() + used, kStep);
    if (n < 0 && errno == EINTR) {
      // Takes back the step just added; otherwise the next read would start after 64 KiB of zero
      // bytes.
      out.resize(used);
      continue;
    }
    if (n <= 0) {
      out.resize(used);
      return n == 0;
    }
    out.resize(used + static_cast<std::size_t>(n));
  }
}

// Calls `visit` for each row of both tables until it returns false; false when no table could
// be read, with errno as the last failure left it.
template <typename Visit>
bool visit_rows(Visit&& visit) {
  std::string text;
  bool any = false;
  int failure = 0;
  for (const char* table : kTables) {
    if (!read_table(table, text)) {
      failure = errno;
      continue;
    }
    any = true;
    // Compares pointers, not text: `table` is a copy of the array's own element.
    const bool v6 = table == kTables[1];
    std::string_view rest(text);
    // The first line names the columns.
    std::size_t nl = rest.find('\n');
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    // Reused from line to line. A line that fails to parse may leave it half written, but `visit`
    // sees it only after parse_row has filled every field.
    Row row;
    while (!rest.empty()) {
      nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
      // Lines that do not parse are skipped. A visitor that returns false ends the whole walk, so
      // the second table may never be opened.
      if (parse_row(line, v6, row) && !visit(row, v6)) return true;
    }
  }
  // Set last, because reading the other table may have changed errno since the failure was noted.
  errno = failure;
  return any;
}

// The table decides the family, not the address: an IPv4 peer of an IPv6 socket comes out as
// AF_INET6 with a ::ffff: address.
SocketAddress address_of(const End& e, bool v6) {
  SocketAddress out;
  if (!v6) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(e.port);
    std::memcpy(&a.sin_addr, e.address.data() + 12, 4);
    std::memcpy(&out.storage, &a, sizeof a);
    out.length = sizeof a;
  } else {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(e.port);
    std::memcpy(&a.sin6_addr, e.address.data(), 16);
    std::memcpy(&out.storage, &a, sizeof a);
    out.length = sizeof a;
  }
  return out;
}

// The kernel's own look-up of one socket by its ends (sock_diag): the hash look-up a packet
// from `remote` to `local` would get, a connection first, else the listener it would reach.
// Reading the tables instead walks every bucket of the connection hash (milliseconds on a large
// machine, however few sockets there are). Not `answered` when the interface cannot answer.
struct DiagAnswer {
  // False sends the caller to the tables. True with `found` false is a definite "no such socket";
  // the fields below mean something only when both are true.
  bool answered = false;
  bool found = false;
  std::uint8_t state = 0;
  uid_t uid = 0;
  std::uint64_t inode = 0;
};

DiagAnswer diag_lookup(const End& local, const End& remote) {
  UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!fd.valid()) return {};
  struct {
    nlmsghdr header;
    inet_diag_req_v2 body;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  // Without NLM_F_DUMP the kernel looks up the single socket named by the ends instead of listing
  // them all.
  request.header.nlmsg_flags = NLM_F_REQUEST;
  inet_diag_req_v2& r = request.body;
  r.sdiag_protocol = IPPROTO_TCP;
  r.idiag_states = ~0u;
  // The cookie would pin the request to one known socket; these values say that none is known.
  r.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  r.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  // The request carries ports in network order, while End keeps them in host order.
  r.id.idiag_sport = htons(local.port);
  r.id.idiag_dport = htons(remote.port);
  const bool v4 = std::memcmp(local.address.data(), kMappedPrefix.data(), 12) == 0 &&
                  std::memcmp(remote.address.data(), kMappedPrefix.data(), 12) == 0;
  // Both ends IPv4: the kernel finds an IPv6 socket speaking IPv4 by the same look-up.
  r.sdiag_family = v4 ? AF_INET : AF_INET6;
  if (v4) {
    std::memcpy(r.id.idiag_src, local.address.data() + 12, 4);
    std::memcpy(r.id.idiag_dst, remote.address.data() + 12, 4);
  } else {
    std::memcpy(r.id.idiag_src, local.address.data(), 16);
    std::memcpy(r.id.idiag_dst, remote.address.data(), 16);
  }
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) != static_cast<ssize_t>(sizeof request)) {
    return {};
  }
  // Aligned so that the bytes received can be read in place as a netlink header.
  alignas(nlmsghdr) char answer[1024];
  ssize_t n;
  do {
    n = ::recv(fd.get(), answer, sizeof answer, 0);
  } while (n < 0 && errno == EINTR);
  if (n < static_cast<ssize_t>(sizeof(nlmsghdr))) return {};
  const auto* header = reinterpret_cast<const nlmsghdr*>(answer);
  // Confirms that the message length in the header fits within the bytes received; the length
  // checks below rely on it.
  if (!NLMSG_OK(header, static_cast<unsigned>(n))) return {};
  if (header->nlmsg_type == NLMSG_ERROR) {
    const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
    // ENOENT is the kernel's answer that no socket matches. Other errors, such as a refused
    // request, say nothing about the socket and count as no answer.
    if (header->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr)) && error->error == -ENOENT) {
      return {.answered = true};
    }
    return {};
  }
  if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
      header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
    return {};
  }
  const auto* msg = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
  return {.answered = true,
          .found = true,
          .state = msg->idiag_state,
          .uid = msg->idiag_uid,
          .inode = msg->idiag_inode};
}

}  // namespace

// `visit` returns false to stop early. The result is false only when neither table could be read,
// and errno then tells why.
bool for_each_tcp_socket(const std::function<bool(const TcpSocketRow&)>& visit) {
  return visit_rows([&](const Row& row, bool v6) {
    TcpSocketRow out;
    out.local = address_of(row.local, v6);
    out.remote = address_of(row.remote, v6);
    out.state = row.state;
    out.uid = row.uid;
    out.inode = row.inode;
    return visit(out);
  });
}

// An empty optional is a success: no connection with a living owner matched. An error holds an
// errno and can come only from the table scan, as a failed kernel look-up falls through to it.
Result<std::optional<uid_t>, int> connection_owner(const SocketAddress& local,
                                                   const SocketAddress& remote) {
  if (DiagAnswer found = diag_lookup(end_of(local), end_of(remote)); found.answered) {
    // A socket no process holds has no owner left; a listener means no connection matched.
    if (!found.found || found.state == kTcpListen || found.inode == 0) {
      return std::optional<uid_t>();
    }
    return std::optional<uid_t>(found.uid);
  }
  return detail::connection_owner_from_tables(local, remote);
}

namespace detail {

Result<std::optional<uid_t>, int> connection_owner_from_tables(const SocketAddress& local,
                                                               const SocketAddress& remote) {
  const End want_local = end_of(local);
  const End want_remote = end_of(remote);
  std::optional<uid_t> owner;
  const bool read = visit_rows([&](const Row& row, bool) {
    // A socket no process holds has lost its owner (a draining one reads uid 0); nobody can
    // read an answer from it.
    if (row.inode == 0 || row.local != want_local || row.remote != want_remote) {
      return true;
    }
    owner = row.uid;
    return false;
  });
  // visit_rows sets errno as its last step, so it still holds the reason here. With one table
  // readable, the rows of that table decide.
  if (!read) return err(errno);
  return owner;
}

}  // namespace detail

std::vector<Listener> listeners(const SocketAddress& address) {
  const End want = end_of(address);
  // From a port no connection comes from, so the look-up can only end at a listener.
  End from = want;
  // The address stays that of `want`, so both ends are of one family in diag_lookup.
  from.port = 1;
  if (DiagAnswer found = diag_lookup(want, from); found.answered) {
    // The kernel names one listener at most, while the table scan can return several for the same
    // address.
    if (found.found && found.state == kTcpListen) return {{found.uid, found.inode}};
    return {};
  }
  return detail::listeners_from_tables(address);
}

namespace {

// Keeps order and duplicates: a user with two listeners appears twice.
std::vector<uid_t> owners_of(const std::vector<Listener>& found) {
  std::vector<uid_t> owners;
  owners.reserve(found.size());
  for (const Listener& l : found) owners.push_back(l.uid);
  return owners;
}

}  // namespace

std::vector<uid_t> listener_owners(const SocketAddress& address) {
  return owners_of(listeners(address));
}

// Takes listeners bound to the address itself or to a wildcard on the same port, and goes through
// every row because several can qualify. Unreadable tables give an empty list, the same as no
// listener.
std::vector<Listener> detail::listeners_from_tables(const SocketAddress& address) {
  const End want = end_of(address);
  std::vector<Listener> found;
  visit_rows([&](const Row& row, bool) {
    if (row.state == kTcpListen && row.local.port == want.port &&
        (row.local.address == want.address || is_wildcard(row.local))) {
      found.push_back({row.uid, row.inode});
    }
    return true;
  });
  return found;
}

std::vector<uid_t> detail::listener_owners_from_tables(const SocketAddress& address) {
  return owners_of(listeners_from_tables(address));
}

bool is_loopback(const SocketAddress& address) {
  const End e = end_of(address);
  if (std::memcmp(e.address.data(), kMappedPrefix.data(), kMappedPrefix.size()) == 0) {
    return e.address[12] == 127;
  }
  static constexpr std::array<unsigned char, 16> kV6Loopback = {0, 0, 0, 0, 0, 0, 0, 0,
                                                                0, 0, 0, 0, 0, 0, 0, 1};
  return address.storage.ss_family == AF_INET6 && e.address == kV6Loopback;
}

// Host byte order; 0 for families without a TCP port, such as AF_UNIX.
std::uint16_t port_of(const SocketAddress& address) {
  if (address.storage.ss_family != AF_INET && address.storage.ss_family != AF_INET6) return 0;
  return end_of(address).port;
}

SocketAddress make_socket_address(const sockaddr* address, socklen_t length) {
  SocketAddress out;
  // Cuts an overlong length so the copy cannot run past `storage`; the stored length is the cut
  // one.
  if (length > sizeof out.storage) length = sizeof out.storage;
  std::memcpy(&out.storage, address, length);
  out.length = length;
  return out;
}

Result<PeerOwner, int> peer_owner(int fd) {
  SocketAddress peer, ours;
  peer.length = sizeof peer.storage;
  ours.length = sizeof ours.storage;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer.storage), &peer.length) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&ours.storage), &ours.length) != 0) {
    return err(errno);
  }
  // The ends are swapped on purpose, to find the peer's socket and not `fd` itself. If a client at
  // port 50051 is connected to our port 8080, its own socket has 50051 as local and 8080 as remote
  // port.
  auto owner = connection_owner(peer, ours);
  if (!owner) return err(owner.error());
  return PeerOwner{peer, *owner};
}

}  // namespace platform::net
