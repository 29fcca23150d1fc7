// What may wait inside the server at once: the bytes of requests read (or being read) whose work
// has not started, against a bound for the whole server and one per database, and the bytes of
// answers built but not yet sent. Past the request bound a connection is not read until room
// frees (its peer's sends wait in TCP); past the answer bound a new answer is refused "server
// busy". Safe from any thread; a task waiting for room resumes on its own executor.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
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

// Bytes held against a bound. take() waits its turn, oldest first: a large request is not passed
// for ever by small ones. force() is for bytes already in memory, which are never dropped for
// room: it may pass the bound, and later takers wait until enough is given back.
class ByteRoom {
 public:
  explicit ByteRoom(std::size_t limit) : limit_(limit) {}
  ByteRoom(const ByteRoom&) = delete;
  ByteRoom& operator=(const ByteRoom&) = delete;

  // Bytes held in a room until destruction or release().
  class Share {
   public:
    Share() = default;
    Share(Share&& o) noexcept
        : room_(std::exchange(o.room_, nullptr)), bytes_(std::exchange(o.bytes_, 0)) {}
    Share& operator=(Share&& o) noexcept {
      if (this != &o) {
        release();
        room_ = std::exchange(o.room_, nullptr);
        bytes_ = std::exchange(o.bytes_, 0);
      }
      return *this;
    }
    ~Share() { release(); }
    void release();
    // Adds what `more` holds to this share; both in the same room (or this one empty).
    void merge(Share&& more);
    // Gives back all but `bytes` of this share (nothing when it holds no more).
    void shrink_to(std::size_t bytes);
    std::size_t bytes() const { return bytes_; }
    const ByteRoom* room() const { return room_; }

   private:
    friend class ByteRoom;
    Share(ByteRoom* room, std::size_t bytes) : room_(room), bytes_(bytes) {}
    ByteRoom* room_ = nullptr;
    std::size_t bytes_ = 0;
  };

  // Completes once `bytes` fit beside what is held, after every earlier taker. More than the
  // whole bound fits once the room is empty.
  boost::asio::awaitable<Share> take(std::size_t bytes);
  Share force(std::size_t bytes);
  // Takes `bytes` more for a taker that holds `held` of the room already and cannot go on without
  // them. Such takers go before every plain taker, oldest first among themselves, and what they
  // hold while they wait is not counted against them: however many wait so, the first goes once
  // the rest of the room would take it (or holds nothing), so none waits on another for ever. The
  // room may then hold up to what they hold past its bound.
  boost::asio::awaitable<Share> take_more(std::size_t held, std::size_t bytes);

  std::size_t used() const { return used_.load(std::memory_order_relaxed); }
  // Takers waiting for room now.
  std::size_t waiting() const;

 private:
  struct Waiter {
    Waiter(std::size_t b, boost::asio::any_io_executor ex,
           boost::asio::any_completion_handler<void()> h,
           std::optional<std::size_t> parked = std::nullopt)
        : bytes(b), executor(std::move(ex)), handler(std::move(h)), held(parked) {}
    // Moved only: the handler's catch-all constructor would otherwise copy it by wrapping it,
    // one more layer at each move of a container.
    Waiter(Waiter&&) noexcept = default;
    Waiter& operator=(Waiter&&) noexcept = default;
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;

    std::size_t bytes;
    boost::asio::any_io_executor executor;
    boost::asio::any_completion_handler<void()> handler;
    std::optional<std::size_t> held;  // set for a taker of more: what it holds while it waits
  };
  // With state_ held. For a taker of more, `held` is what it holds and has not parked.
  bool fits(std::size_t bytes) const;
  bool fits_more(std::size_t held, std::size_t bytes, bool parked) const;
  bool fits(const Waiter& w) const {
    return w.held ? fits_more(*w.held, w.bytes, true) : fits(w.bytes);
  }
  void give(std::size_t bytes);
  // Takes the waiters that fit now off their queues, with state_ held; post_all() resumes them
  // once it is let go.
  std::vector<Waiter> admit();
  static void post_all(std::vector<Waiter>& admitted);

  const std::size_t limit_;
  mutable std::mutex state_;
  std::atomic<std::size_t> used_{0};  // lowered only with state_ held
  std::deque<Waiter> waiters_;        // guarded by state_
  std::deque<Waiter> more_waiters_;   // guarded by state_; served before waiters_
  std::size_t parked_ = 0;            // guarded by state_; what takers of more hold as they wait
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
