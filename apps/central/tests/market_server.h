// Test support: the real tools/market-server as a child process on a loopback port the system
// picked, killed when the test ends. Arguments are the server's own (--packages, faults…); it
// signs with the demo market's key, which the hub trusts by default. Needs MARKET_SERVER_PATH
// and MARKET_SIGNING_KEY. One test thread.
#pragma once

#include <platform/process.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace central::test {

class MarketServer {
 public:
  explicit MarketServer(std::vector<std::string> args = {}) {
    using namespace std::chrono_literals;
    args.insert(args.begin(), {"--listen", "127.0.0.1:0", "--signing-key", MARKET_SIGNING_KEY});
    platform::process::SpawnOptions options{MARKET_SERVER_PATH, std::move(args)};
    options.env = {{"NO_COLOR", "1"}};
    options.output_file = output_path();
    auto child = platform::process::spawn(options);
    if (!child) throw std::runtime_error(child.error().display());
    child_ = std::move(*child);
    std::regex listening("market-server listening on (127\\.0\\.0\\.1:[0-9]+)\n");
    std::smatch m;
    auto deadline = std::chrono::steady_clock::now() + 20s;
    for (;;) {
      std::string out = output();
      if (std::regex_search(out, m, listening)) break;
      if (!child_.is_running() || std::chrono::steady_clock::now() > deadline) {
        throw std::runtime_error("market-server did not start: " + out);
      }
      std::this_thread::sleep_for(5ms);
    }
    address_ = m[1];
  }
  ~MarketServer() { child_.kill(); }
  MarketServer(const MarketServer&) = delete;
  MarketServer& operator=(const MarketServer&) = delete;

  const std::string& address() const { return address_; }
  std::string base_url() const { return "http://" + address_; }
  std::string output() const { return read_file(output_path()); }
  // Polls the server's output until `text` appears in it.
  bool wait_for_output(const std::string& text) const {
    using namespace std::chrono_literals;
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (output().find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

 private:
  std::filesystem::path output_path() const { return dir_.path() / "server.out"; }

  TempDir dir_;
  platform::process::Child child_;
  std::string address_;
};

}  // namespace central::test
