// Probing a TCP address: connect with a time-out and close at once, sending nothing. Used to
// tell whether a local service already answers. Addresses are numeric only ("127.0.0.1:50051",
// "[::1]:50051"); host names are never resolved. Safe from any thread.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <optional>
#include <string_view>

namespace platform::net {

struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
};

// Parses "a.b.c.d:port" or "[v6]:port"; nothing for any other text.
std::optional<SocketAddress> parse_socket_address(std::string_view text);

// True when a TCP connection to `address` is accepted within `timeout`. The connection is
// closed at once. A text that is not a numeric socket address gives false.
bool can_connect(std::string_view address, std::chrono::milliseconds timeout);

}  // namespace platform::net
