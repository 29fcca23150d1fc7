#include <amberlode/backlog.h>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cassert>
#include <vector>

namespace amberlode {

namespace asio = boost::asio;

void ByteRoom::Share::release() {
  if (room_) std::exchange(room_, nullptr)->give(std::exchange(bytes_, 0));
}

void ByteRoom::Share::merge(Share&& more) {
  if (room_ == nullptr) {
    *this = std::move(more);
    return;
  }
  if (more.room_ == nullptr) return;
  assert(more.room_ == room_);
  bytes_ += std::exchange(more.bytes_, 0);
  more.room_ = nullptr;
}

void ByteRoom::Share::shrink_to(std::size_t bytes) {
  if (room_ == nullptr || bytes >= bytes_) return;
  room_->give(bytes_ - bytes);
  bytes_ = bytes;
}

bool ByteRoom::fits_more(std::size_t held, std::size_t bytes, bool parked) const {
  const std::size_t used = used_.load(std::memory_order_relaxed);
  // Held by the others that are not waiting for more, beside what this one holds.
  const std::size_t others = used - parked_ - (parked ? 0 : held);
  return others == 0 || others + held + bytes <= limit_;
}

bool ByteRoom::fits(std::size_t bytes) const {
  std::size_t used = used_.load(std::memory_order_relaxed);
  return used == 0 || used + bytes <= limit_;
}

std::size_t ByteRoom::waiting() const {
  std::lock_guard lock(state_);
  return waiters_.size() + more_waiters_.size();
}

ByteRoom::Share ByteRoom::force(std::size_t bytes) {
  // Without the lock: adding never lets a waiter in, so a force beside a take or a give is as if
  // it came just after them, and each give still looks at the waiters under the lock.
  used_.fetch_add(bytes, std::memory_order_relaxed);
  return Share(this, bytes);
}

asio::awaitable<ByteRoom::Share> ByteRoom::take(std::size_t bytes) {
  {
    std::lock_guard lock(state_);
    if (waiters_.empty() && more_waiters_.empty() && fits(bytes)) {
      used_.fetch_add(bytes, std::memory_order_relaxed);
      co_return Share(this, bytes);
    }
  }
  // Charged by give() when its turn comes, before the task resumes.
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [this, bytes](auto handler) {
        std::unique_lock lock(state_);
        asio::any_io_executor ex = asio::get_associated_executor(handler);
        if (waiters_.empty() && more_waiters_.empty() && fits(bytes)) {
          // Room freed since the first look.
          used_.fetch_add(bytes, std::memory_order_relaxed);
          lock.unlock();
          asio::post(ex, [h = std::move(handler)]() mutable { std::move(h)(); });
          return;
        }
        waiters_.push_back(Waiter{bytes, std::move(ex), std::move(handler)});
      },
      asio::use_awaitable);
  co_return Share(this, bytes);
}

asio::awaitable<ByteRoom::Share> ByteRoom::take_more(std::size_t held, std::size_t bytes) {
  {
    std::lock_guard lock(state_);
    if (more_waiters_.empty() && fits_more(held, bytes, false)) {
      used_.fetch_add(bytes, std::memory_order_relaxed);
      co_return Share(this, bytes);
    }
  }
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [this, held, bytes](auto handler) {
        std::unique_lock lock(state_);
        asio::any_io_executor ex = asio::get_associated_executor(handler);
        if (more_waiters_.empty() && fits_more(held, bytes, false)) {
          used_.fetch_add(bytes, std::memory_order_relaxed);
          lock.unlock();
          asio::post(ex, [h = std::move(handler)]() mutable { std::move(h)(); });
          return;
        }
        more_waiters_.push_back(Waiter{bytes, std::move(ex), std::move(handler), held});
        parked_ += held;
        // What it holds no longer counts against the first in line, which may fit now.
        std::vector<Waiter> admitted = admit();
        lock.unlock();
        post_all(admitted);
      },
      asio::use_awaitable);
  co_return Share(this, bytes);
}

std::vector<ByteRoom::Waiter> ByteRoom::admit() {
  std::vector<Waiter> admitted;
  while (!more_waiters_.empty() && fits(more_waiters_.front())) {
    Waiter& w = more_waiters_.front();
    used_.fetch_add(w.bytes, std::memory_order_relaxed);
    parked_ -= *w.held;
    admitted.push_back(std::move(w));
    more_waiters_.pop_front();
  }
  while (more_waiters_.empty() && !waiters_.empty() && fits(waiters_.front())) {
    used_.fetch_add(waiters_.front().bytes, std::memory_order_relaxed);
    admitted.push_back(std::move(waiters_.front()));
    waiters_.pop_front();
  }
  return admitted;
}

void ByteRoom::post_all(std::vector<Waiter>& admitted) {
  for (Waiter& w : admitted) {
    asio::post(w.executor, [h = std::move(w.handler)]() mutable { std::move(h)(); });
  }
}

void ByteRoom::give(std::size_t bytes) {
  std::vector<Waiter> admitted;
  {
    std::lock_guard lock(state_);
    used_.fetch_sub(bytes, std::memory_order_relaxed);
    admitted = admit();
  }
  post_all(admitted);
}

bool AnswerBytes::take(std::size_t n) {
  std::size_t used = used_.load(std::memory_order_relaxed);
  do {
    if (used + n > limit_) return false;
  } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
  return true;
}

}  // namespace amberlode
