// fake-chat: a local HTTPS chat-completion endpoint for tests and demos. It answers
// GET /v1/models, POST /v1/models/load and POST /v1/chat/completions, by default as a working
// endpoint with one model that echoes the last user message, or as a script says.
//
//   fake-chat --cert leaf.pem --key leaf.key [--port N] [--port-file F] [--script F] [--record F]
//
// --port 0 (the default) picks a free port; the port is printed on standard output as
// "fake-chat listening on 127.0.0.1:PORT" and, with --port-file, written to that file (renamed
// into place, so a reader never sees half of it).
// --script: a JSON object mapping a path to a list of replies, served in order, the last one
// again once the list is used up. A reply is {"status": 200, "body": "…", "stall": "…"}:
// "status" defaults to 200, "body" to empty ("body_hex" gives raw bytes instead); "stall" is
// "before_head" (never answer) or "after_head" (send the head announcing the body, then nothing
// more). "echo": true answers as the working endpoint does; "delay_ms" holds any answer that
// long (a slow model), other connections being served meanwhile.
// --record: every request, as one JSON line {"method", "target", "headers" (names in lower
// case), "body"}, appended and flushed before the reply is sent; and {"event": "closed",
// "target"} when the client hangs up on a stalled answer.
// Single-threaded; runs until killed.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/json.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace json = boost::json;
using asio::ip::tcp;

enum class Stall { None, BeforeHead, AfterHead };

struct Reply {
  unsigned status = 200;
  std::string body;
  Stall stall = Stall::None;
  bool echo = false;
  int delay_ms = 0;
};

struct Options {
  std::string cert;
  std::string key;
  unsigned short port = 0;
  std::string port_file;
  std::string script;
  std::string record;
};

// The scripted replies of one path and how many were served.
struct Route {
  std::vector<Reply> replies;
  std::size_t served = 0;
};

// Everything the connections share; one thread, so no lock.
struct Server {
  std::map<std::string, Route> routes;
  std::ofstream record;
};

std::optional<Options> parse_args(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string name = argv[i];
    std::string value = argv[i + 1];
    if (name == "--cert") {
      o.cert = value;
    } else if (name == "--key") {
      o.key = value;
    } else if (name == "--port") {
      o.port = static_cast<unsigned short>(std::stoul(value));
    } else if (name == "--port-file") {
      o.port_file = value;
    } else if (name == "--script") {
      o.script = value;
    } else if (name == "--record") {
      o.record = value;
    } else {
      return std::nullopt;
    }
  }
  if (argc % 2 == 0 || o.cert.empty() || o.key.empty()) return std::nullopt;
  return o;
}

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// "61ff" → the two bytes 'a', 0xff: bodies that are not UTF-8.
std::string from_hex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

std::map<std::string, Route> load_script(const std::string& path) {
  std::map<std::string, Route> routes;
  if (path.empty()) return routes;
  json::object script = json::parse(read_all(path)).as_object();
  for (const auto& [target, list] : script) {
    Route route;
    for (const json::value& item : list.as_array()) {
      const json::object& r = item.as_object();
      Reply reply;
      if (auto* s = r.if_contains("status"))
        reply.status = static_cast<unsigned>(s->to_number<int>());
      if (auto* b = r.if_contains("body")) reply.body = std::string(b->as_string());
      if (auto* h = r.if_contains("body_hex")) reply.body = from_hex(h->as_string());
      if (auto* st = r.if_contains("stall")) {
        reply.stall = st->as_string() == "before_head" ? Stall::BeforeHead : Stall::AfterHead;
      }
      if (auto* e = r.if_contains("echo")) reply.echo = e->as_bool();
      if (auto* d = r.if_contains("delay_ms")) reply.delay_ms = d->to_number<int>();
      route.replies.push_back(std::move(reply));
    }
    routes.emplace(std::string(target), std::move(route));
  }
  return routes;
}

// The working endpoint's answers when the script has nothing for a path.
Reply default_reply(const http::request<http::string_body>& req) {
  const std::string target(req.target());
  if (req.method() == http::verb::get && target == "/v1/models") {
    return {200, R"({"object":"list","data":[{"id":"fake-model","object":"model"}]})"};
  }
  if (req.method() == http::verb::post && target == "/v1/models/load") {
    return {200, R"({"status":"loaded"})"};
  }
  if (req.method() == http::verb::post && target == "/v1/chat/completions") {
    std::string last;
    json::error_code ec;
    json::value body = json::parse(req.body(), ec);
    if (!ec && body.is_object()) {
      if (auto* messages = body.as_object().if_contains("messages");
          messages && messages->is_array()) {
        for (const json::value& m : messages->as_array()) {
          if (m.is_object() && m.as_object().if_contains("content") &&
              m.as_object().at("content").is_string()) {
            last = std::string(m.as_object().at("content").as_string());
          }
        }
      }
    }
    json::object message{{"role", "assistant"}, {"content", "Écho : " + last}};
    json::object reply{{"object", "chat.completion"},
                       {"choices", json::array{json::object{{"index", 0}, {"message", message}}}}};
    return {200, json::serialize(reply)};
  }
  return {404, R"({"error":"not found"})"};
}

Reply next_reply(Server& server, const http::request<http::string_body>& req) {
  auto it = server.routes.find(std::string(req.target()));
  if (it == server.routes.end() || it->second.replies.empty()) return default_reply(req);
  Route& route = it->second;
  std::size_t index = std::min(route.served, route.replies.size() - 1);
  ++route.served;
  const Reply& scripted = route.replies[index];
  if (!scripted.echo) return scripted;
  Reply echoed = default_reply(req);
  echoed.delay_ms = scripted.delay_ms;
  return echoed;
}

void record(Server& server, const http::request<http::string_body>& req) {
  if (!server.record.is_open()) return;
  json::object headers;
  for (const auto& field : req) {
    std::string name(field.name_string());
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    headers[name] = std::string(field.value());
  }
  json::object line{{"method", std::string(req.method_string())},
                    {"target", std::string(req.target())},
                    {"headers", headers},
                    {"body", req.body()}};
  server.record << json::serialize(line) << '\n';
  server.record.flush();
}

void record_closed(Server& server, const std::string& target) {
  if (!server.record.is_open()) return;
  json::object line{{"event", "closed"}, {"target", target}};
  server.record << json::serialize(line) << '\n';
  server.record.flush();
}

// A stalled answer: nothing more is sent until the client hangs up, which is recorded.
template <typename Stream>
asio::awaitable<void> hold_until_closed(Server& server, Stream& stream, const std::string& target) {
  char byte = 0;
  beast::error_code ec;
  while (!ec) {
    co_await stream.async_read_some(asio::buffer(&byte, 1),
                                    asio::redirect_error(asio::use_awaitable, ec));
  }
  record_closed(server, target);
}

asio::awaitable<void> session(std::shared_ptr<Server> server, tcp::socket socket,
                              asio::ssl::context& tls) {
  beast::ssl_stream<beast::tcp_stream> stream(std::move(socket), tls);
  try {
    co_await stream.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
    beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> req;
      co_await http::async_read(stream, buffer, req, asio::use_awaitable);
      record(*server, req);
      Reply reply = next_reply(*server, req);
      if (reply.delay_ms > 0) {
        asio::steady_timer delay(stream.get_executor(), std::chrono::milliseconds(reply.delay_ms));
        co_await delay.async_wait(asio::use_awaitable);
      }
      if (reply.stall == Stall::BeforeHead) {
        co_await hold_until_closed(*server, stream, std::string(req.target()));
        co_return;
      }

      http::response<http::string_body> res{static_cast<http::status>(reply.status), req.version()};
      res.set(http::field::server, "fake-chat");
      res.set(http::field::content_type, "application/json");
      res.keep_alive(req.keep_alive());
      if (reply.stall == Stall::AfterHead) {
        // The head promises the body; none of it follows.
        res.content_length(reply.body.size() + 1);
        http::response_serializer<http::string_body> sr(res);
        co_await http::async_write_header(stream, sr, asio::use_awaitable);
        co_await hold_until_closed(*server, stream, std::string(req.target()));
        co_return;
      }
      res.body() = reply.body;
      res.prepare_payload();
      co_await http::async_write(stream, res, asio::use_awaitable);
      if (!req.keep_alive()) break;
    }
    beast::error_code ec;
    stream.shutdown(ec);
  } catch (const std::exception&) {
    // The client went away or spoke something else: the connection ends.
  }
}

asio::awaitable<void> listen(std::shared_ptr<Server> server, tcp::acceptor acceptor,
                             asio::ssl::context& tls) {
  for (;;) {
    tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
    asio::co_spawn(acceptor.get_executor(), session(server, std::move(socket), tls),
                   asio::detached);
  }
}

void announce_port(const Options& options, unsigned short port) {
  std::cout << "fake-chat listening on 127.0.0.1:" << port << std::endl;
  if (options.port_file.empty()) return;
  std::string partial = options.port_file + ".part";
  { std::ofstream(partial, std::ios::trunc) << port << '\n'; }
  std::filesystem::rename(partial, options.port_file);
}

}  // namespace

int main(int argc, char** argv) {
  auto options = parse_args(argc, argv);
  if (!options) {
    std::cerr << "usage: fake-chat --cert FILE --key FILE [--port N] [--port-file FILE] "
                 "[--script FILE] [--record FILE]\n";
    return 2;
  }
  try {
    auto server = std::make_shared<Server>();
    server->routes = load_script(options->script);
    if (!options->record.empty()) server->record.open(options->record, std::ios::app);

    asio::ssl::context tls(asio::ssl::context::tls_server);
    tls.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                    asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                    asio::ssl::context::no_tlsv1_1);
    tls.use_certificate_chain_file(options->cert);
    tls.use_private_key_file(options->key, asio::ssl::context::pem);

    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), options->port));
    announce_port(*options, acceptor.local_endpoint().port());
    asio::co_spawn(io, listen(server, std::move(acceptor), tls), asio::detached);
    io.run();
  } catch (const std::exception& e) {
    std::cerr << "fake-chat: " << e.what() << '\n';
    return 1;
  }
  return 0;
}
