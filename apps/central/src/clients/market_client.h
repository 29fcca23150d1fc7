// The market server client: one plain HTTP/1.1 GET per operation on a fresh TCP connection, the
// answer read until the server closes it and split into head and body (market_http.h; no TLS, no
// connection reuse, no redirects, no transfer codings). Every wait and every size is bounded.
// Also the check of a downloaded package against the catalogue's checksum and the publisher's
// signature of it. Writes no log events; callers log its errors.
// Thread rule: the pure functions are safe from any thread. A MarketClient is a plain value; its
// operations are awaitables that copy what they need (they may outlive the client), run on one
// executor (the hub's UI io_context); a cancelled or dropped awaiting task abandons the pending
// I/O and closes the connection, and a cancelled one ends with operation_aborted.
#pragma once

#include <velmora/market.h>

#include <platform/result.h>
#include <platform/signature.h>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "clients/market_http.h"

namespace central::market_client {

// Used when VELMORA_ORIGIN_URL is unset (or not valid UTF-8).
inline constexpr std::string_view kDefaultBaseUrl = "http://127.0.0.1:8080";

// Bounds of one operation. A server that stops sending ends in the phase's error with the
// system's time-out text, never in an endless wait.
inline constexpr std::chrono::milliseconds kConnectTimeout{10'000};    // resolve and connect
inline constexpr std::chrono::milliseconds kSendTimeout{10'000};       // the request head
inline constexpr std::chrono::milliseconds kReadIdleTimeout{30'000};   // no byte for this long
inline constexpr std::chrono::milliseconds kTransferTimeout{600'000};  // the whole operation
// Whole answers, head included: a catalogue is a few KiB, a package a few MiB.
inline constexpr std::size_t kMaxCatalogResponse = 8u << 20;
inline constexpr std::size_t kMaxPackageResponse = 256u << 20;

// Whether the market may be asked now. The hub's own market closes it while no server of its own
// answers there, so that the market's error says why instead of a connection failing (or waiting)
// on the way. Safe from any thread.
class Gate {
 public:
  // Empty while the market may be asked; otherwise the French text its error shows.
  std::string closed_text() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }
  void open() { close({}); }
  void close(std::string text) {
    std::lock_guard lock(mutex_);
    closed_ = std::move(text);
  }

 private:
  mutable std::mutex mutex_;
  std::string closed_;  // guarded by mutex_
};

struct Limits {
  std::chrono::milliseconds connect = kConnectTimeout;
  std::chrono::milliseconds send = kSendTimeout;
  std::chrono::milliseconds read_idle = kReadIdleTimeout;
  std::chrono::milliseconds transfer = kTransferTimeout;
  std::size_t max_catalog_response = kMaxCatalogResponse;
  std::size_t max_package_response = kMaxPackageResponse;
  // Looked at before every request: while it is closed, nothing is sent and the request fails
  // with a Network error whose detail is the gate's text. None: always asked.
  std::shared_ptr<const Gate> gate;
};

// The base URL: VELMORA_ORIGIN_URL when it is set and valid UTF-8 (the empty text included),
// else kDefaultBaseUrl. Read at each call.
std::string base_url_from_env();

// The publishers' keys this hub was built to trust (the build setting VELMORA_MARKET_KEYS).
const std::vector<platform::ed25519::PublicKey>& trusted_keys();

// The failure of a package check. The catalogue's failure keeps its own display text.
struct PackageCheckError {
  enum class Kind { Catalog, NotListed, NoChecksum, Unsigned, BadSignature, Mismatch } kind;
  std::string detail;  // the MarketError display text, or "<id> <version>"
  // Catalog: the MarketError's text; otherwise "Paquet non vérifié : " followed by
  // "<id> <version> absent du catalogue", "aucune somme de contrôle pour <id> <version>",
  // "signature absente", "signature invalide" or "somme de contrôle différente pour <id>
  // <version>".
  std::string display() const;
  bool operator==(const PackageCheckError&) const = default;
};

// Checks `bytes` against the first catalogue entry (official list, then community) whose id and
// version equal `id` and `version`: its checksum must be present, its signature must be one of
// `keys`' Ed25519 signatures of the checksum text, and the checksum must equal the SHA-256 of
// the bytes in 64 lower-case hex digits. The signature is checked before the bytes are hashed.
// Nothing that fails here may be installed.
platform::Result<void, PackageCheckError> check_package(
    const velmora::MarketCatalog& catalog, std::string_view id, std::string_view version,
    std::string_view bytes, std::span<const platform::ed25519::PublicKey> keys = trusted_keys());

// Bytes of the body received so far, and the length the answer announced.
using Progress = std::function<void(std::uint64_t received, std::optional<std::uint64_t> total)>;

class MarketClient {
 public:
  explicit MarketClient(std::string base_url) : base_url_(std::move(base_url)) {}
  // Tests shorten the waits and caps.
  MarketClient(std::string base_url, Limits limits)
      : base_url_(std::move(base_url)), limits_(limits) {}

  const std::string& base_url() const { return base_url_; }

  // GET <base>/api/market/catalog; the catalogue of a UTF-8 JSON MarketResponse. Parse error for
  // a body that is not UTF-8 or not a MarketResponse; Server error with the answer's `error`
  // text (empty when none) when `success` is false, "Réponse vide" when `data` is none.
  boost::asio::awaitable<MarketResult<velmora::MarketCatalog>> fetch_catalog() const;

  // GET <base>/api/market/package/<id>/<version>, both percent-encoded; the body as it came.
  // `progress`, when given, is called on the executor after each read of the body with the
  // bytes received so far and the answer's Content-Length (none when it has none).
  boost::asio::awaitable<MarketResult<std::string>> download_package(std::string id,
                                                                     std::string version,
                                                                     Progress progress = {}) const;

  // Fetches the catalogue and checks the bytes against it (check_package, the built-in keys).
  // `bytes` must stay alive until the awaitable completes.
  boost::asio::awaitable<platform::Result<void, PackageCheckError>> verify_package(
      std::string id, std::string version, std::string_view bytes) const;

  // One request: split the URL, resolve, connect to the first address that accepts, send the
  // head, read to the end of the stream (at most `max_response` bytes) and parse the answer.
  // Network errors: "Connexion à <host>:<port> impossible : …", "Envoi requête : …", "Lecture
  // réponse : …", each followed by the French detail of the failure ("connexion refusée",
  // "hôte introuvable", "délai dépassé (N s)" with the phase's limit, "réponse trop volumineuse
  // (plus de N octets)"…; see error_texts.h), the system's own text kept as the original.
  boost::asio::awaitable<MarketResult<std::string>> get(std::string url, std::size_t max_response,
                                                        Progress progress = {}) const;

 private:
  std::string base_url_;
  Limits limits_;
};

}  // namespace central::market_client
