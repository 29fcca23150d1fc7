// The service's shared state and its network side: the listener with its accept loop, the
// per-connection task that reads frames and writes responses, and the request dispatcher.
// `Server` is created once, never written afterwards, and shared by every connection task;
// its tables are guarded inside DatabaseManager and Arbitrator. A connection's task stays on the
// executor it was given; different connections run on any of them at once.
#pragma once

#include <amberlode/arbitration.h>
#include <amberlode/backlog.h>
#include <amberlode/connection_shares.h>
#include <amberlode/database.h>
#include <amberlode/error.h>
#include <amberlode/lane_choice.h>
#include <amberlode/limits.h>
#include <amberlode/protocol.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace amberlode {

inline constexpr std::string_view kServerTarget = "amberlode_service::server";

// What one request read from a connection holds in the server's rooms for waiting requests (see
// amberlode/backlog.h): the same bytes among all requests, among those of its port and of all
// companion ports (read on a companion operator's port) and, once known, among those of its
// database (`in_database`). Given back once its work starts; `database` then names where it went.
struct WaitingCharge {
  RoomClaim claim;
  ByteRoom* in_database = nullptr;
  ConnectionHandle database;
  void release() {
    claim.release();
    in_database = nullptr;
  }
};

// Lets one line through per interval at most, whichever thread asks. Starts open.
class LineGate {
 public:
  explicit LineGate(std::chrono::steady_clock::duration interval) : interval_(interval) {}
  bool pass();

 private:
  const std::chrono::steady_clock::duration interval_;
  std::atomic<std::chrono::steady_clock::rep> last_{
      std::numeric_limits<std::chrono::steady_clock::rep>::min()};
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
  // one line per interval. A new connection the shares refuse (amberlode/connection_shares.h)
  // gets one Error answer (SERVER_BUSY: kTooManyOnPort past its port's share, else
  // kTooManyConnections) and is closed once its peer has had time to read it; one WARN line per
  // port per interval says so.
  static boost::asio::awaitable<void> serve(std::shared_ptr<Server> server,
                                            boost::asio::ip::tcp::acceptor acceptor,
                                            std::shared_ptr<LaneChoice> lanes,
                                            std::string served_operator = {});

  // Serves one connection until the client leaves (success) or a frame fails (the error). A frame
  // not whole within limits().frame_timeout of its first byte read after the previous answer was
  // sent ends it as well (success, one DEBUG line). A frame whose body would not fit the rooms
  // for waiting requests is not read further until it does (the time limit runs from then); the
  // room of its database is that of the connection's last request. A request whose reading needs
  // more room than it holds then waits for the rest before it is read. Every such wait takes
  // what it needs in all its rooms at once, and lasts at most limits().frame_timeout: past it the
  // connection gets the SERVER_BUSY answer kNoRoomInTime and ends (one WARN line per interval
  // through `room_warnings`); a peer gone meanwhile ends it at once. A request whose reading
  // needs more than its port's rooms may ever hold is answered kTooLargeCode at once.
  // With `slot`, the connection is marked idle while it waits for a request with nothing of one
  // read, and may then be closed to make room on its port. The rooms of `served_operator`'s port
  // are charged beside the others.
  static boost::asio::awaitable<ServiceResult<void>> handle_connection(
      std::shared_ptr<Server> server, boost::asio::ip::tcp::socket socket,
      std::string served_operator = {}, std::shared_ptr<ConnectionShares::Slot> slot = nullptr,
      std::shared_ptr<LineGate> room_warnings = nullptr);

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
  // The same for the requests of all companion ports together (the room less one port's share),
  // and of the port of `served_operator` (limits().max_waiting_bytes_per_port); nullptr for the
  // main address (empty) or an operator without a port of its own.
  ByteRoom& companion_waiting_bytes() const { return *companion_waiting_bytes_; }
  ByteRoom* port_waiting_bytes(std::string_view served_operator) const;

  // Open connections and their shares per port, against connection_limit():
  // limits().max_connections, lowered to stay below the descriptor limit the process had when
  // the server was made.
  ConnectionShares& connections() const { return *connections_; }
  std::size_t open_connections() const { return connections_->open(); }
  std::size_t connection_limit() const { return connections_->limit(); }

 private:
  Server(std::shared_ptr<DatabaseManager> databases, std::shared_ptr<Arbitrator> arbitrator,
         ServerLimits limits, std::size_t connection_limit, std::shared_ptr<RoomLedger> rooms);

  std::shared_ptr<DatabaseManager> databases_;
  std::shared_ptr<Arbitrator> arbitrator_;
  ServerLimits limits_;
  std::shared_ptr<RoomLedger> rooms_;
  std::unique_ptr<ByteRoom> waiting_bytes_;
  std::unique_ptr<ByteRoom> companion_waiting_bytes_;
  // One per companion operator; made with the server, never changed afterwards.
  std::map<std::string, std::unique_ptr<ByteRoom>, std::less<>> port_waiting_bytes_;
  std::unique_ptr<AnswerBytes> answer_bytes_;
  std::unique_ptr<ConnectionShares> connections_;
};

}  // namespace amberlode
