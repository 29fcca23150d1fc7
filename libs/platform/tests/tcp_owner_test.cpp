// The owners the kernel's socket tables give: of a connection's peer socket (both families,
// v4-mapped, another account's), and of the listeners a connection to an address could reach.
#include <platform/tcp_owner.h>

#include <foreign_socket.h>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>

namespace platform::net {
namespace {

using test_support::kNobody;
using test_support::listener_owned_by;
using test_support::socket_owned_by;

SocketAddress local_of(int fd) {
  SocketAddress a;
  a.length = sizeof a.storage;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a.storage), &a.length);
  return a;
}

std::string text_of(const SocketAddress& a) {
  char host[INET6_ADDRSTRLEN] = {};
  if (a.storage.ss_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&a.storage)->sin_addr, host,
                sizeof host);
    return std::string(host) + ":" + std::to_string(port_of(a));
  }
  ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&a.storage)->sin6_addr, host,
              sizeof host);
  return "[" + std::string(host) + "]:" + std::to_string(port_of(a));
}

// One accepted loopback connection: the client's socket and the server's end of it.
struct Connection {
  UniqueFd listener, client, accepted;
};

// `listen_at` with port 0; the client socket is made of `client_family` by `client_uid` and
// connects to `connect_to` (the listener's port is filled in).
Connection connect_pair(const char* listen_at, uid_t client_uid, int client_family,
                        const char* connect_to) {
  Connection c;
  c.listener = listener_owned_by(::geteuid(), listen_at);
  if (!c.listener.valid()) return c;
  const std::string target =
      std::string(connect_to) + std::to_string(port_of(local_of(c.listener.get())));
  auto where = parse_socket_address(target);
  c.client = socket_owned_by(client_uid, client_family);
  if (!where || !c.client.valid() ||
      ::connect(c.client.get(), reinterpret_cast<const sockaddr*>(&where->storage),
                where->length) != 0) {
    c.client.reset();
    return c;
  }
  c.accepted.reset(::accept4(c.listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  return c;
}

SocketAddress peer_of(int fd) {
  SocketAddress a;
  a.length = sizeof a.storage;
  ::getpeername(fd, reinterpret_cast<sockaddr*>(&a.storage), &a.length);
  return a;
}

TEST(TcpOwner, TheOwnerOfAConnectionsPeerSocket) {
  if (::geteuid() != 0) GTEST_SKIP() << "making another account's socket needs root";
  struct Case {
    const char* name;
    const char* listen_at;
    int client_family;
    const char* connect_to;
  } cases[] = {
      {"IPv4", "127.0.0.1:0", AF_INET, "127.0.0.1:"},
      {"IPv6", "[::1]:0", AF_INET6, "[::1]:"},
      // The server sees ::ffff:127.0.0.1; the client's row is in the IPv4 table.
      {"IPv4 client, dual-stack server", "[::]:0", AF_INET, "127.0.0.1:"},
      // The client's row is in the IPv6 table with a v4-mapped address; the server's is IPv4.
      {"v4-mapped client, IPv4 server", "127.0.0.1:0", AF_INET6, "[::ffff:127.0.0.1]:"},
  };
  for (const Case& c : cases) {
    for (uid_t uid : {::geteuid(), kNobody}) {
      SCOPED_TRACE(testing::Message() << c.name << ", client uid " << uid);
      Connection conn = connect_pair(c.listen_at, uid, c.client_family, c.connect_to);
      ASSERT_TRUE(conn.accepted.valid());
      // As the server asks: the peer's end is the local end of the socket sought.
      const SocketAddress peer = peer_of(conn.accepted.get());
      const SocketAddress ours = local_of(conn.accepted.get());
      EXPECT_EQ(connection_owner(peer, ours).value(), uid)
          << text_of(peer) << " -> " << text_of(ours);
      EXPECT_EQ(detail::connection_owner_from_tables(peer, ours).value(), uid);
      // The server's own end is found the other way round, and is ours.
      EXPECT_EQ(connection_owner(ours, peer).value(), ::geteuid());
      // The same peer port towards another address is no such socket.
      SocketAddress elsewhere = ours;
      reinterpret_cast<sockaddr_in*>(&elsewhere.storage)->sin_port = htons(port_of(ours) ^ 1);
      EXPECT_EQ(connection_owner(peer, elsewhere).value(), std::nullopt);
      EXPECT_EQ(detail::connection_owner_from_tables(peer, elsewhere).value(), std::nullopt);
    }
  }
}

TEST(TcpOwner, AClosedPeerSocketHasNoOwner) {
  Connection conn = connect_pair("127.0.0.1:0", ::geteuid(), AF_INET, "127.0.0.1:");
  ASSERT_TRUE(conn.accepted.valid());
  const SocketAddress peer = peer_of(conn.accepted.get());
  const SocketAddress ours = local_of(conn.accepted.get());
  ASSERT_EQ(connection_owner(peer, ours).value(), ::geteuid());
  conn.client.reset();  // closing: FIN_WAIT, then TIME_WAIT, held by no process
  EXPECT_EQ(connection_owner(peer, ours).value(), std::nullopt);
  EXPECT_EQ(detail::connection_owner_from_tables(peer, ours).value(), std::nullopt);
}

TEST(TcpOwner, OutOfDescriptorsTheLookUpFailsAndSaysWhy) {
  Connection conn = connect_pair("127.0.0.1:0", ::geteuid(), AF_INET, "127.0.0.1:");
  ASSERT_TRUE(conn.accepted.valid());
  const SocketAddress peer = peer_of(conn.accepted.get());
  const SocketAddress ours = local_of(conn.accepted.get());
  // In a child whose every descriptor is taken, neither the look-up nor the tables can be had.
  pid_t pid = ::fork();
  if (pid == 0) {
    while (::dup(0) >= 0) {
    }
    auto owner = connection_owner(peer, ours);
    ::_exit(!owner.ok() && owner.error() == EMFILE ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(TcpOwner, TheListenersAConnectionCouldReach) {
  if (::geteuid() != 0) GTEST_SKIP() << "making another account's socket needs root";
  UniqueFd own = listener_owned_by(::geteuid(), "127.0.0.1:0");
  ASSERT_TRUE(own.valid());
  const std::string own_at = text_of(local_of(own.get()));
  UniqueFd other = listener_owned_by(kNobody, "[::1]:0");
  ASSERT_TRUE(other.valid());
  const std::string other_at = text_of(local_of(other.get()));
  UniqueFd wildcard = listener_owned_by(kNobody, "0.0.0.0:0");
  ASSERT_TRUE(wildcard.valid());
  const std::string wildcard_port = std::to_string(port_of(local_of(wildcard.get())));

  struct Case {
    std::string address;
    std::vector<uid_t> owners;
  } cases[] = {
      {own_at, {::geteuid()}},
      {other_at, {kNobody}},
      {"127.0.0.1:" + wildcard_port, {kNobody}},  // bound to every address
      {"127.0.0.2:" + wildcard_port, {kNobody}},
  };
  auto inode_of = [](const UniqueFd& fd) {
    struct stat st {};
    ::fstat(fd.get(), &st);
    return static_cast<std::uint64_t>(st.st_ino);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    auto where = parse_socket_address(c.address);
    ASSERT_TRUE(where);
    EXPECT_EQ(listener_owners(*where), c.owners);
    EXPECT_EQ(detail::listener_owners_from_tables(*where), c.owners);
  }
  // The inode names the very socket, as the holder's descriptor shows it.
  const Listener wanted[] = {{::geteuid(), inode_of(own)}};
  EXPECT_EQ(listeners(*parse_socket_address(own_at)),
            std::vector<Listener>(std::begin(wanted), std::end(wanted)));
  EXPECT_EQ(detail::listeners_from_tables(*parse_socket_address(own_at)),
            std::vector<Listener>(std::begin(wanted), std::end(wanted)));
  // Nothing listens once the socket is closed.
  auto where = parse_socket_address(own_at);
  own.reset();
  EXPECT_TRUE(listener_owners(*where).empty());
  EXPECT_TRUE(detail::listener_owners_from_tables(*where).empty());
}

TEST(TcpOwner, LoopbackAddresses) {
  struct Case {
    const char* address;
    bool loopback;
  } cases[] = {
      {"127.0.0.1:1", true},
      {"127.255.0.9:1", true},
      {"[::1]:1", true},
      {"[::ffff:127.0.0.1]:1", true},
      {"10.0.0.1:1", false},
      {"0.0.0.0:1", false},
      {"[::]:1", false},
      {"[::2]:1", false},
      {"[::ffff:10.0.0.1]:1", false},
  };
  for (const Case& c : cases) {
    auto where = parse_socket_address(c.address);
    ASSERT_TRUE(where) << c.address;
    EXPECT_EQ(is_loopback(*where), c.loopback) << c.address;
    EXPECT_EQ(port_of(*where), 1) << c.address;
  }
}

TEST(TcpOwner, EveryRowIsVisitedUntilTheVisitorStops) {
  UniqueFd own = listener_owned_by(::geteuid(), "127.0.0.1:0");
  ASSERT_TRUE(own.valid());
  const std::uint16_t port = port_of(local_of(own.get()));
  bool seen = false;
  int visited = 0;
  EXPECT_TRUE(for_each_tcp_socket([&](const TcpSocketRow& row) {
    ++visited;
    if (port_of(row.local) == port && row.state == kTcpListen) {
      seen = row.uid == ::geteuid() && row.inode != 0 && is_loopback(row.local);
    }
    return true;
  }));
  EXPECT_TRUE(seen);
  int stopped_after = 0;
  for_each_tcp_socket([&](const TcpSocketRow&) { return ++stopped_after < 1; });
  EXPECT_EQ(stopped_after, 1);
  EXPECT_GE(visited, 1);
}

}  // namespace
}  // namespace platform::net
