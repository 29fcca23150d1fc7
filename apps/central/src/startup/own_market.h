// The installed hub's own market: the package ships the market server and the demo packages with
// their signatures made when the package was built (never the key). An installed hub that is not
// told of a market (VELMORA_ORIGIN_URL unset) uses the last port of its block for one, starting
// the package's server there when nothing answers, and stops it when it ends.
// Called on the main thread during start-up, before any other thread reads the environment.
#pragma once

#include <platform/process.h>
#include <platform/result.h>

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

// The market server this hub started: stopped (SIGKILL, then waited for) when the holder is
// destroyed or stop() is called. Empty when the hub started none.
class Market {
 public:
  Market() = default;
  explicit Market(platform::process::Child child) : child_(std::move(child)) {}
  Market(Market&&) = default;
  // The market held before is stopped first.
  Market& operator=(Market&& other) {
    if (this != &other) {
      stop();
      child_ = std::move(other.child_);
    }
    return *this;
  }
  ~Market() { stop(); }

  pid_t pid() const { return child_.pid(); }
  // False once the server has ended (or none was started).
  bool alive() { return child_.is_running(); }
  void stop();

 private:
  platform::process::Child child_;
};

// For an installed hub (`installed`) whose `origin_url` (VELMORA_ORIGIN_URL) is unset: sets
// VELMORA_ORIGIN_URL to "http://" + the market address beside `database_address`
// (port_block::market_address) and, when nothing answers there, starts `hub_dir`/market-server
// on it (in a process group of its own, ended by the kernel if the hub dies) and waits until it
// answers. Otherwise does nothing. An empty Market when none was started; error (French, for a
// warning: the hub runs on without it) when the server cannot start or does not answer in
// kReadyTimeout.
platform::Result<Market, std::string> start(bool installed, const char* origin_url,
                                            const std::filesystem::path& hub_dir,
                                            std::string_view database_address);

}  // namespace central::own_market
