// The service's shared state and its network side: the listener with its accept loop, the
// per-connection task that reads frames and writes responses, and the request dispatcher.
// `Server` is created once, never written afterwards, and shared by every connection task;
// its tables are guarded inside DatabaseManager and Arbitrator. A connection's task stays on the
// executor it was given; different connections run on any of them at once.
#pragma once

#include <amberlode/arbitration.h>
#include <amberlode/backlog.h>
#include <amberlode/database.h>
#include <amberlode/error.h>
#include <amberlode/lane_choice.h>
#include <amberlode/limits.h>
#include <amberlode/protocol.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace amberlode {

inline constexpr std::string_view kServerTarget = "amberlode_service::server";

// What one request read from a connection holds in the server's rooms for waiting requests (see
// amberlode/backlog.h): its bytes among all requests and among those of `database`'s
// connection. Given back once its work starts; `database` then names where it went.
struct WaitingCharge {
  ByteRoom::Share total;
  ByteRoom::Share in_database;
  ConnectionHandle database;
  void release() {
    total.release();
    in_database.release();
  }
};

class Server {
 public:
  // Opens the database store and registers the built-in operators.
  static ServiceResult<std::shared_ptr<Server>> create(const std::filesystem::path& data_dir,
                                                       ServerLimits limits = {});

  // Binds `listen_addr` ("ip:port", "[ipv6]:port" or "host:port") and serves it forever, and
  // each companion operator's own port beside it (amberlode/operator_ports.h; one that cannot be
  // bound is an ERROR line, the rest serve). Only returns on a bind failure of `listen_addr`:
  // Internal "Cannot bind: ...".
  // Connections are served on `lanes` (see serve); run it on the runtime's door, a thread that
  // does nothing else. Once bound, `ready_fd` gets the readiness signal (amberlode/readiness.h).
  static boost::asio::awaitable<ServiceError> run(std::shared_ptr<Server> server,
                                                  std::string listen_addr,
                                                  std::shared_ptr<LaneChoice> lanes,
                                                  std::optional<int> ready_fd = std::nullopt);

  // Accepts connections on a bound, listening `acceptor` forever, one task per connection, once
  // its peer is admitted (amberlode/peer_owner.h); with `served_operator`, a request naming
  // another operator is refused (amberlode/operator_ports.h). Each connection is served on the
  // lane `lanes` picks: with one thread behind each, a request is read, run and answered on one
  // thread. Several accept loops may share one LaneChoice. After an accept error from exhausted
  // resources (descriptors, buffers, memory) it pauses before the next accept and logs at most
  // one line per interval. Past connection_limit(), a new connection gets one Error answer
  // (SERVER_BUSY, kTooManyConnections) and is closed once its peer has had time to read it.
  static boost::asio::awaitable<void> serve(std::shared_ptr<Server> server,
                                            boost::asio::ip::tcp::acceptor acceptor,
                                            std::shared_ptr<LaneChoice> lanes,
                                            std::string served_operator = {});

  // Serves one connection until the client leaves (success) or a frame fails (the error). A frame
  // not whole within limits().frame_timeout of its first byte ends it with the Transport error
  // "Read error: frame not complete within N ms". A frame whose body would not fit the rooms for
  // waiting requests is not read further until it does (the time limit runs from then); the room
  // of its database is that of the connection's last request.
  static boost::asio::awaitable<ServiceResult<void>> handle_connection(
      std::shared_ptr<Server> server, boost::asio::ip::tcp::socket socket,
      std::string served_operator = {});

  // Answers one request; every refusal or failure becomes a Response. With `span`, failure log
  // lines are prefixed by the request's debug text (made only when a line is written). A
  // statement of the request is interrupted once the peer of `client_fd` (the connection's
  // socket, open until this completes; -1 for none) has gone. With `charge`, what the request
  // holds moves to its own database's room, and is given back once its work starts.
  boost::asio::awaitable<Response> handle_request(Request request, bool span, int client_fd = -1,
                                                  WaitingCharge* charge = nullptr) const;

  DatabaseManager& databases() const { return *databases_; }
  Arbitrator& arbitrator() const { return *arbitrator_; }
  const ServerLimits& limits() const { return limits_; }
  // The bytes of answers held now, against limits().max_answer_bytes_held.
  AnswerBytes& answer_bytes() const { return *answer_bytes_; }
  // The bytes of requests read or being read whose work has not started, against
  // limits().max_waiting_bytes_total.
  ByteRoom& waiting_bytes() const { return *waiting_bytes_; }

  // Open connections, against connection_limit(): limits().max_connections, lowered to stay
  // below the descriptor limit the process had when the server was made. enter_connection()
  // counts one more unless the limit is reached; leave_connection() gives it back.
  bool enter_connection() const;
  void leave_connection() const { open_connections_->fetch_sub(1, std::memory_order_relaxed); }
  std::size_t open_connections() const { return open_connections_->load(); }
  std::size_t connection_limit() const { return connection_limit_; }

 private:
  Server(std::shared_ptr<DatabaseManager> databases, std::shared_ptr<Arbitrator> arbitrator,
         ServerLimits limits, std::size_t connection_limit)
      : databases_(std::move(databases)),
        arbitrator_(std::move(arbitrator)),
        limits_(limits),
        connection_limit_(connection_limit),
        waiting_bytes_(std::make_unique<ByteRoom>(limits.max_waiting_bytes_total)),
        answer_bytes_(std::make_unique<AnswerBytes>(limits.max_answer_bytes_held)),
        open_connections_(std::make_unique<std::atomic<std::size_t>>(0)) {}

  std::shared_ptr<DatabaseManager> databases_;
  std::shared_ptr<Arbitrator> arbitrator_;
  ServerLimits limits_;
  std::size_t connection_limit_;
  std::unique_ptr<ByteRoom> waiting_bytes_;
  std::unique_ptr<AnswerBytes> answer_bytes_;
  std::unique_ptr<std::atomic<std::size_t>> open_connections_;
};

}  // namespace amberlode
