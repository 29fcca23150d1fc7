// Interrupts statements that run past their request's deadline, from a thread of its own. The
// progress handler looks at the clock only between VM steps, and a single step over large values
// can take seconds; sqlite3_interrupt stops the statement at its next check instead.
// DeadlineWatch is safe from any thread. A Slot belongs to one connection and is armed and
// disarmed only by the holder of that connection's mutex.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

struct sqlite3;

namespace amberlode {

// How often the watch looks at the armed deadlines while any is armed: an overrun ends at most
// this long after its deadline, plus the step SQLite is in. It sleeps while none is armed.
inline constexpr std::chrono::milliseconds kDeadlinePoll{50};

class DeadlineWatch {
 public:
  using Clock = std::chrono::steady_clock;

  explicit DeadlineWatch(std::chrono::milliseconds poll = kDeadlinePoll);
  ~DeadlineWatch();  // stops and joins the thread
  DeadlineWatch(const DeadlineWatch&) = delete;
  DeadlineWatch& operator=(const DeadlineWatch&) = delete;

  // One connection's deadline. Registered with the watch for the slot's life.
  class Slot {
   public:
    Slot(std::shared_ptr<DeadlineWatch> watch, sqlite3* db);
    ~Slot();
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

    // From now until disarm, the connection is interrupted once `deadline` has passed. Costs an
    // atomic store, plus a wake-up of the watch when it was asleep.
    void arm(Clock::time_point deadline);
    // Once this returns no interrupt of this arming can come; one already sent is cleared by
    // SQLite when the next statement starts with none running.
    void disarm();

   private:
    friend class DeadlineWatch;
    static constexpr std::int64_t kUnarmed = INT64_MAX;

    std::shared_ptr<DeadlineWatch> watch_;
    sqlite3* db_;
    std::atomic<std::int64_t> deadline_{kUnarmed};  // steady-clock ticks
    std::mutex interrupt_mutex_;  // held while the watch interrupts, and by disarm
  };

 private:
  void run();
  void interrupt_overdue(Clock::time_point now);

  std::chrono::milliseconds poll_;
  std::atomic<int> armed_{0};  // slots armed now; waited on while zero
  std::atomic<bool> stopping_{false};
  std::mutex slots_mutex_;
  std::vector<Slot*> slots_;  // guarded by slots_mutex_
  std::mutex sleep_mutex_;
  std::condition_variable sleep_cv_;  // ends a poll interval early when stopping
  std::thread thread_;
};

}  // namespace amberlode
