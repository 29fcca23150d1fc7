// Browser host: HTTP + WebSocket on 127.0.0.1 with Boost.Beast. Network I/O runs on the thread
// that called run_browser; the runtime on its UI thread. The page and its script are served
// only with the token of the printed URL and the exact Host, and only to this account's
// connections; the WebSocket additionally needs our own Origin. One page at a time shows the
// runtime (a reload reconnects and is sent the whole tree again); a page of another tab waits,
// told so, until it asks to take the runtime over, and the page it took it from then waits in
// turn. Nothing of what passes through is logged.
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <platform/log.h>
#include <platform/tcp_owner.h>
#include <pthread.h>
#include <unistd.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "page.h"
#include "ui/host.h"
#include "ui_thread.h"

namespace ui {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

constexpr std::string_view kTarget = "ui";
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
constexpr auto kHttpTimeout = std::chrono::seconds(30);
constexpr auto kHandoverGrace = std::chrono::milliseconds(500);
constexpr auto kHandoverStep = std::chrono::milliseconds(25);
constexpr std::size_t kHeaderLimit = 8 * 1024;
constexpr std::size_t kBodyLimit = 64 * 1024;
// An event message is a few hundred bytes; a pasted text in a field may be long, not endless.
constexpr std::size_t kMessageLimit = 1024 * 1024;
// Tabs of one person waiting beside the page that shows the runtime; one more is refused.
constexpr std::size_t kWaitingPageLimit = 8;
// The host's own messages to a page and the one it takes from a waiting page (see run_browser).
constexpr std::string_view kElsewhereMessage = R"({"host":"elsewhere"})";
constexpr std::string_view kMovedMessage = R"({"host":"moved"})";
constexpr std::string_view kTakeMessage = R"({"host":"take"})";

// 128 random bits as 32 lower-case hex digits.
std::string random_token() {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (unsigned char b : bytes) {
    token += kHex[b >> 4];
    token += kHex[b & 0xf];
  }
  return token;
}

struct Target {
  std::string_view path;
  std::string_view token;  // empty when the query has none
};

// "/path?a=1&token=x" → path and the token parameter. Our token is hex, so it never needs
// percent-decoding; any other spelling simply does not match.
Target split_target(std::string_view target) {
  Target out;
  auto q = target.find('?');
  out.path = target.substr(0, q);
  if (q == std::string_view::npos) return out;
  std::string_view query = target.substr(q + 1);
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    if (pair.substr(0, 6) == "token=") out.token = pair.substr(6);
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

// One connected page. Net thread only.
struct Client {
  explicit Client(websocket::stream<beast::tcp_stream> s) : ws(std::move(s)) {}

  websocket::stream<beast::tcp_stream> ws;
  std::deque<std::string> outbox;
  bool writing = false;
  // Non-zero while this page shows the runtime: the number of that attachment, so that batches
  // the runtime made for an earlier one never reach it.
  std::uint64_t session = 0;
};

asio::awaitable<void> write_loop(std::shared_ptr<Client> client) {
  client->writing = true;
  while (!client->outbox.empty()) {
    client->ws.text(true);
    auto [ec, n] = co_await client->ws.async_write(asio::buffer(client->outbox.front()), kUseTuple);
    if (ec) {
      client->outbox.clear();
      break;
    }
    client->outbox.pop_front();
  }
  client->writing = false;
}

void send_to(const std::shared_ptr<Client>& client, std::string batch) {
  client->outbox.push_back(std::move(batch));
  if (!client->writing)
    asio::co_spawn(client->ws.get_executor(), write_loop(client), asio::detached);
}

// Whether the peer's socket belongs to this process's account, known from the kernel's socket
// look-up as the database service knows its callers. Another account on this machine may have
// read the page's URL, token included, from a browser's command line.
bool same_account(tcp::socket& socket) {
  auto owner = platform::net::peer_owner(socket.native_handle());
  if (!owner) {
    if (owner.error() == ENOTCONN) return false;  // gone already
    platform::log::warn(kTarget, "Connection refused: the peer's account cannot be known: {}",
                        beast::error_code(owner.error(), beast::system_category()).message());
    return false;
  }
  if (!owner->uid) {
    platform::log::debug(kTarget, "Connection refused: the peer's socket is gone");
    return false;
  }
  if (*owner->uid == ::geteuid()) return true;
  platform::log::warn(kTarget, "Connection refused: peer belongs to uid {}", *owner->uid);
  return false;
}

class BrowserServer {
 public:
  BrowserServer(asio::io_context& net, const WindowOptions& options)
      : net_(net), acceptor_(net), options_(options), token_(random_token()) {}

  // Binds 127.0.0.1 on a port the system picks. Returns the page URL, or empty on failure.
  std::string listen() {
    if (token_.empty()) {
      platform::log::error(kTarget, "No random source for the page token");
      return {};
    }
    beast::error_code ec;
    tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
    acceptor_.open(endpoint.protocol(), ec);
    if (!ec) acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      platform::log::error(kTarget, "Cannot listen on 127.0.0.1: {}", ec.message());
      return {};
    }
    const auto port = acceptor_.local_endpoint().port();
    host_ = "127.0.0.1:" + std::to_string(port);
    origin_ = "http://" + host_;
    page_ = detail::page_html(options_, "shim.js?token=" + token_);
    csp_ = detail::content_security_policy("ws://" + host_);
    return origin_ + "/?token=" + token_;
  }

  void start(detail::UiThread& ui) {
    ui_ = &ui;
    asio::co_spawn(net_, accept_loop(), asio::detached);
  }

  // Closes the listening socket and the connected pages; running requests end with them.
  void stop() {
    beast::error_code ec;
    acceptor_.close(ec);
    if (client_) beast::get_lowest_layer(client_->ws).socket().close(ec);
    for (const auto& page : waiting_) beast::get_lowest_layer(page->ws).socket().close(ec);
  }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(kUseTuple);
      if (ec == asio::error::operation_aborted || !acceptor_.is_open()) co_return;
      if (ec) continue;
      asio::co_spawn(net_, serve(std::move(socket)), asio::detached);
    }
  }

  bool token_ok(std::string_view given) const {
    return given.size() == token_.size() &&
           CRYPTO_memcmp(given.data(), token_.data(), token_.size()) == 0;
  }

  asio::awaitable<void> respond(beast::tcp_stream& stream,
                                const http::request<http::string_body>& req, http::status status,
                                std::string body, std::string_view type) {
    http::response<http::string_body> res{status, req.version()};
    res.set(http::field::content_type, type);
    res.set(http::field::cache_control, "no-store");
    res.set("Referrer-Policy", "no-referrer");
    res.set("X-Content-Type-Options", "nosniff");
    res.set("Content-Security-Policy", csp_);
    res.keep_alive(req.keep_alive() && status == http::status::ok);
    res.body() = std::move(body);
    res.prepare_payload();
    co_await http::async_write(stream, res, kUseTuple);
  }

  asio::awaitable<void> refuse(beast::tcp_stream& stream,
                               const http::request<http::string_body>& req, http::status status) {
    co_await respond(stream, req, status, std::string(http::obsolete_reason(status)),
                     "text/plain; charset=utf-8");
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    // Closed before anything of the request is read.
    if (!same_account(socket)) co_return;
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    for (;;) {
      stream.expires_after(kHttpTimeout);
      http::request_parser<http::string_body> parser;
      parser.header_limit(kHeaderLimit);
      parser.body_limit(kBodyLimit);
      auto [ec, n] = co_await http::async_read(stream, buffer, parser, kUseTuple);
      if (ec) co_return;
      http::request<http::string_body> req = parser.release();

      // A page reached through another host name (DNS rebinding) is not ours.
      if (req[http::field::host] != host_) {
        platform::log::warn(kTarget, "Refused a request with a foreign Host");
        co_await refuse(stream, req, http::status::forbidden);
        co_return;
      }
      const Target target = split_target(req.target());

      if (websocket::is_upgrade(req)) {
        if (target.path != "/ws" || !token_ok(target.token)) {
          platform::log::warn(kTarget, "Refused a WebSocket without the page token");
          co_await refuse(stream, req, http::status::forbidden);
          co_return;
        }
        if (req[http::field::origin] != origin_) {
          platform::log::warn(kTarget, "Refused a WebSocket from a foreign Origin");
          co_await refuse(stream, req, http::status::forbidden);
          co_return;
        }
        // A reloading page opens its new socket right after closing the old one; give the old
        // one a moment to be noticed before calling the newcomer a second client.
        for (auto waited = std::chrono::milliseconds(0); client_ && waited < kHandoverGrace;
             waited += kHandoverStep) {
          asio::steady_timer timer(net_, kHandoverStep);
          co_await timer.async_wait(kUseTuple);
        }
        if (client_ && waiting_.size() >= kWaitingPageLimit) {
          platform::log::warn(kTarget, "Refused a page: too many tabs are waiting");
          co_await refuse(stream, req, http::status::conflict);
          co_return;
        }
        stream.expires_never();
        // The slot is taken before the handshake suspends, so that a page knocking meanwhile
        // finds it taken and waits.
        auto client =
            std::make_shared<Client>(websocket::stream<beast::tcp_stream>(std::move(stream)));
        if (client_) {
          waiting_.push_back(client);
        } else {
          client_ = client;
        }
        co_await serve_page(std::move(client), std::move(req));
        co_return;
      }

      if (req.method() != http::verb::get) {
        co_await refuse(stream, req, http::status::method_not_allowed);
        co_return;
      }
      // Browsers ask for the icon without the token; it holds nothing of the page's.
      if (target.path == "/favicon.ico") {
        if (options_.icon_svg.empty()) {
          co_await refuse(stream, req, http::status::not_found);
          co_return;
        }
        co_await respond(stream, req, http::status::ok, options_.icon_svg, "image/svg+xml");
        if (!req.keep_alive()) co_return;
        continue;
      }
      if (!token_ok(target.token)) {
        platform::log::warn(kTarget, "Refused a request without the page token");
        co_await refuse(stream, req, http::status::forbidden);
        co_return;
      }
      if (target.path == "/") {
        co_await respond(stream, req, http::status::ok, page_, "text/html; charset=utf-8");
      } else if (target.path == "/shim.js") {
        co_await respond(stream, req, http::status::ok, std::string(detail::shim_js()),
                         "text/javascript; charset=utf-8");
      } else {
        co_await refuse(stream, req, http::status::not_found);
        co_return;
      }
      if (!req.keep_alive()) co_return;
    }
  }

  // One connected page: the runtime's while it is `client_` (its events go to the runtime), a
  // waiting one otherwise (it may only ask to take the runtime over), until the socket closes.
  asio::awaitable<void> serve_page(std::shared_ptr<Client> client,
                                   http::request<http::string_body> req) {
    auto& ws = client->ws;
    auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
    // Pings find a page that vanished without closing, so that its reload can connect.
    timeouts.idle_timeout = std::chrono::seconds(30);
    timeouts.keep_alive_pings = true;
    ws.set_option(timeouts);
    ws.read_message_max(kMessageLimit);
    auto [ec] = co_await ws.async_accept(req, kUseTuple);
    if (ec) {
      forget(client);
      co_return;
    }
    // Patch batches are small and answer a key press: they must not wait for an ACK.
    beast::error_code nodelay_ec;
    beast::get_lowest_layer(ws).socket().set_option(tcp::no_delay(true), nodelay_ec);

    if (client_ == client) {
      platform::log::info(kTarget, "Page connected");
      attach(client);
    } else {
      // Another tab shows the runtime: this one says so and offers to take it over.
      platform::log::info(kTarget, "A page waits: another tab shows the program");
      send_to(client, std::string(kElsewhereMessage));
    }

    beast::flat_buffer buffer;
    for (;;) {
      auto [rec, n] = co_await ws.async_read(buffer, kUseTuple);
      if (rec) break;
      // Beast has already refused a text frame that is not UTF-8; binary frames are not ours.
      if (ws.got_text()) {
        std::string message = beast::buffers_to_string(buffer.data());
        if (client_ == client) {
          ui_->post([message = std::move(message)](Bridge& bridge) { bridge.deliver(message); });
        } else if (message == kTakeMessage) {
          take_over(client);
        }
        // Anything else from a waiting page is dropped: it shows nothing of the runtime's.
      }
      buffer.consume(buffer.size());
    }

    const bool was_shown = client_ == client;
    forget(client);
    if (was_shown) {
      platform::log::info(kTarget, "Page disconnected");
      ui_->post([](Bridge& bridge) { bridge.detach(); });
    } else {
      platform::log::info(kTarget, "A waiting page left");
    }
  }

  // The runtime sends `client` the whole tree, then every change, until another page takes it.
  void attach(const std::shared_ptr<Client>& client) {
    const std::uint64_t session = ++sessions_;
    client->session = session;
    std::weak_ptr<Client> weak = client;
    auto executor = client->ws.get_executor();
    ui_->post([weak, executor, session](Bridge& bridge) {
      bridge.attach([weak, executor, session](std::string batch) {
        asio::post(executor, [weak, session, batch = std::move(batch)]() mutable {
          auto c = weak.lock();
          if (c && c->session == session) send_to(c, std::move(batch));
        });
      });
    });
  }

  // A waiting page asked for the runtime: the page that showed it waits in its place, told it
  // was moved (it may take it back the same way).
  void take_over(const std::shared_ptr<Client>& newcomer) {
    std::erase(waiting_, newcomer);
    if (std::shared_ptr<Client> previous = std::exchange(client_, newcomer)) {
      previous->session = 0;
      waiting_.push_back(previous);
      send_to(previous, std::string(kMovedMessage));
    }
    platform::log::info(kTarget, "Page moved to another tab");
    attach(newcomer);
  }

  void forget(const std::shared_ptr<Client>& client) {
    if (client_ == client) client_.reset();
    std::erase(waiting_, client);
  }

  asio::io_context& net_;
  tcp::acceptor acceptor_;
  WindowOptions options_;
  std::string token_;
  std::string host_;    // "127.0.0.1:PORT", the only Host we answer
  std::string origin_;  // "http://127.0.0.1:PORT", the only Origin of a WebSocket
  std::string page_;
  std::string csp_;
  detail::UiThread* ui_ = nullptr;
  // Net thread only: the page that shows the runtime, the pages of other tabs that wait, and the
  // number of attachments so far.
  std::shared_ptr<Client> client_;
  std::vector<std::shared_ptr<Client>> waiting_;
  std::uint64_t sessions_ = 0;
};

}  // namespace

int run_browser(const WindowOptions& options, AppFactory factory) {
  asio::io_context net;
  // Handled before anything else starts, then unblocked for a caller that held them back.
  asio::signal_set signals(net, SIGINT, SIGTERM);
  sigset_t termination;
  sigemptyset(&termination);
  sigaddset(&termination, SIGINT);
  sigaddset(&termination, SIGTERM);
  pthread_sigmask(SIG_UNBLOCK, &termination, nullptr);

  BrowserServer server(net, options);
  const std::string url = server.listen();
  if (url.empty()) return 1;

  detail::UiThread ui(std::move(factory), options.on_close);
  server.start(ui);

  signals.async_wait([&](const beast::error_code& ec, int) {
    if (ec) return;
    platform::log::info(kTarget, "Stopping the browser host");
    server.stop();
    net.stop();
  });

  if (options.on_open) options.on_open(url);
  std::printf("Velmora UI: %s\n", url.c_str());
  std::fflush(stdout);
  platform::log::info(kTarget, "Browser host listening on 127.0.0.1");

  for (;;) {
    try {
      net.run();
      break;
    } catch (const std::exception& e) {
      platform::log::error(kTarget, "Browser host handler failed: {}", e.what());
    }
  }
  ui.stop();
  return 0;
}

}  // namespace ui
