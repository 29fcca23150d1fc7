// Probing a TCP address: connect with a time-out and close at once, sending nothing. Used to
// tell whether a local service already answers. Addresses are numeric only ("127.0.0.1:50051",
// "[::1]:50051"); host names are never resolved. Safe from any thread.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace platform::net {

struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
};

// A port as settings and URLs write it: decimal digits after at most one "+", 0 to 65535.
// Service names are not looked up, and an empty text is no port (rather than port 0).
std::optional<std::uint16_t> parse_port(std::string_view text);

// Parses "a.b.c.d:port" or "[v6]:port" (digits only in the port); nothing for any other text.
std::optional<SocketAddress> parse_socket_address(std::string_view text);

// True when a TCP connection to `address` is accepted within `timeout`. The connection is
// closed at once. A text that is not a numeric socket address gives false.
bool can_connect(std::string_view address, std::chrono::milliseconds timeout);

}  // namespace platform::net
