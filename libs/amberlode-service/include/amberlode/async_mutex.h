// AsyncMutex: a mutual-exclusion lock for coroutines. Waiting suspends the task (never the
// thread); waiters are served first come, first served. The guard releases without suspending.
// Safe from any thread; the internal std::mutex is held only for a few instructions.
//
// run() takes the lock for a piece of work that does not suspend. Whoever holds the lock when
// such work is queued runs it too, on its own thread, before letting go: the lock passes on
// without waiting for the waiter's thread to wake, and that thread is woken only to go on with
// the result.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <deque>
#include <exception>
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

  // Runs `work` (no suspension inside) holding the lock, on this thread or on the thread of the
  // task that holds the lock then; completes once it has run. An exception from `work` reaches
  // the caller. `work` must outlive the returned awaitable.
  template <class F>
  boost::asio::awaitable<void> run(F& work) {
    return run_job(Job{[](void* w) { (*static_cast<F*>(w))(); }, &work, {}});
  }

  // How long one holder runs queued pieces of work for others before its own thread's other
  // handlers (its own task's answer first) get a turn; it then takes up the queue again, the lock
  // held throughout. Bounds the delay of its own task's answer by time, whatever each piece
  // costs: one long piece is followed by a turn at once.
  static constexpr std::chrono::microseconds kRunForOthersFor{2000};

 private:
  struct Job {
    void (*call)(void*);
    void* work;
    std::exception_ptr error;
    void perform() noexcept;
  };
  struct Waiter {
    boost::asio::any_io_executor executor;
    boost::asio::any_completion_handler<void()> handler;
    Job* job = nullptr;  // queued work; null for a lock() waiter
  };

  boost::asio::awaitable<void> run_job(Job job);
  // Called holding the lock on `here`'s thread: runs queued work for others, then releases or
  // hands the lock on.
  void run_queued_and_release(const boost::asio::any_io_executor& here);
  // Gives the lock to `next` on its own executor; its work, if any, runs there.
  void hand_over(Waiter next);

  std::mutex state_;
  bool locked_ = false;         // guarded by state_
  std::deque<Waiter> waiters_;  // guarded by state_
};

}  // namespace amberlode
