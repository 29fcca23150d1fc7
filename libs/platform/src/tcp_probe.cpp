/*
 * Parses ports and numeric socket addresses, and tests whether a TCP connection can be made within
 * a time limit. can_connect takes its target from parse_socket_address, which accepts
 * "a.b.c.d:port" and "[v6]:port" but no host names, so no name look-up can delay it. The port in
 * an address is read more strictly than by parse_port, which also allows a leading plus and any
 * number of leading zeros.
 */
#include <platform/tcp_probe.h>
#include <platform/unique_fd.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>

namespace platform::net {

namespace {

std::optional<std::uint16_t> parse_digits_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character that is not a digit, so comparing `end` refuses "80x";
  // a sign or blank in front fails at once.
  if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Checked at each digit, so `value` never passes 655359 and cannot overflow however long the
    // text is.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

std::optional<SocketAddress> parse_socket_address(std::string_view text) {
  SocketAddress out;
  if (!text.empty() && text.front() == '[') {
    std::size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::nullopt;
    }
    // For "[::1]:80" `close` is 4: the host is the three characters from 1, the port starts at 6.
    std::string host(text.substr(1, close - 1));
    auto port = parse_digits_port(text.substr(close + 2));
    if (!port) return std::nullopt;
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(*port);
    if (::inet_pton(AF_INET6, host.c_str(), &a.sin6_addr) != 1) return std::nullopt;
    std::memcpy(&out.storage, &a, sizeof a);
    out.length = sizeof a;
    return out;
  }
  // An IPv6 address without brackets, such as "::1:80", splits into "::1" and 80 and is then
  // refused by the IPv4 parse.
  std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string host(text.substr(0, colon));
  auto port = parse_digits_port(text.substr(colon + 1));
  if (!port) return std::nullopt;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(*port);
  // inet_pton takes exactly four decimal parts, unlike inet_aton's shorthand forms.
  if (::inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) return std::nullopt;
  std::memcpy(&out.storage, &a, sizeof a);
  out.length = sizeof a;
  return out;
}

bool can_connect(std::string_view address, std::chrono::milliseconds timeout) {
  auto target = parse_socket_address(address);
  if (!target) return false;
  UniqueFd fd(::socket(target->storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return false;
  bool connected = false;
  int rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&target->storage), target->length);
  if (rc == 0) {
    connected = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd.get(), POLLOUT, 0};
    // Fixed once, so that a poll restarted after a signal waits only for the time left.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      // Clamped at 0 because poll takes a negative timeout as "wait for ever".
      int n = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
      if (n < 0 && errno == EINTR) continue;
      if (n == 1) {
        // A refused connection also wakes poll; SO_ERROR tells it from a successful one.
        int so_error = 0;
        socklen_t len = sizeof so_error;
        connected =
            ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &so_error, &len) == 0 && so_error == 0;
      }
      break;
    }
  }
  return connected;
}

}  // namespace platform::net
