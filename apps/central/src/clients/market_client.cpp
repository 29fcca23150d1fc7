#include "clients/market_client.h"

#include <platform/digest.h>
#include <platform/unicode.h>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <variant>

#include "error_texts.h"

namespace central::market_client {

namespace asio = boost::asio;
using asio::ip::tcp;
using platform::err;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadChunk = 64 * 1024;

MarketError network(std::string detail, std::string original = {}) {
  return {MarketError::Kind::Network, std::move(detail), std::move(original)};
}

// "<what> : <French detail>", the system's text kept beside it.
MarketError network(std::string_view what, const boost::system::error_code& ec) {
  return network(
      fmt::format("{} : {}", what, error_texts::network_detail(error_texts::classify(ec))),
      ec.message());
}

enum class Phase { Connect, Send, Read };

// The I/O objects of one request and its deadline. Each step moves the deadline; the watchdog
// aborts the I/O once it passes.
struct Exchange {
  tcp::resolver resolver;
  tcp::socket socket;
  asio::steady_timer timer;  // the watchdog's
  Clock::time_point transfer_end;
  std::chrono::milliseconds transfer_limit{};
  Clock::time_point deadline;
  std::chrono::milliseconds limit{};  // the one the deadline stands for, for the time-out text
  Phase phase = Phase::Connect;
  bool expired = false;  // the watchdog saw the deadline pass

  explicit Exchange(const asio::any_io_executor& ex) : resolver(ex), socket(ex), timer(ex) {}

  void arm(Phase next, std::chrono::milliseconds wait) {
    phase = next;
    const Clock::time_point own = Clock::now() + wait;
    deadline = std::min(own, transfer_end);
    limit = own <= transfer_end ? wait : transfer_limit;
    // The watchdog sleeps until the timer's expiry: an earlier deadline must wake it.
    if (deadline < timer.expiry()) timer.cancel();
  }
  void abort() {
    resolver.cancel();
    boost::system::error_code ignored;
    socket.close(ignored);
  }
};

// Ends when the deadline passes (setting `expired`) or when it is cancelled, because the request
// finished or the awaiting task was dropped. Either way it aborts the request's I/O itself: the
// resolver takes no per-operation cancellation.
asio::awaitable<void> watchdog(Exchange& x) {
  for (;;) {
    if (x.deadline <= Clock::now()) {
      x.expired = true;
      break;
    }
    x.timer.expires_at(x.deadline);
    auto [ec] = co_await x.timer.async_wait(kNoThrow);
    // Without a cancellation of this coroutine, an aborted wait was only `arm` waking it.
    if (ec && (co_await asio::this_coro::cancellation_state).cancelled() !=
                  asio::cancellation_type::none) {
      break;
    }
  }
  x.abort();
}

std::string address_text(const Target& t) { return fmt::format("{}:{}", t.host, t.port); }

// The resolver takes an IPv6 literal without its brackets.
std::string resolver_host(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return std::string(host);
}

// Resolve, connect, send, read to the end of the stream: the raw answer.
asio::awaitable<MarketResult<std::string>> exchange(Exchange& x, const Target& target,
                                                    const Limits& limits, std::size_t max_response,
                                                    const Progress& progress) {
  const std::string connecting = fmt::format("Connexion à {} impossible", address_text(target));
  auto unresolved = [&] {
    return err(network(fmt::format("{} : {}", connecting,
                                   error_texts::network_detail(error_texts::Network::HostNotFound)),
                       "could not resolve to any address"));
  };

  // An empty host would make the resolver pick the loopback address: it names nothing.
  if (target.host.empty()) co_return unresolved();
  auto [resolve_ec, endpoints] =
      co_await x.resolver.async_resolve(resolver_host(target.host), std::to_string(target.port),
                                        tcp::resolver::numeric_service, kNoThrow);
  if (resolve_ec) co_return err(network(connecting, resolve_ec));
  if (endpoints.empty()) co_return unresolved();
  boost::system::error_code last;
  bool connected = false;
  for (const auto& entry : endpoints) {
    if (x.expired) break;
    boost::system::error_code ignored;
    x.socket.close(ignored);
    auto [ec] = co_await x.socket.async_connect(entry.endpoint(), kNoThrow);
    if (!ec) {
      connected = true;
      break;
    }
    last = ec;
  }
  if (!connected) co_return err(network(connecting, last));

  x.arm(Phase::Send, limits.send);
  const std::string head = request_head(target);
  auto [send_ec, sent] = co_await asio::async_write(x.socket, asio::buffer(head), kNoThrow);
  if (send_ec) co_return err(network("Envoi requête", send_ec));

  // `raw` holds `used` bytes read, then room for the next read. Once the head announces a body
  // within the cap, the room for all of it is made at once: reads then fill it in place, as
  // large as the socket has, and no byte is zeroed or moved twice.
  std::string raw;
  std::size_t used = 0;
  std::optional<std::size_t> body_start;
  std::optional<std::uint64_t> total;
  for (;;) {
    x.arm(Phase::Read, limits.read_idle);
    if (raw.size() < used + kReadChunk) raw.resize(used + kReadChunk);
    auto [ec, n] = co_await x.socket.async_read_some(
        asio::buffer(raw.data() + used, raw.size() - used), kNoThrow);
    const std::size_t before = used;
    used += n;
    if (ec == asio::error::eof) break;
    if (ec) co_return err(network("Lecture réponse", ec));
    if (used > max_response) {
      co_return err(network(
          fmt::format("Lecture réponse : {}", error_texts::too_large_detail(max_response))));
    }
    if (!body_start) {
      std::size_t end =
          std::string_view(raw.data(), used).find(kHeadEnd, before < 3 ? 0 : before - 3);
      if (end == std::string::npos) continue;
      body_start = end + kHeadEnd.size();
      total = content_length(std::string_view(raw).substr(0, end));
      if (total && *total <= max_response - *body_start) {
        raw.resize(std::max(raw.size(), *body_start + *total + kReadChunk));
      }
    }
    if (progress) progress(used - *body_start, total);
  }
  raw.resize(used);
  co_return raw;
}

// `waited`: the limit of the phase that ran out.
MarketError timed_out(Phase phase, const Target& target, std::chrono::milliseconds waited) {
  const std::string why = error_texts::network_detail(error_texts::Network::TimedOut, waited);
  const std::string original = make_error_code(asio::error::timed_out).message();
  switch (phase) {
    case Phase::Connect:
      return network(fmt::format("Connexion à {} impossible : {}", address_text(target), why),
                     original);
    case Phase::Send:
      return network(fmt::format("Envoi requête : {}", why), original);
    default:
      return network(fmt::format("Lecture réponse : {}", why), original);
  }
}

}  // namespace

std::string base_url_from_env() {
  const char* value = std::getenv("VELMORA_ORIGIN_URL");
  if (value != nullptr && platform::unicode::is_valid_utf8(value)) return value;
  return std::string(kDefaultBaseUrl);
}

std::string PackageCheckError::display() const {
  switch (kind) {
    case Kind::Catalog:
      return detail;
    case Kind::NotListed:
      return fmt::format("Paquet non vérifié : {} absent du catalogue", detail);
    case Kind::NoChecksum:
      return fmt::format("Paquet non vérifié : aucune somme de contrôle pour {}", detail);
    case Kind::Unsigned:
      return "Paquet non vérifié : signature absente";
    case Kind::BadSignature:
      return "Paquet non vérifié : signature invalide";
    default:
      return fmt::format("Paquet non vérifié : somme de contrôle différente pour {}", detail);
  }
}

const std::vector<platform::ed25519::PublicKey>& trusted_keys() {
  // The build refuses a setting that does not parse, so this list is never empty.
  static const std::vector<platform::ed25519::PublicKey> keys =
      platform::ed25519::parse_key_list(VELMORA_MARKET_KEYS)
          .value_or(std::vector<platform::ed25519::PublicKey>{});
  return keys;
}

platform::Result<void, PackageCheckError> check_package(
    const velmora::MarketCatalog& catalog, std::string_view id, std::string_view version,
    std::string_view bytes, std::span<const platform::ed25519::PublicKey> keys) {
  const velmora::MarketEntry* found = nullptr;
  for (const auto* list : {&catalog.official, &catalog.community}) {
    auto it = std::find_if(list->begin(), list->end(), [&](const velmora::MarketEntry& e) {
      return e.manifest.id == id && e.manifest.version == version;
    });
    if (it != list->end()) {
      found = &*it;
      break;
    }
  }
  std::string what = fmt::format("{} {}", id, version);
  using Kind = PackageCheckError::Kind;
  if (found == nullptr) return err(PackageCheckError{Kind::NotListed, std::move(what)});
  if (!found->manifest.checksum) return err(PackageCheckError{Kind::NoChecksum, std::move(what)});
  if (!found->signature) return err(PackageCheckError{Kind::Unsigned, std::move(what)});
  auto signature = platform::ed25519::parse_signature(*found->signature);
  if (!signature || std::none_of(keys.begin(), keys.end(), [&](const auto& key) {
        return platform::ed25519::verify(key, *found->manifest.checksum, *signature);
      })) {
    return err(PackageCheckError{Kind::BadSignature, std::move(what)});
  }
  if (*found->manifest.checksum != platform::sha256_hex(bytes)) {
    return err(PackageCheckError{Kind::Mismatch, std::move(what)});
  }
  return {};
}

namespace {

// The operations' coroutines take everything by value, so that an awaitable outlives the client
// that made it.

asio::awaitable<MarketResult<std::string>> get_task(std::string url, Limits limits,
                                                    std::size_t max_response, Progress progress) {
  if (limits.gate) {
    if (std::string closed = limits.gate->closed_text(); !closed.empty()) {
      co_return err(MarketError{MarketError::Kind::Network, std::move(closed), {}});
    }
  }
  auto target = split_url(url);
  if (!target) co_return err(std::move(target).error());

  using namespace asio::experimental::awaitable_operators;
  Exchange x(co_await asio::this_coro::executor);
  x.transfer_end = Clock::now() + limits.transfer;
  x.transfer_limit = limits.transfer;
  x.arm(Phase::Connect, limits.connect);
  auto outcome = co_await (exchange(x, *target, limits, max_response, progress) || watchdog(x));

  // A dropped task ends here, never with a result that looks like the server's doing.
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
  if (x.expired) co_return err(timed_out(x.phase, *target, x.limit));
  auto raw = std::get<0>(std::move(outcome));
  if (!raw) co_return err(std::move(raw).error());
  co_return take_body(std::move(*raw));
}

asio::awaitable<MarketResult<velmora::MarketCatalog>> fetch_catalog_task(std::string base_url,
                                                                         Limits limits) {
  auto body =
      co_await get_task(base_url + "/api/market/catalog", limits, limits.max_catalog_response, {});
  if (!body) co_return err(std::move(body).error());
  if (auto bad = platform::unicode::invalid_utf8_offset(*body)) {
    co_return err(MarketError{MarketError::Kind::Parse, error_texts::invalid_utf8_detail(*bad),
                              fmt::format("invalid utf-8 sequence at byte {}", *bad)});
  }
  auto answer = velmora::MarketResponse::deserialize(*body);
  if (!answer) {
    co_return err(MarketError{MarketError::Kind::Parse, error_texts::json_detail(answer.error()),
                              answer.error().display()});
  }
  if (!answer->success) {
    co_return err(MarketError{MarketError::Kind::Server, answer->error.value_or("")});
  }
  if (!answer->data) co_return err(MarketError{MarketError::Kind::Server, "Réponse vide"});
  co_return std::move(*answer->data);
}

asio::awaitable<platform::Result<void, PackageCheckError>> verify_package_task(
    std::string base_url, Limits limits, std::string id, std::string version,
    std::string_view bytes) {
  auto catalog = co_await fetch_catalog_task(std::move(base_url), limits);
  if (!catalog) {
    co_return err(PackageCheckError{PackageCheckError::Kind::Catalog, catalog.error().display()});
  }
  co_return check_package(*catalog, id, version, bytes);
}

}  // namespace

asio::awaitable<MarketResult<std::string>> MarketClient::get(std::string url,
                                                             std::size_t max_response,
                                                             Progress progress) const {
  return get_task(std::move(url), limits_, max_response, std::move(progress));
}

asio::awaitable<MarketResult<velmora::MarketCatalog>> MarketClient::fetch_catalog() const {
  return fetch_catalog_task(base_url_, limits_);
}

asio::awaitable<MarketResult<std::string>> MarketClient::download_package(std::string id,
                                                                          std::string version,
                                                                          Progress progress) const {
  return get_task(base_url_ + "/api/market/package/" + encode_path_segment(id) + "/" +
                      encode_path_segment(version),
                  limits_, limits_.max_package_response, std::move(progress));
}

asio::awaitable<platform::Result<void, PackageCheckError>> MarketClient::verify_package(
    std::string id, std::string version, std::string_view bytes) const {
  return verify_package_task(base_url_, limits_, std::move(id), std::move(version), bytes);
}

}  // namespace central::market_client
