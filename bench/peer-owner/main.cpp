// Owner look-up benchmark: what the database service's accept-time check of a peer's account
// costs per connection. Times the kernel's own look-up of one socket (what the service uses) and
// a read of the socket tables (its fallback) for one live loopback connection, beside the cost
// of opening and accepting that connection, with few and with many other connections open.
// Prints the median of each, in microseconds, and their ratios.
#include <platform/tcp_owner.h>
#include <platform/unique_fd.h>

#include <bench_stats.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using platform::UniqueFd;
namespace net = platform::net;

struct Pair {
  UniqueFd client, accepted;
};

UniqueFd listen_loopback(sockaddr_in& bound) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(fd.get(), 4096) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
    std::perror("listen");
    std::exit(1);
  }
  return fd;
}

Pair connect_pair(const UniqueFd& listener, const sockaddr_in& to) {
  Pair p;
  p.client.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (::connect(p.client.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  p.accepted.reset(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  return p;
}

net::SocketAddress end_of(int fd, bool peer) {
  net::SocketAddress a;
  a.length = sizeof a.storage;
  auto* where = reinterpret_cast<sockaddr*>(&a.storage);
  peer ? ::getpeername(fd, where, &a.length) : ::getsockname(fd, where, &a.length);
  return a;
}

template <typename F>
double median_us(int runs, F&& f) {
  std::vector<double> times;
  times.reserve(static_cast<std::size_t>(runs));
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    f();
    times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  return bench::median(std::move(times));
}

void measure(const UniqueFd& listener, const sockaddr_in& to, std::size_t others) {
  Pair probe = connect_pair(listener, to);
  const net::SocketAddress peer = end_of(probe.accepted.get(), true);
  const net::SocketAddress ours = end_of(probe.accepted.get(), false);
  if (!net::connection_owner(peer, ours).ok()) {
    std::fprintf(stderr, "the look-up failed\n");
    std::exit(1);
  }
  const double connect = median_us(500, [&] { Pair p = connect_pair(listener, to); });
  const double lookup = median_us(2000, [&] { (void)net::connection_owner(peer, ours); });
  const double tables =
      median_us(40, [&] { (void)net::detail::connection_owner_from_tables(peer, ours); });
  std::printf(
      "%6zu other connections: connect+accept %8.1f us | kernel look-up %7.1f us "
      "(%.2fx the connection) | table read %9.1f us (%.1fx the look-up)\n",
      others, connect, lookup, lookup / connect, tables, tables / lookup);
}

}  // namespace

int main() {
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);

  sockaddr_in to{};
  UniqueFd listener = listen_loopback(to);
  std::vector<Pair> open;
  for (std::size_t target : {std::size_t{0}, std::size_t{1000}}) {
    while (open.size() < target) open.push_back(connect_pair(listener, to));
    measure(listener, to, open.size() * 2);
  }
  return 0;
}
