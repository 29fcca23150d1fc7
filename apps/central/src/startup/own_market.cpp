/*
 * Reserves a loopback port for the hub's market and starts the market server on it. `reserve`
 * binds and listens first, so the port is held before a server exists, and returns the socket in a
 * Reservation. `launch` lends that socket to a child process and polls it with real HTTP requests
 * until one is answered, the child ends or time runs out. The Reservation keeps the descriptor
 * throughout, so a later `launch` can reuse it after a server has ended. Both report trouble as a
 * Failure with one text for the log and one for the page.
 */
#include "startup/own_market.h"

#include "startup/port_block.h"

#include <platform/log.h>
#include <platform/tcp_probe.h>

#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace central::own_market {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kRestartAdvice =
    "Quittez Velmora Central et relancez-le ; si cela se répète, réinstallez le paquet : sudo apt "
    "install --reinstall velmora-central";

// `why` goes into both texts, inside parentheses, so it must be a short French phrase without a
// final full stop. Only the log text names the URL; only the page text carries the advice.
Failure not_started(const std::string& url, const std::string& why) {
  return Failure{
      fmt::format("Le marché ne répond pas sur {} ({})", url, why),
      fmt::format("le marché de Velmora Central ne démarre pas ({}). {}", why, kRestartAdvice)};
}

// True once something sends an HTTP status line for a request on a fresh connection to
// `address`, within `deadline`, while `child` runs. Nothing but the child accepts on the socket.
bool answers(const std::string& address, platform::process::Child& child,
             Clock::time_point deadline) {
  auto where = platform::net::parse_socket_address(address);
  if (!where) return false;
  platform::UniqueFd socket(::socket(where->storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // A successful connect proves little: the kernel completes it from the listen queue even before
  // the child accepts. That is why a reply is required below.
  if (!socket.valid() || ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&where->storage),
                                   where->length) != 0) {
    return false;
  }
  const std::string request =
      "GET /api/market/catalog HTTP/1.1\r\nHost: " + address + "\r\nConnection: close\r\n\r\n";
  // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that could end the hub. A
  // short write also counts as no answer; `launch` then tries again on a new connection.
  if (::send(socket.get(), request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    return false;
  }
  constexpr std::string_view kStatus = "HTTP/1.";
  std::string head;
  // The reply may come in pieces: "HTT" then "P/1.1 200" gives 3 bytes, then 12, which is enough
  // to compare. Any status code passes, since only the first 7 bytes are checked.
  while (head.size() < kStatus.size() && Clock::now() < deadline && child.is_running()) {
    pollfd p{socket.get(), POLLIN, 0};
    // Waiting in slices of 100 ms lets the loop notice a dead child or a passed deadline even when
    // nothing arrives.
    if (::poll(&p, 1, 100) <= 0) continue;
    char buffer[64];
    const ssize_t n = ::recv(socket.get(), buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    head.append(buffer, static_cast<std::size_t>(n));
  }
  return head.starts_with(kStatus);
}

}  // namespace

platform::Result<std::optional<Reservation>, Failure> reserve(bool installed,
                                                              const char* origin_url,
                                                              std::string_view database_address) {
  // A variable that is set but empty still counts as set, because only a null pointer means unset.
  if (!installed || origin_url != nullptr) return std::optional<Reservation>();
  const std::optional<std::string> address = port_block::market_address(database_address);
  if (!address) {
    return platform::err(
        Failure{fmt::format("Aucun port pour le marché à côté de {}", database_address),
                fmt::format("le marché de Velmora Central n'a pas de port à côté de {}. Donnez "
                            "à AMBERLODE_LISTEN_ADDR une adresse 127.0.0.1, ou un marché à "
                            "VELMORA_ORIGIN_URL, puis relancez Velmora Central.",
                            database_address)});
  }
  const std::string url = "http://" + *address;
  // Read from here on by the market screens and the installer; set even when the port cannot be
  // had, so that they never ask another address.
  ::setenv("VELMORA_ORIGIN_URL", url.c_str(), 1);
  const auto where = platform::net::parse_socket_address(*address);  // numeric: always parses
  platform::UniqueFd listener(
      where ? ::socket(where->storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0) : -1);
  // SO_REUSEADDR lets the port be bound again while connections of an earlier run linger in
  // TIME_WAIT; it never lets two sockets listen on it.
  const int on = 1;
  if (!listener.valid() ||
      ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&where->storage), where->length) !=
          0 ||
      ::listen(listener.get(), SOMAXCONN) != 0) {
    // Saved at once, as the string work below may change errno before it is read.
    const int error = errno;
    const std::string port = address->substr(address->rfind(':') + 1);
    return platform::err(Failure{
        fmt::format("Impossible de réserver {} pour le marché ({})", *address,
                    std::strerror(error)),
        error == EADDRINUSE
            ? fmt::format("le port {} du marché de Velmora Central est pris par un autre "
                          "programme, qui n'est pas interrogé. Quittez Velmora Central et "
                          "relancez-le : il prendra d'autres ports.",
                          port)
            : fmt::format("le port {} du marché de Velmora Central ne peut pas être ouvert ({}). "
                          "Quittez Velmora Central et relancez-le.",
                          port, std::strerror(error))});
  }
  // The descriptor moves to the caller, and the port stays held for as long as the Reservation
  // keeps it open.
  return std::optional<Reservation>(Reservation{std::move(listener), *address, url});
}

platform::Result<platform::process::Child, Failure> launch(
    const fs::path& hub_dir, const Reservation& market, std::chrono::milliseconds ready_timeout) {
  const fs::path packages = hub_dir / kPackagesDir;
  platform::process::SpawnOptions options;
  options.program = hub_dir / kProgram;
  options.args = {"--listen-fd",  std::to_string(platform::process::kPassedFd),
                  "--packages",   packages.string(),
                  "--signatures", (packages / kSignaturesFile).string()};
  // Lent, not given away: `market` is const and still owns the listener after the spawn.
  options.pass_fd = market.listener.get();
  // As the database service: never outliving the hub, and out of reach of the terminal's Ctrl-C,
  // which the hub handles.
  options.parent_death_signal = SIGKILL;
  options.own_process_group = true;
  auto child = platform::process::spawn(options);
  if (!child) {
    return platform::err(not_started(
        market.url, fmt::format("{} : {}", options.program.string(), child.error().message)));
  }
  const auto deadline = Clock::now() + ready_timeout;
  while (!answers(market.address, *child, deadline)) {
    // Checked before the deadline, so a server that has ended is reported as such even when time
    // has run out too.
    if (!child->is_running()) return platform::err(not_started(market.url, "arrêté aussitôt"));
    if (Clock::now() >= deadline) {
      // A slow server left running could still accept on the shared socket beside one started
      // later.
      child->kill();
      return platform::err(not_started(market.url, "aucune réponse"));
    }
    // `answers` can fail at once, for instance when the child closes the connection; the pause
    // keeps this loop from spinning.
    std::this_thread::sleep_for(50ms);
  }
  return std::move(*child);
}

}  // namespace central::own_market
