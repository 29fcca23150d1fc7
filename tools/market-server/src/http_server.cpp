/*
 * Serves a catalogue and package downloads over HTTP and, on request, spoils the answers in set
 * ways. The accept loop starts one coroutine per connection, which reads a single request head
 * under a time limit, turns it into a reply, writes that reply with the configured faults applied,
 * and closes. Choosing the reply and sending it are separate steps: faults in the content are
 * applied when choosing, faults in the status, framing or timing when sending. The site data is
 * shared read-only, and each connection holds a reference that keeps it alive.
 */
#include "http_server.h"

#include <platform/log.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>

#include <fstream>
#include <iterator>
#include <string_view>

namespace market_server {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace log = platform::log;
using asio::ip::tcp;

namespace {

// Awaits made with this token return the error code as the first tuple element instead of
// throwing, so each caller has to look at it.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kPackagePrefix = "/api/market/package/";

// The content type is a view and is only ever given string literals, so it cannot dangle. The
// package flag is set for package bytes alone, not for errors on a package path, and decides which
// faults apply in send.
struct Reply {
  unsigned code = 200;
  std::string_view content_type = "text/plain";
  std::string body;
  bool package = false;
};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A path segment with its %XX escapes decoded; none for a broken escape.
std::optional<std::string> decode_segment(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both digits must exist: "%41" passes at i = 0 because 2 < 3, while "%4" is rejected because
    // 2 >= 2.
    if (i + 2 >= text.size()) return std::nullopt;
    int high = hex_value(text[i + 1]);
    int low = hex_value(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    // For "%2B" this gives 2 * 16 + 11 = 43, the character '+'.
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

Reply route(const Site& site, http::verb method, std::string_view target) {
  if (method != http::verb::get) return {405, "text/plain", "method not allowed\n"};
  std::string_view path = target.substr(0, target.find('?'));
  if (path == "/api/market/catalog") {
    if (!site.faults.catalog_body) return {200, "application/json", site.catalog};
    // Read at each request, so a test can change the answer between requests.
    std::ifstream in(*site.faults.catalog_body, std::ios::binary);
    if (!in) return {500, "text/plain", "catalogue body unreadable\n"};
    return {200, "application/json",
            std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>())};
  }
  if (path.starts_with(kPackagePrefix)) {
    std::string_view rest = path.substr(kPackagePrefix.size());
    std::size_t slash = rest.find('/');
    // Exactly one slash must separate id and version. This is checked before decoding, so an
    // escaped %2F inside either part does not count as a separator.
    if (slash == std::string_view::npos || rest.find('/', slash + 1) != std::string_view::npos) {
      return {404, "text/plain", "not found\n"};
    }
    auto id = decode_segment(rest.substr(0, slash));
    auto version = decode_segment(rest.substr(slash + 1));
    if (!id || !version) return {400, "text/plain", "bad escape\n"};
    const Package* package = site.store.find_listed(*id, *version, site.faults.mislabel);
    if (package == nullptr) return {404, "text/plain", "unknown package\n"};
    // The extra byte changes the content, but Content-Length is computed later from the longer
    // body, so the HTTP framing still agrees.
    return {200, "application/octet-stream",
            site.faults.tampered ? package->bytes + "x" : package->bytes, true};
  }
  return {404, "text/plain", "not found\n"};
}

// Waits until the peer closes its side (or fails): a stalled answer is held open until then.
asio::awaitable<void> wait_for_close(tcp::socket& socket) {
  char sink[4096];
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(sink), kNoThrow);
    if (ec) co_return;
  }
}

asio::awaitable<void> send(tcp::socket& socket, const Faults& faults, const Reply& reply) {
  using Body = http::span_body<const char>;
  http::response<Body> res;
  res.version(11);
  res.result(reply.code);
  // False only for package bytes when faults are limited to the catalogue; error replies still get
  // the status and chunked faults.
  const bool faulty = !faults.catalog_only || !reply.package;
  if (faults.status && faulty) {
    res.result(*faults.status);
    res.reason(faults.reason);
  }
  res.set(http::field::server, "market-server");
  res.set(http::field::content_type, reply.content_type);
  res.keep_alive(false);
  // The body is a view of the reply's bytes, so the reply must outlive every write below; session
  // keeps it in its own frame.
  res.body() = Body::value_type(reply.body.data(), reply.body.size());

  // The general stall wins over the package one, which is considered only for package bytes.
  const std::optional<std::size_t> stall_after =
      faults.stall_after ? faults.stall_after
                         : (reply.package ? faults.stall_package_after : std::nullopt);
  const std::optional<std::chrono::milliseconds> pause =
      reply.package ? faults.pause_package : std::nullopt;
  if (faults.endless || stall_after || pause) {
    // A stall or pause announces the full length so the client knows bytes are still due. An
    // endless answer has no length and so runs until the connection closes.
    if (stall_after || pause) res.content_length(reply.body.size());
    http::response_serializer<Body> serializer(res);
    auto [ec, n] = co_await http::async_write_header(socket, serializer, kNoThrow);
    if (ec) co_return;
    // A pause takes precedence over a stall. The body goes out in two parts, for 5 bytes first 2
    // and then 3.
    if (pause) {
      const std::size_t half = reply.body.size() / 2;
      auto [wec, wn] =
          co_await asio::async_write(socket, asio::buffer(reply.body.data(), half), kNoThrow);
      if (wec) co_return;
      asio::steady_timer timer(socket.get_executor(), *pause);
      co_await timer.async_wait(kNoThrow);
      co_await asio::async_write(
          socket, asio::buffer(reply.body.data() + half, reply.body.size() - half), kNoThrow);
      co_return;
    }
    if (stall_after) {
      // Clamped to the body: a stall after 10 bytes of a 4-byte body sends all 4 and still holds
      // the connection open.
      std::size_t part = std::min(*stall_after, reply.body.size());
      auto [wec, wn] =
          co_await asio::async_write(socket, asio::buffer(reply.body.data(), part), kNoThrow);
      if (!wec) co_await wait_for_close(socket);
      log::info(kLogTarget, "stalled answer closed by the client");
      co_return;
    }
    // The reply's own body is ignored here; filler is sent until a write fails, normally because
    // the client has gone.
    const std::string chunk(64 * 1024, 'x');
    for (;;) {
      auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(chunk), kNoThrow);
      if (wec) co_return;
    }
  }
  if (faults.chunked && faulty) {
    res.chunked(true);
  } else {
    res.prepare_payload();
  }
  co_await http::async_write(socket, res, kNoThrow);
}

void record_head(const std::filesystem::path& file, std::string_view head) {
  std::ofstream out(file, std::ios::binary | std::ios::app);
  out.write(head.data(), static_cast<std::streamsize>(head.size()));
}

asio::awaitable<void> session(tcp::socket socket, std::shared_ptr<const Site> site) {
  using namespace asio::experimental::awaitable_operators;
  std::string buffer;
  asio::steady_timer timer(socket.get_executor(), kRequestTimeout);
  // Whichever finishes first cancels the other. A failed read also counts as finishing, since
  // errors come back as values, so index 0 still needs its error code checked. A head that
  // outgrows the buffer limit ends as such an error and gets no reply.
  auto read =
      co_await (asio::async_read_until(socket, asio::dynamic_buffer(buffer, kMaxRequestHead),
                                       "\r\n\r\n", kNoThrow) ||
                timer.async_wait(kNoThrow));
  if (read.index() == 1) {
    log::warn(kLogTarget, "no request head within {} s, connection dropped",
              kRequestTimeout.count());
    co_return;
  }
  auto [ec, head_size] = std::get<0>(read);
  if (ec) {
    // A client that closes before completing a head is dropped without a log line.
    if (ec != asio::error::eof) log::warn(kLogTarget, "request head: {}", ec.message());
    co_return;
  }
  // The read may have taken in bytes beyond the blank line; head_size cuts them off, so only the
  // head is recorded and parsed.
  std::string_view head(buffer.data(), head_size);
  if (site->record) record_head(*site->record, head);

  http::request_parser<http::empty_body> parser;
  boost::beast::error_code parse_ec;
  parser.put(asio::buffer(head.data(), head.size()), parse_ec);
  // This stands unless the head parses completely, so malformed requests are answered too, with
  // the same faults applied.
  Reply reply{400, "text/plain", "bad request\n"};
  if (!parse_ec && parser.is_header_done()) {
    const auto& request = parser.get();
    reply = route(*site, request.method(), request.target());
    // The code logged is the one route chose; a status fault replaces it only later, in send.
    log::info(kLogTarget, "{} {} -> {}", log::escape_control(request.method_string()),
              log::escape_control(request.target()), reply.code);
  } else {
    log::info(kLogTarget, "unreadable request -> 400");
  }
  co_await send(socket, site->faults, reply);
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  socket.close(ignored);
}

}  // namespace

asio::awaitable<void> serve(tcp::acceptor& acceptor, std::shared_ptr<const Site> site) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kNoThrow);
    // Cancelling or closing the acceptor is what ends the loop; other accept errors are logged and
    // accepting goes on.
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
    if (ec) {
      log::warn(kLogTarget, "accept: {}", ec.message());
      continue;
    }
    asio::co_spawn(acceptor.get_executor(), session(std::move(socket), site), asio::detached);
  }
}

}  // namespace market_server
