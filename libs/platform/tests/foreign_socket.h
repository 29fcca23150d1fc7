// Test support: TCP sockets of another account, made by a test that runs as root. The kernel
// records as a socket's owner the file-system uid of the thread that creates it, so the calling
// thread takes that uid for the one call and back. Header only; call from one thread at a time.
#pragma once

#include <platform/tcp_probe.h>
#include <platform/unique_fd.h>

#include <sys/fsuid.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string_view>

namespace platform::test_support {

// The account the tests use as someone else: "nobody".
inline constexpr uid_t kNobody = 65534;

// A TCP socket of `family` owned by `uid`; invalid for another account unless the process runs
// as root.
inline UniqueFd socket_owned_by(uid_t uid, int family) {
  if (uid == ::geteuid()) return UniqueFd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (::geteuid() != 0) return UniqueFd();
  const int previous = ::setfsuid(uid);
  UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ::setfsuid(static_cast<uid_t>(previous));
  return fd;
}

// A socket owned by `uid` listening on the numeric `address`; invalid when it cannot be made.
inline UniqueFd listener_owned_by(uid_t uid, std::string_view address) {
  auto where = platform::net::parse_socket_address(address);
  if (!where) return UniqueFd();
  UniqueFd fd = socket_owned_by(uid, where->storage.ss_family);
  const int on = 1;
  if (!fd.valid() || ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&where->storage), where->length) != 0 ||
      ::listen(fd.get(), 16) != 0) {
    return UniqueFd();
  }
  return fd;
}

}  // namespace platform::test_support
