// What may wait inside the server at once: the bytes of requests read (or being read) whose work
// has not started, against bounds (rooms) for the whole server, each database and each port, all
// under one ledger, and the bytes of answers built but not yet sent. Past the request bounds a
// connection is not read until room frees (its peer's sends wait in TCP); past the answer bound a
// new answer is refused "server busy". Safe from any thread; a task waiting for room resumes on
// its own executor.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <list>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

namespace amberlode {

// The refusal texts, sent in an Error answer with code kBusyCode.
inline constexpr std::string_view kBusyCode = "SERVER_BUSY";
inline constexpr std::string_view kTooManyAnswers =
    "server busy: too many answers waiting to be read";
inline constexpr std::string_view kTooManyConnections = "server busy: too many connections";
inline constexpr std::string_view kTooManyOnPort = "server busy: too many connections on this port";
inline constexpr std::string_view kNoRoomInTime =
    "server busy: no room to read this request in time";
// A request whose reading would take more than its rooms may ever hold: never waited on.
inline constexpr std::string_view kTooLargeCode = "REQUEST_TOO_LARGE";

class RoomLedger;

// One bound on bytes held: a room for waiting requests (the server's, a database's, a port's).
// Its counts change under its ledger's lock; used() and waiting() may be read from any thread.
class ByteRoom {
 public:
  ByteRoom(std::shared_ptr<RoomLedger> ledger, std::size_t limit)
      : ledger_(std::move(ledger)), limit_(limit) {}
  ByteRoom(const ByteRoom&) = delete;
  ByteRoom& operator=(const ByteRoom&) = delete;

  std::size_t limit() const { return limit_; }
  std::size_t used() const { return used_.load(); }
  // Takers waiting for room here now.
  std::size_t waiting() const { return waiting_.load(std::memory_order_relaxed); }
  RoomLedger& ledger() const { return *ledger_; }

 private:
  friend class RoomLedger;
  friend class RoomClaim;
  std::shared_ptr<RoomLedger> ledger_;
  const std::size_t limit_;
  std::atomic<std::size_t> used_{0};     // raised by force() without the lock, lowered with it
  std::atomic<std::size_t> waiting_{0};  // changed with the ledger's lock held
  std::size_t parked_ = 0;  // guarded by the ledger's lock: what takers of more hold as they wait
};

// The same bytes held in each of up to four rooms of one ledger, given back on destruction or
// release(). Used by one task at a time.
class RoomClaim {
 public:
  static constexpr std::size_t kMaxRooms = 4;

  RoomClaim() = default;
  // An empty claim on the rooms given (null ones left out).
  explicit RoomClaim(std::initializer_list<ByteRoom*> rooms);
  RoomClaim(RoomClaim&& o) noexcept { *this = std::move(o); }
  RoomClaim& operator=(RoomClaim&& o) noexcept;
  ~RoomClaim() { release(); }

  std::size_t bytes() const { return bytes_; }
  bool has_rooms() const { return count_ > 0; }
  bool in(const ByteRoom* room) const;
  // The ledger of its rooms; only with rooms.
  RoomLedger& ledger() const { return *rooms_[0]->ledger_; }
  // The least bound among its rooms, leaving out `except`: the most it could ever hold within them.
  std::size_t least_limit(const ByteRoom* except = nullptr) const;

  // Adds bytes already in memory, which are never dropped for room: past the bounds if need be,
  // and later takers wait until enough is given back.
  void force(std::size_t more);
  // Gives back all but `bytes` (nothing when it holds no more).
  void shrink_to(std::size_t bytes);
  // Gives back everything and leaves its rooms.
  void release();
  // What it holds moves from `from` (one of its rooms, or null) to `to`, as bytes already in
  // memory.
  void move_room(ByteRoom* from, ByteRoom& to);

 private:
  friend class RoomLedger;
  std::array<ByteRoom*, kMaxRooms> rooms_{};
  std::size_t count_ = 0;
  std::size_t bytes_ = 0;
};

// The rooms of one server under one lock, so that a taker gets what it needs in every room of its
// claim at once or waits holding nothing more: no taker holds room in one while it waits in
// another. Takers are let in oldest first in each room: one that does not fit in a room keeps the
// later takers of that room waiting (a large request is not passed for ever by small ones), and
// never those of the rooms it does not wait for (one port's wait holds up no other port).
// A taker of more (its claim holds bytes already in memory, as a request read whole does) goes
// before the plain ones, and what takers of more hold as they wait does not count against each
// other: the first of them goes once the rest of each room would take it, or the rest of it holds
// nothing, so none waits on another for ever; a room may then hold what they hold past its bound.
// A plain claim larger than a room's bound is let in once that room holds nothing else.
// Safe from any thread; a taker resumes on its own executor.
class RoomLedger {
 public:
  RoomLedger() = default;
  RoomLedger(const RoomLedger&) = delete;
  RoomLedger& operator=(const RoomLedger&) = delete;

  // Adds `bytes` to `claim` in every one of its rooms, waiting for its turn. Completes with no
  // error once they are held, or operation_aborted once cancel(claim) ends the wait first (the
  // claim unchanged). One take at a time per claim.
  boost::asio::awaitable<boost::system::error_code> take(RoomClaim& claim, std::size_t bytes);
  // Ends the take `claim` waits in, if any, and lets in those it kept waiting.
  void cancel(const RoomClaim& claim);
  // The same when it need not wait (no earlier taker in the way, room enough): false otherwise,
  // the claim unchanged.
  bool try_take(RoomClaim& claim, std::size_t bytes);

 private:
  friend class RoomClaim;
  struct Waiter {
    RoomClaim* claim;
    std::size_t bytes;
    std::size_t held;  // what a taker of more holds (parked in its rooms); 0 for a plain taker
    boost::asio::any_io_executor executor;
    boost::asio::any_completion_handler<void(boost::system::error_code)> handler;
  };
  // With state_ held.
  static bool fits(const ByteRoom& room, std::size_t held, std::size_t bytes, bool parked);
  bool fits(const RoomClaim& claim, std::size_t held, std::size_t bytes, bool parked) const;
  void grant(Waiter& w);
  // Takes the waiters that may go now off their queues; post() resumes them once state_ is let go.
  std::vector<Waiter> admit();
  static void post(std::vector<Waiter>& admitted, boost::system::error_code ec = {});
  // Lowers each room of `claim` by `bytes` and lets in who may go.
  void give(const RoomClaim& claim, std::size_t bytes);

  std::mutex state_;
  std::list<Waiter> more_waiters_;      // guarded by state_; looked at before waiters_
  std::list<Waiter> waiters_;           // guarded by state_
  std::uint64_t next_id_ = 0;           // guarded by state_
  std::atomic<std::size_t> queued_{0};  // both queues' length, read without the lock by give()
};

// Bytes of answers held by the server, against a bound. Charged as an answer's storage grows;
// a charge that would pass the bound is refused, and the answer is not built further.
class AnswerBytes {
 public:
  explicit AnswerBytes(std::size_t limit) : limit_(limit) {}
  AnswerBytes(const AnswerBytes&) = delete;
  AnswerBytes& operator=(const AnswerBytes&) = delete;

  bool take(std::size_t n);
  void give(std::size_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }
  std::size_t used() const { return used_.load(std::memory_order_relaxed); }

 private:
  std::size_t limit_;
  std::atomic<std::size_t> used_{0};
};

}  // namespace amberlode
