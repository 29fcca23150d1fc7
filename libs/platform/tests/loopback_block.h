// Test support: a main port for a database service or a hub whose whole block of ports (the main
// port, the companion ports after it and the installed hub's market) nothing listens on. Picked
// below the kernel's range for outgoing connections (32768 and up by default), so that no client
// socket of a test running beside this one lands on the block between its choice and its use;
// only another listener can, and those are looked for here. Header only.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>

namespace platform::test_support {

// The main port and the eight ports after it.
inline constexpr unsigned kBlockPorts = 9;

inline unsigned free_loopback_block_port() {
  constexpr unsigned kFirst = 20000, kLast = 32760;
  std::random_device seed;
  std::mt19937 pick(seed());
  std::uniform_int_distribution<unsigned> base(kFirst / 8, (kLast - kBlockPorts) / 8);
  auto free = [](unsigned port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const int on = 1;
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    in.sin_port = htons(static_cast<uint16_t>(port));
    const bool bound = ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
                       ::bind(fd, reinterpret_cast<const sockaddr*>(&in), sizeof in) == 0;
    ::close(fd);
    return bound;
  };
  for (;;) {
    const unsigned main = base(pick) * 8;
    bool all_free = true;
    for (unsigned port = main; all_free && port < main + kBlockPorts; ++port) {
      all_free = free(port);
    }
    if (all_free) return main;
  }
}

}  // namespace platform::test_support
