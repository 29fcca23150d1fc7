// AsyncMutex: a mutual-exclusion lock for coroutines. Waiting suspends the task (never the
// thread); waiters are served first come, first served. The guard releases without suspending.
// Safe from any thread; the internal std::mutex is held only for a few instructions.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <deque>
#include <mutex>

namespace amberlode {

class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    ~Guard() { release(); }
    void release() {
      if (m_) std::exchange(m_, nullptr)->unlock();
    }
    bool owns() const { return m_ != nullptr; }

   private:
    AsyncMutex* m_ = nullptr;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Completes holding the lock.
  boost::asio::awaitable<Guard> lock();
  bool try_lock();
  void unlock();

 private:
  std::mutex state_;
  bool locked_ = false;  // guarded by state_
  struct Waiter {
    boost::asio::any_io_executor executor;
    boost::asio::any_completion_handler<void()> handler;
  };
  std::deque<Waiter> waiters_;  // guarded by state_
};

}  // namespace amberlode
