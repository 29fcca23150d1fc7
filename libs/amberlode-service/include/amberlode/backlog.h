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
#include <string_view>
#include <utility>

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

  std::size_t used() const { return used_.load(std::memory_order_relaxed); }
  // Takers waiting for room now.
  std::size_t waiting() const;

 private:
  struct Waiter {
    std::size_t bytes;
    boost::asio::any_io_executor executor;
    boost::asio::any_completion_handler<void()> handler;
  };
  bool fits(std::size_t bytes) const;  // with state_ held
  void give(std::size_t bytes);

  const std::size_t limit_;
  mutable std::mutex state_;
  std::atomic<std::size_t> used_{0};  // lowered only with state_ held
  std::deque<Waiter> waiters_;        // guarded by state_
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
