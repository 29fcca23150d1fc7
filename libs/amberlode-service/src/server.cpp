#include <amberlode/frame.h>
#include <amberlode/operator_ports.h>
#include <amberlode/peer_owner.h>
#include <amberlode/readiness.h>
#include <amberlode/server.h>

#include <platform/log.h>
#include <platform/tcp_probe.h>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <exception>
#include <optional>
#include <tuple>
#include <vector>

namespace amberlode {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
namespace log = platform::log;
using namespace asio::experimental::awaitable_operators;
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// After an accept error from exhausted resources, accepting again at once fails the same way
// (the pending connection stays queued): the loop waits this long, and logs one line per interval.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
constexpr auto kAcceptErrorLogInterval = std::chrono::seconds(5);

// How long a refused connection stays open for its peer to read the refusal: closed at once with
// a request of the peer's still unread, it would be reset, and the peer could lose the answer.
// Only so many linger at once; past that one closes right after its answer.
constexpr auto kRefusalLinger = std::chrono::seconds(1);
constexpr std::size_t kMaxLingering = 64;

bool is_exhaustion(const boost::system::error_code& ec) {
  namespace errc = boost::system::errc;
  return ec == errc::too_many_files_open || ec == errc::too_many_files_open_in_system ||
         ec == errc::no_buffer_space || ec == errc::not_enough_memory;
}

std::string peer_text(const tcp::endpoint& ep) {
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

// "ip:port" or "[ipv6]:port" parsed without the resolver.
std::optional<tcp::endpoint> numeric_endpoint(std::string_view text) {
  std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  std::string_view port_text = text.substr(colon + 1);
  if (port_text.empty() || port_text.size() > 5) return std::nullopt;
  unsigned port = 0;
  for (char c : port_text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port > 65535) return std::nullopt;
  boost::system::error_code ec;
  asio::ip::address address;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    address = asio::ip::make_address_v6(std::string(host.substr(1, host.size() - 2)), ec);
  } else {
    address = asio::ip::make_address_v4(std::string(host), ec);
  }
  if (ec) return std::nullopt;
  return tcp::endpoint(address, static_cast<unsigned short>(port));
}

// Writes a frame: its header, then the chunks of its body. Most answers fit the socket buffer,
// and a direct non-blocking write saves a round through the scheduler; the rest is written
// asynchronously, and a peer that has not taken it all within `timeout` is given up on.
// `buffers` is the connection's list of pieces, reused from one answer to the next.
asio::awaitable<ServiceResult<void>> write_frame(tcp::socket& socket,
                                                 const std::array<char, 4>& header,
                                                 const ResponseBuffer& body,
                                                 std::vector<asio::const_buffer>& buffers,
                                                 std::chrono::milliseconds timeout) {
  auto failed = [](const boost::system::error_code& ec) {
    return platform::err(ServiceError::transport(fmt::format("Write error: {}", ec.message())));
  };
  buffers.clear();
  buffers.push_back(asio::buffer(header));
  for (const std::string& chunk : body.chunks()) buffers.push_back(asio::buffer(chunk));
  boost::system::error_code ec;
  std::size_t sent = socket.write_some(buffers, ec);
  if (ec && ec != asio::error::would_block && ec != asio::error::try_again) co_return failed(ec);
  // Drop what the first write took.
  auto first = buffers.begin();
  while (first != buffers.end() && sent >= first->size()) sent -= (first++)->size();
  if (first == buffers.end()) co_return ServiceResult<void>{};
  *first += sent;
  buffers.erase(buffers.begin(), first);

  asio::steady_timer timer(socket.get_executor(), timeout);
  auto done = co_await (asio::async_write(socket, buffers, kNoThrow) || timer.async_wait(kNoThrow));
  if (done.index() == 1) co_return failed(asio::error::timed_out);
  if (auto [write_ec, n] = std::get<0>(done); write_ec) co_return failed(write_ec);
  co_return ServiceResult<void>{};
}

// One connection's task: serves it, logs why it ended when that was a failure, and gives its
// places on its lane and among the server's open connections back.
asio::awaitable<void> connection_task(std::shared_ptr<Server> server, tcp::socket socket,
                                      std::shared_ptr<LaneChoice> lanes, std::size_t lane,
                                      std::string served_operator,
                                      std::shared_ptr<ConnectionShares::Port> port,
                                      std::shared_ptr<ConnectionShares::Slot> slot,
                                      std::shared_ptr<LineGate> room_warnings) {
  ServiceResult<void> result;
  // Only a companion port closes idle connections for new ones: the main port's need not say
  // when they are idle.
  auto idle_slot = served_operator.empty() ? nullptr : slot;
  try {
    result =
        co_await Server::handle_connection(server, std::move(socket), std::move(served_operator),
                                           std::move(idle_slot), std::move(room_warnings));
  } catch (const std::exception& e) {
    // Nothing is expected to throw here but memory exhaustion; the connection closes like after
    // any other failure, and the line says why.
    result = platform::err(ServiceError::internal(e.what()));
  }
  lanes->left(lane);
  server->connections().leave(*port, *slot);
  if (!result) {
    log::warn(kServerTarget, "Connection error: {}", log::escape_control(result.error().display()));
  }
}

std::optional<tcp::acceptor> bind_one(const asio::any_io_executor& ex, const tcp::endpoint& ep,
                                      boost::system::error_code& ec) {
  tcp::acceptor acceptor(ex);
  ec = {};
  acceptor.open(ep.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::nullopt;
  return acceptor;
}

asio::awaitable<std::optional<tcp::acceptor>> bind_first(std::vector<tcp::endpoint> endpoints,
                                                         boost::system::error_code& last) {
  auto ex = co_await asio::this_coro::executor;
  for (const auto& ep : endpoints) {
    boost::system::error_code ec;
    if (auto acceptor = bind_one(ex, ep, ec)) co_return acceptor;
    last = ec;
  }
  co_return std::nullopt;
}

// Reads and drops what the refused peer sends until it closes or the linger ends, then closes.
asio::awaitable<void> linger_close(tcp::socket socket,
                                   std::shared_ptr<std::atomic<std::size_t>> lingering) {
  std::array<char, 4096> sink;
  asio::steady_timer timer(socket.get_executor(), kRefusalLinger);
  for (;;) {
    auto done = co_await (socket.async_read_some(asio::buffer(sink), kNoThrow) ||
                          timer.async_wait(kNoThrow));
    if (done.index() == 1 || std::get<0>(std::get<0>(done))) break;
  }
  lingering->fetch_sub(1, std::memory_order_relaxed);
}

// One Error answer, then the end of the connection. A fresh socket's send buffer takes the short
// answer whole, so the door never waits on a refused peer.
void refuse_connection(tcp::socket socket,
                       const std::shared_ptr<std::atomic<std::size_t>>& lingering,
                       std::string_view message) {
  ResponseBuffer body = write_response(ErrorResponse{std::string(kBusyCode), std::string(message)});
  auto header = frame_header(body.size());
  if (!header) return;
  std::vector<asio::const_buffer> pieces{asio::buffer(*header)};
  for (const std::string& chunk : body.chunks()) pieces.push_back(asio::buffer(chunk));
  boost::system::error_code ec;
  socket.non_blocking(true, ec);
  socket.write_some(pieces, ec);
  socket.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) return;
  if (lingering->fetch_add(1, std::memory_order_relaxed) >= kMaxLingering) {
    lingering->fetch_sub(1, std::memory_order_relaxed);
    return;
  }
  auto ex = socket.get_executor();
  asio::co_spawn(ex, linger_close(std::move(socket), lingering), asio::detached);
}

// A context makes its reactor's descriptors at its first socket. Made while descriptors are to
// be had: made at an accept when they have run out, the failure would be an exception that ends
// the accept loop without a word.
void warm_lanes(const LaneChoice& lanes) {
  for (const auto& lane : lanes.executors()) tcp::socket warm(lane);
}

// The open connections the descriptor limit leaves room for beside what the process needs of
// its own; `wanted` when the limit cannot be read.
std::size_t connections_within_descriptors(std::size_t wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return wanted;
  const std::size_t room = limit.rlim_cur > kReservedDescriptors + 1
                               ? static_cast<std::size_t>(limit.rlim_cur) - kReservedDescriptors
                               : 1;
  return std::min(wanted, room);
}

// An accept that failed for want of resources: at most one line per interval, however many follow.
void log_exhaustion(const boost::system::error_code& ec,
                    std::optional<std::chrono::steady_clock::time_point>& last_line) {
  const auto now = std::chrono::steady_clock::now();
  if (!last_line || now - *last_line >= kAcceptErrorLogInterval) {
    log::error(kServerTarget, "Accept error: {}", ec.message());
    last_line = now;
  }
}

// Binds one companion operator's own port and serves it on its own; a port that cannot be bound
// is one ERROR line and the other addresses serve on.
void serve_operator_port(const asio::any_io_executor& ex, const std::shared_ptr<Server>& server,
                         OperatorPort own, const std::shared_ptr<LaneChoice>& lanes) {
  const std::string where = fmt::format("127.0.0.1:{}", own.port);
  boost::system::error_code ec = asio::error::invalid_argument;
  std::optional<tcp::acceptor> acceptor;
  if (own.port <= 65535) {
    acceptor =
        bind_one(ex, {asio::ip::address_v4::loopback(), static_cast<unsigned short>(own.port)}, ec);
  }
  if (!acceptor) {
    log::error(kServerTarget, "Cannot bind {} for operator '{}': {}", where, own.operator_id,
               ec.message());
    return;
  }
  log::debug(kServerTarget, "Amberlode server listening on {} for operator '{}'", where,
             own.operator_id);
  asio::co_spawn(ex, Server::serve(server, std::move(*acceptor), lanes, std::move(own.operator_id)),
                 asio::detached);
}

// How often a connection waiting for room looks whether its peer is still there: a peer gone
// gives back its room and its place among the connections within this.
constexpr auto kPeerLook = std::chrono::milliseconds(100);
// One WARN line per port per interval for connections closed for want of room in time.
constexpr auto kRoomWarningInterval = std::chrono::seconds(5);

using Clock = std::chrono::steady_clock;

enum class WaitEnd { Room, PeerGone, OutOfTime };

// Ends the wait of `claim` in `rooms` once the peer of `fd` has gone or at `limit`, saying which
// in `end`; cancelled, as the room came first.
asio::awaitable<void> watch_peer(RoomLedger* rooms, const RoomClaim* claim, int fd,
                                 Clock::time_point limit, WaitEnd* end) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_at(std::min(Clock::now() + kPeerLook, limit));
    auto [ec] = co_await timer.async_wait(kNoThrow);
    if (ec) co_return;
    if (peer_gone(fd)) {
      *end = WaitEnd::PeerGone;
    } else if (Clock::now() >= limit) {
      *end = WaitEnd::OutOfTime;
    } else {
      continue;
    }
    rooms->cancel(*claim);
    co_return;
  }
}

// Adds `bytes` to `claim` in all its rooms at once, unless the peer of `fd` goes or `limit`
// passes first; the claim is then as it was, or given back with the connection.
asio::awaitable<WaitEnd> wait_for_room(RoomLedger* rooms, RoomClaim* claim, std::size_t bytes,
                                       int fd, Clock::time_point limit) {
  if (rooms->try_take(*claim, bytes)) co_return WaitEnd::Room;
  WaitEnd end = WaitEnd::Room;
  auto done = co_await (rooms->take(*claim, bytes) || watch_peer(rooms, claim, fd, limit, &end));
  if (done.index() == 0 && !std::get<0>(done)) co_return WaitEnd::Room;
  co_return end == WaitEnd::Room ? WaitEnd::OutOfTime : end;
}

// Writes `response` into `out` as the connection's next answer. A short refusal goes instead of
// an answer there is no room to hold, never a cut one. Not a coroutine: GCC 12 frees a response
// passed into one by value twice.
void prepare_answer(Response response, ResponseBuffer& out) {
  write_response(std::move(response), out);
  if (out.refused()) {
    write_response(ErrorResponse{std::string(kBusyCode), std::string(kTooManyAnswers)}, out);
  }
}

// Sends the refusal prepared in `out` as the connection's last answer and ends it once the peer
// has had time to read it: closed with a request of the peer's still unread, the connection would
// be reset, and the peer could lose the answer.
asio::awaitable<ServiceResult<void>> refuse_and_close(tcp::socket* socket, ResponseBuffer* out,
                                                      std::vector<asio::const_buffer>* pieces,
                                                      const ServerLimits* limits) {
  auto header = frame_header(out->size(), limits->max_answer_bytes);
  if (!header) co_return platform::err(std::move(header).error());
  auto sent = co_await write_frame(*socket, *header, *out, *pieces, limits->write_timeout);
  out->clear();
  if (!sent) co_return sent;
  boost::system::error_code ec;
  socket->shutdown(tcp::socket::shutdown_send, ec);
  std::array<char, 4096> sink;
  asio::steady_timer timer(socket->get_executor(), kRefusalLinger);
  for (;;) {
    auto done = co_await (socket->async_read_some(asio::buffer(sink), kNoThrow) ||
                          timer.async_wait(kNoThrow));
    if (done.index() == 1 || std::get<0>(std::get<0>(done))) break;
  }
  co_return ServiceResult<void>{};
}

std::string port_name(std::string_view served_operator) {
  return served_operator.empty() ? std::string("the main port")
                                 : fmt::format("operator '{}'", served_operator);
}

// The answer to a request whose reading would need `needs` bytes of rooms that may hold `room`.
Response too_large(std::size_t needs, std::size_t room) {
  return ErrorResponse{std::string(kTooLargeCode),
                       fmt::format("request too large to read: reading it takes {} bytes, more "
                                   "than the {} its port's rooms may hold",
                                   needs, room)};
}

// Waits for room for `bytes` more in every room of `claim`, for at most the frame time limit.
// The connection's end when it must end: its peer gone (nothing to answer), or no room in time
// (the SERVER_BUSY answer sent, one WARN line per interval through `warnings`).
asio::awaitable<std::optional<ServiceResult<void>>> wait_or_end(
    RoomClaim* claim, std::size_t bytes, tcp::socket* socket, const std::string* served_operator,
    LineGate* warnings, ResponseBuffer* out, std::vector<asio::const_buffer>* pieces,
    const ServerLimits* limits) {
  RoomLedger& rooms = claim->ledger();
  const WaitEnd end = co_await wait_for_room(&rooms, claim, bytes, socket->native_handle(),
                                             Clock::now() + limits->frame_timeout);
  if (end == WaitEnd::Room) co_return std::nullopt;
  if (end == WaitEnd::PeerGone) {
    log::debug(kServerTarget, "Client disconnected while its request waited for room");
    co_return ServiceResult<void>{};
  }
  if (warnings == nullptr || warnings->pass()) {
    log::warn(kServerTarget, "Connection closed: no room to read its request within {} ms on {}",
              limits->frame_timeout.count(), port_name(*served_operator));
  }
  claim->release();
  prepare_answer(ErrorResponse{std::string(kBusyCode), std::string(kNoRoomInTime)}, *out);
  auto closed = co_await refuse_and_close(socket, out, pieces, limits);
  co_return closed;
}

}  // namespace

bool LineGate::pass() {
  const auto now = Clock::now().time_since_epoch().count();
  auto last = last_.load(std::memory_order_relaxed);
  do {
    if (last != std::numeric_limits<Clock::rep>::min() && now - last < interval_.count()) {
      return false;
    }
  } while (!last_.compare_exchange_weak(last, now, std::memory_order_relaxed));
  return true;
}

Server::Server(std::shared_ptr<DatabaseManager> databases, std::shared_ptr<Arbitrator> arbitrator,
               ServerLimits limits, std::size_t connection_limit, std::shared_ptr<RoomLedger> rooms)
    : databases_(std::move(databases)),
      arbitrator_(std::move(arbitrator)),
      limits_(limits),
      rooms_(std::move(rooms)),
      waiting_bytes_(std::make_unique<ByteRoom>(rooms_, limits.max_waiting_bytes_total)),
      companion_waiting_bytes_(std::make_unique<ByteRoom>(
          rooms_, limits.max_waiting_bytes_total > limits.max_waiting_bytes_per_port
                      ? limits.max_waiting_bytes_total - limits.max_waiting_bytes_per_port
                      : limits.max_waiting_bytes_total)),
      answer_bytes_(std::make_unique<AnswerBytes>(limits.max_answer_bytes_held)),
      connections_(std::make_unique<ConnectionShares>(connection_limit, limits.idle_limit)) {
  for (const OperatorPort& own : operator_ports(0)) {
    port_waiting_bytes_.emplace(
        own.operator_id, std::make_unique<ByteRoom>(rooms_, limits.max_waiting_bytes_per_port));
  }
}

ByteRoom* Server::port_waiting_bytes(std::string_view served_operator) const {
  auto it = port_waiting_bytes_.find(served_operator);
  return it == port_waiting_bytes_.end() ? nullptr : it->second.get();
}

ServiceResult<std::shared_ptr<Server>> Server::create(const std::filesystem::path& data_dir,
                                                      ServerLimits limits) {
  auto rooms = std::make_shared<RoomLedger>();
  auto databases = DatabaseManager::create(data_dir, limits.max_answer_bytes,
                                           limits.max_waiting_bytes_per_database, rooms);
  if (!databases) return platform::err(std::move(databases).error());
  auto arbitrator = std::make_shared<Arbitrator>();
  for (OperatorPolicy& policy : builtin_operators())
    arbitrator->register_operator(std::move(policy));
  const std::size_t connection_limit = connections_within_descriptors(limits.max_connections);
  if (connection_limit < limits.max_connections) {
    log::warn(kServerTarget, "Connection limit lowered to {} by the open-file limit",
              connection_limit);
  }
  log::info(kServerTarget, "Amberlode server initialized");
  return std::shared_ptr<Server>(new Server(std::move(databases).value(), std::move(arbitrator),
                                            limits, connection_limit, std::move(rooms)));
}

asio::awaitable<ServiceError> Server::run(std::shared_ptr<Server> server, std::string listen_addr,
                                          std::shared_ptr<LaneChoice> lanes,
                                          std::optional<int> ready_fd) {
  auto ex = co_await asio::this_coro::executor;
  // Before the first listener: a client that finds the address answering must find a server
  // whose lanes need no further descriptor (see serve).
  warm_lanes(*lanes);
  std::vector<tcp::endpoint> endpoints;
  if (auto ep = numeric_endpoint(listen_addr)) {
    endpoints.push_back(*ep);
  } else {
    std::size_t colon = listen_addr.rfind(':');
    if (colon == std::string::npos) {
      co_return ServiceError::internal("Cannot bind: invalid socket address");
    }
    auto port = platform::net::parse_port(std::string_view(listen_addr).substr(colon + 1));
    if (!port) co_return ServiceError::internal("Cannot bind: invalid port value");
    tcp::resolver resolver(ex);
    auto [ec, results] =
        co_await resolver.async_resolve(listen_addr.substr(0, colon), std::to_string(*port),
                                        tcp::resolver::numeric_service, kNoThrow);
    if (ec) co_return ServiceError::internal(fmt::format("Cannot bind: {}", ec.message()));
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  }
  boost::system::error_code last = asio::error::address_family_not_supported;
  if (endpoints.empty()) last = asio::error::host_not_found;
  auto acceptor = co_await bind_first(std::move(endpoints), last);
  if (!acceptor) {
    server.reset();
    co_return ServiceError::internal(fmt::format("Cannot bind: {}", last.message()));
  }
  log::info(kServerTarget, "Amberlode server listening on {}", listen_addr);
  const tcp::endpoint bound = acceptor->local_endpoint();
  warn_if_not_loopback(bound);
  for (OperatorPort& own : operator_ports(bound.port())) {
    serve_operator_port(ex, server, std::move(own), lanes);
  }
  if (ready_fd) signal_ready(*ready_fd);
  co_await serve(std::move(server), std::move(*acceptor), std::move(lanes), {});
  // Not reached: serving ends only with the process.
  co_return ServiceError::internal("Cannot bind: the listener stopped");
}

asio::awaitable<void> Server::serve(std::shared_ptr<Server> server, tcp::acceptor acceptor,
                                    std::shared_ptr<LaneChoice> lanes,
                                    std::string served_operator) {
  warm_lanes(*lanes);
  asio::steady_timer pause(acceptor.get_executor());
  std::optional<std::chrono::steady_clock::time_point> last_exhaustion_line;
  std::optional<std::chrono::steady_clock::time_point> last_refusal_line;
  auto lingering = std::make_shared<std::atomic<std::size_t>>(0);
  auto port = server->connections().add_port(!served_operator.empty());
  auto room_warnings = std::make_shared<LineGate>(kRoomWarningInterval);
  boost::system::error_code local_ec;
  const tcp protocol = acceptor.local_endpoint(local_ec).protocol();
  for (;;) {
    // Accepted on this loop's own thread, then handed to the lane that is free at that moment.
    auto [ec, socket] = co_await acceptor.async_accept(kNoThrow);
    if (ec && is_exhaustion(ec)) {
      log_exhaustion(ec, last_exhaustion_line);
      pause.expires_after(kAcceptPause);
      co_await pause.async_wait(kNoThrow);
      continue;
    }
    if (ec) {
      log::error(kServerTarget, "Accept error: {}", ec.message());
      continue;
    }
    boost::system::error_code peer_ec;
    auto peer = socket.remote_endpoint(peer_ec);
    if (log::enabled(log::Level::Debug, kServerTarget)) {
      log::debug(kServerTarget, "New connection from {}", peer_ec ? "unknown" : peer_text(peer));
    }
    // Checked before any frame is read; the socket closes when refused. Without descriptors to
    // look its peer up with, the connection waits as a failed accept would, and says so alike.
    boost::system::error_code check_ec;
    PeerCheck check;
    while ((check = check_peer(socket, check_ec)) == PeerCheck::NoResources) {
      log_exhaustion(check_ec, last_exhaustion_line);
      pause.expires_after(kAcceptPause);
      co_await pause.async_wait(kNoThrow);
    }
    if (check == PeerCheck::Refuse) continue;
    auto admitted = server->connections().enter(*port);
    if (const auto* refusal = std::get_if<ConnectionShares::Refusal>(&admitted)) {
      const bool on_port = *refusal == ConnectionShares::Refusal::Port;
      // This loop serves one port: one line per port per interval.
      const auto now = std::chrono::steady_clock::now();
      if (!last_refusal_line || now - *last_refusal_line >= kAcceptErrorLogInterval) {
        if (on_port) {
          log::warn(kServerTarget, "Connection refused: operator '{}' holds its {} connections",
                    served_operator, server->connections().port_share());
        } else {
          log::warn(kServerTarget, "Connection refused: {} connections open",
                    server->connection_limit());
        }
        last_refusal_line = now;
      }
      refuse_connection(std::move(socket), lingering,
                        on_port ? kTooManyOnPort : kTooManyConnections);
      continue;
    }
    auto slot = std::get<std::shared_ptr<ConnectionShares::Slot>>(std::move(admitted));
    std::size_t lane = lanes->pick();
    // The socket moves to the lane's reactor: its descriptor is handed over, not copied.
    boost::system::error_code move_ec;
    tcp::socket on_lane(lanes->executor(lane));
    int fd = socket.release(move_ec);
    if (!move_ec) {
      on_lane.assign(protocol, fd, move_ec);
      if (move_ec) ::close(fd);
    }
    if (move_ec) {
      lanes->left(lane);
      server->connections().leave(*port, *slot);
      log::error(kServerTarget, "Accept error: {}", move_ec.message());
      continue;
    }
    asio::co_spawn(lanes->executor(lane),
                   connection_task(server, std::move(on_lane), lanes, lane, served_operator, port,
                                   std::move(slot), room_warnings),
                   asio::detached);
  }
}

asio::awaitable<ServiceResult<void>> Server::handle_connection(
    std::shared_ptr<Server> server, tcp::socket socket, std::string served_operator,
    std::shared_ptr<ConnectionShares::Slot> slot, std::shared_ptr<LineGate> room_warnings) {
  boost::system::error_code ignored;
  // Length and body leave in one write; without this a small reply waits for a delayed ACK.
  socket.set_option(tcp::no_delay(true), ignored);
  socket.non_blocking(true, ignored);
  FrameDecoder decoder;
  RequestReader reader;
  const ServerLimits& limits = server->limits();
  ResponseBuffer out(limits.max_answer_bytes, &server->answer_bytes());
  std::vector<asio::const_buffer> pieces;
  // The filter is fixed at start-up; asking once per connection keeps the check off the hot path.
  const bool span = log::enabled(log::Level::Info, kServerTarget);
  // A frame once begun must arrive whole in time. Only a frame that came in parts arms the timer;
  // an idle connection waits between frames for as long as it likes.
  std::optional<Clock::time_point> frame_began;  // when the next frame's first byte arrived
  asio::steady_timer frame_timer(socket.get_executor());
  // What the request being read holds of the rooms for waiting requests, and the database of the
  // last one: a connection mostly asks the same database, so its next request waits for room
  // there before it is read.
  WaitingCharge charge;
  ConnectionHandle last_database;
  ByteRoom* const port_room = server->port_waiting_bytes(served_operator);
  ByteRoom* const companions_room =
      port_room != nullptr ? &server->companion_waiting_bytes() : nullptr;
  ByteRoom* const total_room = &server->waiting_bytes();
  // The most one request may ever hold: what every room of its port may hold. A database's room
  // takes more than its bound once it holds nothing else.
  const std::size_t ceiling = RoomClaim({port_room, companions_room, total_room}).least_limit();
  for (;;) {
    auto body = decoder.next();
    if (!body) co_return platform::err(std::move(body).error());
    if (!body->has_value()) {
      if (auto length = decoder.announced();
          length && *length > kAlwaysReadRequestBytes && !charge.claim.has_rooms()) {
        ByteRoom* database_room = last_database ? &last_database->waiting_bytes() : nullptr;
        charge.claim = RoomClaim({port_room, companions_room, database_room, total_room});
        charge.in_database = database_room;
        if (*length > ceiling) {
          // Never to be met: its body is not read, so the connection cannot go on after it.
          prepare_answer(too_large(*length, ceiling), out);
          auto closed = co_await refuse_and_close(&socket, &out, &pieces, &limits);
          co_return closed;
        }
        auto ended = co_await wait_or_end(&charge.claim, *length, &socket, &served_operator,
                                          room_warnings.get(), &out, &pieces, &limits);
        if (ended) co_return std::move(*ended);
        // The wait was the server's: the peer's time for the frame starts now.
        frame_began = Clock::now();
      }
      auto space = decoder.prepare();
      auto into = asio::buffer(space.data(), space.size());
      boost::system::error_code ec;
      std::size_t n = 0;
      if (!frame_began) {
        // Nothing of a request here: the connection is idle until bytes come.
        if (slot) slot->idle(socket.native_handle());
        std::tie(ec, n) = co_await socket.async_read_some(into, kNoThrow);
        if (slot) slot->busy();
      } else {
        frame_timer.expires_at(*frame_began + limits.frame_timeout);
        auto done =
            co_await (socket.async_read_some(into, kNoThrow) || frame_timer.async_wait(kNoThrow));
        if (done.index() == 1) {
          // A stalled peer is its own fault, not the server's: many at once are many lines.
          log::debug(kServerTarget, "Connection closed: frame not complete within {} ms",
                     limits.frame_timeout.count());
          co_return ServiceResult<void>{};
        }
        std::tie(ec, n) = std::get<0>(done);
      }
      if (ec) {
        if (ec == asio::error::eof && decoder.between_frames()) {
          log::debug(kServerTarget, "Client disconnected");
          co_return ServiceResult<void>{};
        }
        co_return platform::err(
            ServiceError::transport(fmt::format("Read error: {}", ec.message())));
      }
      decoder.commit(n);
      if (!frame_began) frame_began = Clock::now();
      continue;
    }
    // A body read whole with its length is held as well, past the bound if need be. Reading a
    // request may take many times its bytes (an empty text: 3 bytes sent, some 100 while read),
    // and a read request waits holding its read form: what reading takes is held before it
    // starts, in all its rooms at once. A body of up to 64 KiB is read whatever that takes.
    const std::string_view text = **body;
    const ValueBound bound = value_bound(text);
    const std::size_t reading = text.size() + reading_bytes(bound);
    std::optional<Response> response;
    if (!charge.claim.has_rooms()) {
      charge.claim = RoomClaim({port_room, companions_room, total_room});
      charge.claim.force(reading);
    } else if (reading > charge.claim.bytes()) {
      if (reading > ceiling) {
        response = too_large(reading, ceiling);
      } else {
        auto ended =
            co_await wait_or_end(&charge.claim, reading - charge.claim.bytes(), &socket,
                                 &served_operator, room_warnings.get(), &out, &pieces, &limits);
        if (ended) co_return std::move(*ended);
      }
    }

    if (!response) {
      std::optional<Request> request;
      if (auto read = reader.read(text, bound.values); read) {
        request = std::move(read).value();
      } else {
        co_return platform::err(
            ServiceError::validation(fmt::format("Invalid JSON: {}", read.error())));
      }
      // Written as two statements: GCC 12 frees the response twice with co_await in a ?: operand.
      response = refuse_on_port(*request, served_operator);
      if (!response) {
        // While it waits for its database the request holds its read form only, and the rooms
        // hold as much for it.
        decoder.shrink();
        if (charge.claim.bytes() > kAlwaysReadRequestBytes) {
          charge.claim.shrink_to(held_bytes(*request));
        }
        response = co_await server->handle_request(std::move(*request), span,
                                                   socket.native_handle(), &charge);
      }
    }
    if (charge.database) last_database = std::move(charge.database);
    charge.release();

    prepare_answer(std::move(*response), out);
    auto header = frame_header(out.size(), limits.max_answer_bytes);
    if (!header) co_return platform::err(std::move(header).error());
    auto sent = co_await write_frame(socket, *header, out, pieces, limits.write_timeout);
    // A large answer is given back at once, not held until the next request.
    out.clear();
    if (!sent) co_return sent;
    // Bytes of the next frame that came while this request ran or was answered: the peer's time
    // for that frame starts now, never during the server's own work.
    frame_began = decoder.empty() ? std::nullopt : std::optional(Clock::now());
  }
}

}  // namespace amberlode
