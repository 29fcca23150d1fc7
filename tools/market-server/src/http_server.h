// The market server's HTTP side: one request per connection (the answer always ends with
// "Connection: close"), GET /api/market/catalog and GET /api/market/package/{id}/{version} with
// percent-encoded segments. For the hub's tests it can misbehave on request: another status, a
// body of the test's choice, a chunked body, a body that stalls or never ends, and it can append
// every raw request head to a file. Runs on one io_context thread.
#pragma once

#include "package_store.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace market_server {

struct Faults {
  std::optional<unsigned> status;  // 100..999, in place of every answer's own
  std::string reason;              // the reason phrase that goes with `status`
  // Its bytes, read at each request, are sent as the catalogue body.
  std::optional<std::filesystem::path> catalog_body;
  bool chunked = false;  // bodies in the chunked transfer coding
  // `status` and `chunked` touch catalogue answers only; packages come as usual.
  bool catalog_only = false;
  std::optional<std::size_t> stall_after;  // send this many body bytes, then nothing more
  // The same for package answers only (the catalogue still comes whole).
  std::optional<std::size_t> stall_package_after;
  bool endless = false;  // a body that never ends
  // Package answers come in two halves with this pause between them (a slow download).
  std::optional<std::chrono::milliseconds> pause_package;
  // Packages are served with one byte added (ChecksumMode::Tampered).
  bool tampered = false;
  Mislabel mislabel = Mislabel::None;
};

struct Site {
  PackageStore store;
  std::string catalog;  // the catalogue answer's JSON text
  Faults faults;
  std::optional<std::filesystem::path> record;  // raw request heads are appended here
};

// A client that sends no complete request head within this time is dropped.
inline constexpr std::chrono::seconds kRequestTimeout{30};
inline constexpr std::size_t kMaxRequestHead = 16 * 1024;

// Accepts connections until the acceptor is closed; each is served by a task of its own.
boost::asio::awaitable<void> serve(boost::asio::ip::tcp::acceptor& acceptor,
                                   std::shared_ptr<const Site> site);

}  // namespace market_server
