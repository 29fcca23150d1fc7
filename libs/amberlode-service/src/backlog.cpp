#include <amberlode/backlog.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cassert>
#include <limits>
#include <tuple>

namespace amberlode {

namespace asio = boost::asio;

RoomClaim::RoomClaim(std::initializer_list<ByteRoom*> rooms) {
  for (ByteRoom* room : rooms) {
    if (room == nullptr) continue;
    assert(count_ < kMaxRooms);
    assert(count_ == 0 || room->ledger_ == rooms_[0]->ledger_);
    rooms_[count_++] = room;
  }
}

RoomClaim& RoomClaim::operator=(RoomClaim&& o) noexcept {
  if (this != &o) {
    release();
    rooms_ = o.rooms_;
    count_ = std::exchange(o.count_, 0);
    bytes_ = std::exchange(o.bytes_, 0);
  }
  return *this;
}

bool RoomClaim::in(const ByteRoom* room) const {
  return room != nullptr &&
         std::find(rooms_.begin(), rooms_.begin() + count_, room) != rooms_.begin() + count_;
}

std::size_t RoomClaim::least_limit(const ByteRoom* except) const {
  std::size_t least = std::numeric_limits<std::size_t>::max();
  for (std::size_t i = 0; i < count_; ++i) {
    if (rooms_[i] != except) least = std::min(least, rooms_[i]->limit_);
  }
  return least;
}

void RoomClaim::force(std::size_t more) {
  // Without the lock: adding never lets a waiter in, so a force beside a take or a give is as if
  // it came just after them.
  for (std::size_t i = 0; i < count_; ++i) rooms_[i]->used_.fetch_add(more);
  bytes_ += more;
}

void RoomClaim::shrink_to(std::size_t bytes) {
  if (bytes >= bytes_) return;
  const std::size_t given = bytes_ - bytes;
  bytes_ = bytes;
  ledger().give(*this, given);
}

void RoomClaim::release() {
  if (count_ == 0) return;
  if (bytes_ > 0) ledger().give(*this, std::exchange(bytes_, 0));
  count_ = 0;
}

void RoomClaim::move_room(ByteRoom* from, ByteRoom& to) {
  std::size_t at = count_;
  if (from != nullptr) {
    at = static_cast<std::size_t>(std::find(rooms_.begin(), rooms_.begin() + count_, from) -
                                  rooms_.begin());
  }
  assert(at < kMaxRooms);
  to.used_.fetch_add(bytes_);
  rooms_[at] = &to;
  if (at == count_) {
    ++count_;
    return;
  }
  // Given back in the room it leaves, as a release of those bytes would.
  RoomClaim left({from});
  left.bytes_ = bytes_;
}

bool RoomLedger::fits(const ByteRoom& room, std::size_t held, std::size_t bytes, bool parked) {
  const std::size_t used = room.used_.load();
  if (held == 0) return used == 0 || used + bytes <= room.limit_;
  // Held by those that are not waiting for more, beside what this one holds.
  const std::size_t others = used - room.parked_ - (parked ? 0 : held);
  return others == 0 || others + held + bytes <= room.limit_;
}

bool RoomLedger::fits(const RoomClaim& claim, std::size_t held, std::size_t bytes,
                      bool parked) const {
  for (std::size_t i = 0; i < claim.count_; ++i) {
    if (!fits(*claim.rooms_[i], held, bytes, parked)) return false;
  }
  return true;
}

void RoomLedger::grant(Waiter& w) {
  RoomClaim& claim = *w.claim;
  for (std::size_t i = 0; i < claim.count_; ++i) {
    ByteRoom& room = *claim.rooms_[i];
    room.used_.fetch_add(w.bytes);
    room.parked_ -= w.held;
    room.waiting_.fetch_sub(1, std::memory_order_relaxed);
  }
  claim.bytes_ += w.bytes;
  queued_.fetch_sub(1);
}

std::vector<RoomLedger::Waiter> RoomLedger::admit() {
  std::vector<Waiter> admitted;
  // Rooms in which an earlier waiter does not fit: the later ones of those rooms wait behind it.
  std::array<const ByteRoom*, 16> blocked{};
  std::size_t blocked_count = 0;
  bool overflow = false;  // every later waiter waits: a room of all of them, or too many rooms
  auto is_blocked = [&](const RoomClaim& claim) {
    if (overflow) return true;
    for (std::size_t i = 0; i < claim.count_; ++i) {
      if (std::find(blocked.begin(), blocked.begin() + blocked_count, claim.rooms_[i]) !=
          blocked.begin() + blocked_count) {
        return true;
      }
    }
    return false;
  };
  auto scan = [&](std::list<Waiter>& queue) {
    for (auto it = queue.begin(); it != queue.end() && !overflow;) {
      const RoomClaim& claim = *it->claim;
      if (!is_blocked(claim) && fits(claim, it->held, it->bytes, true)) {
        grant(*it);
        admitted.push_back(std::move(*it));
        it = queue.erase(it);
        continue;
      }
      for (std::size_t i = 0; i < claim.count_; ++i) {
        const ByteRoom* room = claim.rooms_[i];
        if (fits(*room, it->held, it->bytes, true)) continue;
        if (std::find(blocked.begin(), blocked.begin() + blocked_count, room) !=
            blocked.begin() + blocked_count) {
          continue;
        }
        // A room every waiter waits in (the server's own): none after this one may go.
        if (blocked_count == blocked.size() || room->waiting_.load() == queued_.load()) {
          overflow = true;
          break;
        }
        blocked[blocked_count++] = room;
      }
      ++it;
    }
  };
  scan(more_waiters_);
  scan(waiters_);
  return admitted;
}

void RoomLedger::post(std::vector<Waiter>& admitted, boost::system::error_code ec) {
  for (Waiter& w : admitted) {
    asio::post(w.executor, [h = std::move(w.handler), ec]() mutable { std::move(h)(ec); });
  }
}

void RoomLedger::give(const RoomClaim& claim, std::size_t bytes) {
  for (std::size_t i = 0; i < claim.count_; ++i) claim.rooms_[i]->used_.fetch_sub(bytes);
  // A taker queues before it looks at the room (both sequentially consistent): either it sees
  // these bytes gone, or this sees it queued.
  if (queued_.load() == 0) return;
  std::vector<Waiter> admitted;
  {
    std::lock_guard lock(state_);
    admitted = admit();
  }
  post(admitted);
}

void RoomLedger::cancel(const RoomClaim& claim) {
  std::vector<Waiter> cancelled;
  std::vector<Waiter> admitted;
  {
    std::lock_guard lock(state_);
    for (auto* queue : {&more_waiters_, &waiters_}) {
      auto it = std::find_if(queue->begin(), queue->end(),
                             [&claim](const Waiter& w) { return w.claim == &claim; });
      if (it == queue->end()) continue;
      for (std::size_t i = 0; i < claim.count_; ++i) {
        claim.rooms_[i]->parked_ -= it->held;
        claim.rooms_[i]->waiting_.fetch_sub(1, std::memory_order_relaxed);
      }
      queued_.fetch_sub(1);
      cancelled.push_back(std::move(*it));
      queue->erase(it);
      // Those it kept waiting may go now.
      admitted = admit();
      break;
    }
  }
  post(cancelled, asio::error::operation_aborted);
  post(admitted);
}

bool RoomLedger::try_take(RoomClaim& claim, std::size_t bytes) {
  const std::size_t held = claim.bytes_;
  std::lock_guard lock(state_);
  if (!more_waiters_.empty() || (held == 0 && !waiters_.empty()) ||
      !fits(claim, held, bytes, false)) {
    return false;
  }
  for (std::size_t i = 0; i < claim.count_; ++i) claim.rooms_[i]->used_.fetch_add(bytes);
  claim.bytes_ += bytes;
  return true;
}

asio::awaitable<boost::system::error_code> RoomLedger::take(RoomClaim& claim, std::size_t bytes) {
  if (try_take(claim, bytes)) co_return boost::system::error_code{};
  const std::size_t held = claim.bytes_;
  auto token = asio::as_tuple(asio::use_awaitable);
  auto [ec] = co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(
      [this, &claim, bytes, held](auto handler) {
        asio::any_io_executor ex = asio::get_associated_executor(handler);
        std::vector<Waiter> admitted;
        {
          std::lock_guard lock(state_);
          for (std::size_t i = 0; i < claim.count_; ++i) {
            claim.rooms_[i]->parked_ += held;
            claim.rooms_[i]->waiting_.fetch_add(1, std::memory_order_relaxed);
          }
          queued_.fetch_add(1);
          (held > 0 ? more_waiters_ : waiters_)
              .push_back(Waiter{&claim, bytes, held, std::move(ex), std::move(handler)});
          // It may go at once (room freed since the first look), and what it parks may let the
          // first taker of more in.
          admitted = admit();
        }
        post(admitted);
      },
      token);
  co_return ec;
}

bool AnswerBytes::take(std::size_t n) {
  std::size_t used = used_.load(std::memory_order_relaxed);
  do {
    if (used + n > limit_) return false;
  } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
  return true;
}

}  // namespace amberlode
