// Who may hold the server's open connections: every port together at most the connection limit,
// each companion operator's port at most its share of it, and the companion ports together never
// so many that the main port loses its own share. A companion port's share is its fair part of
// what the companion ports may hold together (that divided by their number), never more than a
// quarter of the limit: whatever the others hold, each keeps room for its own. A connection idle
// past the idle limit on a port at its share is closed, oldest first, to make room for a new one
// there.
// ConnectionShares: enter() and leave() from any thread. A Slot is marked idle or busy by its own
// connection's thread; another thread may close it while it is marked idle.
#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

namespace amberlode {

// The most one companion port may hold of `limit` open connections: a quarter, at least 16 (never
// more than the limit itself). What the main port keeps.
std::size_t port_connection_share(std::size_t limit);

class ConnectionShares {
 public:
  using Clock = std::chrono::steady_clock;

  // One admitted connection, as its port keeps it.
  class Slot {
   public:
    // The connection waits for a next request with nothing of one read: it may be closed for a
    // new connection once idle_limit has passed. Its socket `fd` stays open until busy().
    void idle(int fd);
    // The connection reads, works or answers. Once this returns it is never closed by another.
    void busy();

   private:
    friend class ConnectionShares;
    std::mutex state_;
    int fd_ = -1;                                    // guarded by state_; set while idle
    std::optional<Clock::time_point> since_;         // guarded by state_; when it became idle
    bool counted_ = true;                            // guarded by the shares' mutex
    std::list<std::shared_ptr<Slot>>::iterator at_;  // guarded by the shares' mutex
  };

  // The state of one listening port.
  class Port {
   private:
    friend class ConnectionShares;
    explicit Port(bool companion) : companion_(companion) {}
    bool companion_;
    std::list<std::shared_ptr<Slot>> slots_;  // oldest first; guarded by the shares' mutex
  };

  enum class Refusal {
    Port,    // the port holds its share, none of them idle past the limit
    Server,  // the server (or the companion ports together) hold all they may
  };

  explicit ConnectionShares(std::size_t limit, std::chrono::milliseconds idle_limit);
  ConnectionShares(const ConnectionShares&) = delete;
  ConnectionShares& operator=(const ConnectionShares&) = delete;

  // A port's state; `companion` for a companion operator's own port. Every companion port added
  // lowers each one's fair part.
  std::shared_ptr<Port> add_port(bool companion);

  // Admits one more connection on `port`, or says why not. On a companion port at its share, the
  // oldest connection idle past the idle limit is shut down and the new one takes its place.
  std::variant<std::shared_ptr<Slot>, Refusal> enter(Port& port);
  // Gives back what `slot` holds, unless it was closed to make room for another.
  void leave(Port& port, Slot& slot);

  std::size_t open() const;
  std::size_t limit() const { return limit_; }
  // What each companion port may hold now: the least of a quarter and its fair part.
  std::size_t port_share() const;

 private:
  std::size_t share_locked() const;  // with state_ held

  const std::size_t limit_;
  const std::size_t port_share_;
  const std::size_t companions_limit_;
  const std::chrono::milliseconds idle_limit_;
  mutable std::mutex state_;
  std::size_t open_ = 0;             // guarded by state_
  std::size_t companions_open_ = 0;  // guarded by state_
  std::size_t companion_ports_ = 0;  // guarded by state_
};

}  // namespace amberlode
