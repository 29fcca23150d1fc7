// What may wait inside the server at once: requests queued for a database that another request
// holds (so many per database, so many in all), and the bytes of answers built but not yet sent.
// Past either bound the server answers "server busy" instead of holding more. Plain counters:
// safe from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace amberlode {

// The refusal texts, sent in an Error answer with code kBusyCode.
inline constexpr std::string_view kBusyCode = "SERVER_BUSY";
std::string too_many_waiting(std::string_view database);
inline constexpr std::string_view kTooManyAnswers =
    "server busy: too many answers waiting to be read";

class WaitingRoom {
 public:
  WaitingRoom(std::size_t per_database, std::size_t total)
      : per_database_(static_cast<std::uint32_t>(per_database)), total_(total) {}
  WaitingRoom(const WaitingRoom&) = delete;
  WaitingRoom& operator=(const WaitingRoom&) = delete;

  // A place in a database's queue, held from before the wait until the work starts (leave) or
  // is given up (destruction).
  class Place {
   public:
    Place(Place&& o) noexcept : room_(o.room_), database_(std::exchange(o.database_, nullptr)) {}
    Place& operator=(Place&&) = delete;
    ~Place() { leave(); }
    void leave();

   private:
    friend class WaitingRoom;
    Place(WaitingRoom* room, std::atomic<std::uint32_t>* database)
        : room_(room), database_(database) {}
    WaitingRoom* room_;
    std::atomic<std::uint32_t>* database_;
  };

  // A place in the queue whose count is `database`, or nothing when that queue or the server's
  // queues in all are full.
  std::optional<Place> enter(std::atomic<std::uint32_t>& database);

 private:
  std::uint32_t per_database_;
  std::size_t total_;
  std::atomic<std::size_t> waiting_{0};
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
