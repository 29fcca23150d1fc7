// Watches the requests that run on, from a thread of its own. The progress handler looks at the
// clock only between VM steps, and a single step over large values can take seconds, while the
// thread running it serves other connections too. So the watch, every few milliseconds while any
// request is armed: interrupts (sqlite3_interrupt) a statement past its deadline or whose client
// has gone, and hands the lane of a request that has run for a while to a standby thread.
// DeadlineWatch is safe from any thread. A Slot belongs to one connection and is armed and
// disarmed only by the holder of that connection's mutex.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

struct sqlite3;

namespace amberlode {

// How often the watch looks at the armed requests while any is armed: an overrun ends at most
// this long after its deadline, plus the step SQLite is in, and a request that runs on leaves its
// lane to a standby this long after it became long at the latest. Once none has been armed for
// kWatchIdle it sleeps until one is: under a stream of short requests it is not woken for each.
inline constexpr std::chrono::milliseconds kDeadlinePoll{2};

// The peer of the connected socket `fd` has closed its side (or the connection failed): whatever
// it asked for can never be read, so nothing should go on for it. Never blocks.
bool peer_gone(int fd);
inline constexpr std::chrono::milliseconds kWatchIdle{100};

// A request still running this long after it was armed is long work: a normal request takes tens
// of microseconds, and a client whose connection shares the thread notices little of this. From
// then on its client's socket is looked at too.
inline constexpr std::chrono::milliseconds kLongWorkAfter{2};

class DeadlineWatch {
 public:
  using Clock = std::chrono::steady_clock;

  explicit DeadlineWatch(std::chrono::milliseconds poll = kDeadlinePoll,
                         std::chrono::milliseconds long_after = kLongWorkAfter);
  ~DeadlineWatch();  // stops and joins the thread
  DeadlineWatch(const DeadlineWatch&) = delete;
  DeadlineWatch& operator=(const DeadlineWatch&) = delete;

  // One connection's deadline. Registered with the watch for the slot's life.
  class Slot {
   public:
    // `on_long` is called from the watch's thread, at most once per arming, when the armed
    // request has run longer than the watch's long_after; `on_interrupt` with each interrupt the
    // watch sends (work inside one SQL function call does not see SQLite's flag); neither after
    // disarm has returned.
    Slot(std::shared_ptr<DeadlineWatch> watch, sqlite3* db, std::function<void()> on_long = {},
         std::function<void()> on_interrupt = {});
    ~Slot();
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

    // From now until disarm, the connection is interrupted once `deadline` has passed, or once
    // the peer of `client_fd` (a connected socket that stays open until disarm; -1 for none) has
    // closed its side. Costs two atomic stores, plus a wake-up of the watch when it was asleep.
    void arm(Clock::time_point deadline, int client_fd = -1);
    // Once this returns no interrupt nor on_long of this arming can come; an interrupt already
    // sent is cleared by SQLite when the next statement starts with none running.
    void disarm();

   private:
    friend class DeadlineWatch;
    void interrupt();
    static constexpr std::int64_t kUnarmed = INT64_MAX;

    std::shared_ptr<DeadlineWatch> watch_;
    sqlite3* db_;
    std::function<void()> on_long_;
    std::function<void()> on_interrupt_;
    std::atomic<std::int64_t> deadline_{kUnarmed};  // steady-clock ticks
    std::atomic<std::int64_t> armed_at_{0};         // steady-clock ticks
    std::atomic<int> client_fd_{-1};
    std::atomic<bool> client_gone_{false};  // seen gone this arming: not looked at again
    bool handed_over_ = false;    // on_long called for this arming; guarded by interrupt_mutex_
    std::mutex interrupt_mutex_;  // held while the watch acts on the slot, and by disarm
  };

 private:
  void run();
  void look(Clock::time_point now);

  std::chrono::milliseconds poll_;
  std::int64_t long_after_ticks_;
  std::atomic<int> armed_{0};        // slots armed now; waited on while zero
  std::atomic<bool> asleep_{false};  // the watch waits on armed_: an arming must wake it
  std::atomic<bool> stopping_{false};
  std::mutex slots_mutex_;
  std::vector<Slot*> slots_;  // guarded by slots_mutex_
  std::mutex sleep_mutex_;
  std::condition_variable sleep_cv_;  // ends a poll interval early when stopping
  std::thread thread_;
};

}  // namespace amberlode
