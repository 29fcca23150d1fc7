/*
 * Talks to the service over one blocking TCP connection and builds the JSON texts to send. A call
 * writes one frame (four length bytes, high byte first, then the body) and reads one frame back.
 * Nothing is read ahead or buffered between calls, so the stream stays in step only if each frame
 * is read to its end. The body functions need no connection and share helpers for the members that
 * requests have in common.
 */
#include <amberlode_client/client.h>

#include <platform/json_writer.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <poll.h>

#include <array>

namespace amberlode::client {

namespace asio = boost::asio;
using asio::ip::tcp;

std::string ClientError::display() const { return "Amberlode client: " + message; }

// io comes before socket because the socket refers to it: it must be built first and destroyed
// last. Held by pointer, both keep their address when a Client is moved.
struct Client::Impl {
  asio::io_context io;
  tcp::socket socket{io};
};

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here, where Impl is complete, because deleting it needs the full type. A moved-from
// Client has no Impl and can only be assigned to or destroyed.
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

ClientResult<Client> Client::connect(std::string_view address) {
  // The last colon splits the port off, as an IPv6 host has colons of its own: [::1]:5000 gives
  // [::1] and 5000, and the brackets are then removed because the resolver wants ::1.
  std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    return platform::err(ClientError{ClientErrorKind::Connect, "address needs a port"});
  }
  std::string host(address.substr(0, colon));
  std::string port(address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  auto impl = std::make_unique<Impl>();
  boost::system::error_code ec;
  tcp::resolver resolver(impl->io);
  auto endpoints = resolver.resolve(host, port, ec);
  if (!ec) asio::connect(impl->socket, endpoints, ec);
  if (ec) return platform::err(ClientError{ClientErrorKind::Connect, ec.message()});
  impl->socket.set_option(tcp::no_delay(true), ec);
  return Client(std::move(impl));
}

ClientResult<void> Client::send_raw(std::string_view bytes) {
  boost::system::error_code ec;
  asio::write(impl_->socket, asio::buffer(bytes.data(), bytes.size()), ec);
  if (ec) return platform::err(ClientError{ClientErrorKind::Io, ec.message()});
  return {};
}

ClientResult<void> Client::send_frame(std::string_view body) {
  auto n = static_cast<std::uint32_t>(body.size());
  // A body of 300 bytes has the length 0x0000012C, sent as 00 00 01 2C.
  std::array<char, 4> header{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                             static_cast<char>(n >> 8), static_cast<char>(n)};
  std::array<asio::const_buffer, 2> buffers{asio::buffer(header),
                                            asio::buffer(body.data(), body.size())};
  boost::system::error_code ec;
  asio::write(impl_->socket, buffers, ec);
  if (ec) return platform::err(ClientError{ClientErrorKind::Io, ec.message()});
  return {};
}

ClientResult<std::string> Client::read_frame() {
  std::array<unsigned char, 4> header{};
  boost::system::error_code ec;
  asio::read(impl_->socket, asio::buffer(header), ec);
  // An end before or within the length bytes is Closed; one within the body is reported as Io
  // below.
  if (ec == asio::error::eof || ec == asio::error::connection_reset) {
    return platform::err(ClientError{ClientErrorKind::Closed, "connection closed by the server"});
  }
  if (ec) return platform::err(ClientError{ClientErrorKind::Io, ec.message()});
  // Unsigned bytes, widened before the shift, keep the sign bit out of the sum: 00 00 01 2C gives
  // 256 + 44 = 300.
  std::uint32_t n = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                    (std::uint32_t{header[2]} << 8) | header[3];
  std::string body(n, '\0');
  asio::read(impl_->socket, asio::buffer(body), ec);
  if (ec) return platform::err(ClientError{ClientErrorKind::Io, ec.message()});
  return body;
}

ClientResult<std::string> Client::read_frame(std::chrono::milliseconds wait) {
  pollfd p{impl_->socket.native_handle(), POLLIN, 0};
  // Only the first byte is waited for with a limit; once something is there, read_frame() blocks
  // until the frame is complete. A closed connection also wakes poll and then comes out as Closed.
  if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) {
    return platform::err(ClientError{ClientErrorKind::Io, "timed out"});
  }
  return read_frame();
}

ClientResult<std::string> Client::call(std::string_view body) {
  if (auto sent = send_frame(body); !sent) return platform::err(std::move(sent).error());
  return read_frame();
}

ClientResult<std::string> Client::call(std::string_view body, std::chrono::milliseconds wait) {
  if (auto sent = send_frame(body); !sent) return platform::err(std::move(sent).error());
  // After a timeout the response can still arrive, and the next read on this Client would return
  // it as its own.
  return read_frame(wait);
}

bool Client::closed_by_peer(std::chrono::milliseconds wait) {
  pollfd p{impl_->socket.native_handle(), POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
  char byte;
  boost::system::error_code ec;
  // Data and an end of stream both wake poll; only a read tells them apart. A byte that does
  // arrive is taken off the stream, so the frame it began can no longer be read whole.
  std::size_t n = impl_->socket.read_some(asio::buffer(&byte, 1), ec);
  return n == 0 && (ec == asio::error::eof || ec == asio::error::connection_reset);
}

void Client::shutdown_send() {
  boost::system::error_code ec;
  impl_->socket.shutdown(tcp::socket::shutdown_send, ec);
}

namespace {

// Opens a request object for one database: its type, operator and database members.
void begin_request(platform::json::Writer& w, std::string_view type, std::string_view operator_id,
                   std::string_view database) {
  // The object stays open: the caller adds its own members and must close it.
  w.begin_object();
  w.key("type");
  w.string(type);
  w.key("operator_id");
  w.string(operator_id);
  w.key("database");
  w.string(database);
}

// The members of one statement: its text and its parameters.
void write_statement(platform::json::Writer& w, std::string_view sql,
                     const std::vector<std::string>& params) {
  // Goes into whatever object is open, the request itself or one element of operations.
  w.key("sql");
  w.string(sql);
  w.key("params");
  w.string_list(params);
}

}  // namespace

std::string query_body(std::string_view operator_id, std::string_view database,
                       std::string_view sql, const std::vector<std::string>& params) {
  platform::json::Writer w;
  begin_request(w, "Query", operator_id, database);
  write_statement(w, sql, params);
  w.end_object();
  return w.take();
}

std::string execute_body(std::string_view operator_id, std::string_view database,
                         std::string_view sql, const std::vector<std::string>& params,
                         std::string_view intent) {
  platform::json::Writer w;
  begin_request(w, "Execute", operator_id, database);
  write_statement(w, sql, params);
  // Written even when empty, so the key is present in each Execute body.
  w.key("intent");
  w.string(intent);
  w.end_object();
  return w.take();
}

std::string transaction_body(std::string_view operator_id, std::string_view database,
                             const std::vector<Op>& operations, std::string_view intent) {
  platform::json::Writer w;
  begin_request(w, "Transaction", operator_id, database);
  w.key("operations");
  w.begin_array();
  for (const Op& op : operations) {
    w.begin_object();
    write_statement(w, op.sql, op.params);
    w.end_object();
  }
  w.end_array();
  w.key("intent");
  w.string(intent);
  w.end_object();
  return w.take();
}

std::string health_body(std::optional<std::string_view> database) {
  platform::json::Writer w;
  w.begin_object();
  w.key("type");
  w.string("HealthCheck");
  // Without a database the key is left out; an empty name still writes it.
  if (database) {
    w.key("database");
    w.string(*database);
  }
  w.end_object();
  return w.take();
}

std::string info_body(std::string_view operator_id, std::string_view database) {
  platform::json::Writer w;
  begin_request(w, "DatabaseInfo", operator_id, database);
  w.end_object();
  return w.take();
}

}  // namespace amberlode::client
