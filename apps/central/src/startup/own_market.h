// The installed hub's own market: the package ships the market server and the demo packages with
// their signatures made when the package was built (never the key). An installed hub that is not
// told of a market (VELMORA_ORIGIN_URL unset) uses the last port of its block for one: it binds
// that port itself before anything makes the block known, keeps the socket for its whole run and
// hands it to the package's server, which never binds; so nothing else can stand in for it.
// `reserve` is called on the main thread during start-up, before any other thread reads the
// environment; `launch` blocks and may be called from any thread.
#pragma once

#include <platform/process.h>
#include <platform/result.h>
#include <platform/unique_fd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace central::own_market {

inline constexpr const char* kLogTarget = "velmora_central::own_market";
// Beside the hub in the package: the server, and its folder of packages with their signatures.
inline constexpr std::string_view kProgram = "market-server";
inline constexpr std::string_view kPackagesDir = "market-demo";
inline constexpr std::string_view kSignaturesFile = "signatures.txt";
inline constexpr std::chrono::seconds kReadyTimeout{10};

// A failure of the own market: `log` for the WARN line (before " : le marché reste
// indisponible"), `page` for the market's error on the page, saying what the person can do.
struct Failure {
  std::string log;
  std::string page;
};

// The market's listening socket, bound and listening, and where it is.
struct Reservation {
  platform::UniqueFd listener;
  std::string address;  // "127.0.0.1:<port>"
  std::string url;      // "http://" + address
};

// For an installed hub (`installed`) whose `origin_url` (VELMORA_ORIGIN_URL) is unset: sets
// VELMORA_ORIGIN_URL to "http://" + the market address beside `database_address`
// (port_block::market_address) and binds a listening socket there (close-on-exec). Nothing, and
// no change, for any other hub. Failure when the port cannot be bound (held by anything: it is
// never taken for the market) or there is no market address.
platform::Result<std::optional<Reservation>, Failure> reserve(bool installed,
                                                              const char* origin_url,
                                                              std::string_view database_address);

// Starts `hub_dir`/market-server on `listener` (passed as its descriptor 3, --listen-fd 3; in a
// process group of its own, killed by the kernel when the calling thread ends) and waits until
// that child answers an HTTP request on the socket, at most kReadyTimeout (tests give less). Only
// the child can answer there: the hub itself never accepts on it. Failure when it cannot start,
// ends first, or does not answer in time (it is then stopped).
platform::Result<platform::process::Child, Failure> launch(
    const std::filesystem::path& hub_dir, const Reservation& market,
    std::chrono::milliseconds ready_timeout = kReadyTimeout);

}  // namespace central::own_market
