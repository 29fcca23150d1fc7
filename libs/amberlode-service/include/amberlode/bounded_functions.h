// Our own LIKE, GLOB, instr, replace, trim/ltrim/rtrim and json_patch, registered over SQLite's
// built-ins on every connection. SQLite looks for an interrupt only between VM steps, and its
// versions spend value × pattern (json_patch: target × patch member names) inside one call;
// ours give the very same answers (types, NULLs, errors included) in linear time, or look at
// the connection's CallLimit every few thousand steps and end the call as interrupted
// (SQLITE_INTERRUPT), as an overrun deadline ends a statement.
// The price: SQLite's planner makes an index range only of its own like and glob, so a prefix
// search such as `w LIKE 'abc%'` scans its table; a range written out (`w >= 'abc' AND
// w < 'abd'`) still searches an index. PRAGMA case_sensitive_like would put SQLite's own LIKE
// back on the connection: it must stay off the statement guard's lists.
// A CallLimit is armed and disarmed by the holder of its connection's mutex; stop() is safe from
// any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

struct sqlite3;

namespace amberlode {

// The longest LIKE or GLOB pattern, in bytes: a longer one fails with SQLite's own "LIKE or GLOB
// pattern too complex". A thousand bytes covers any pattern a peer writes, and bounds the
// recursion of a pattern made of wildcards.
inline constexpr int kLikePatternMaxBytes = 1000;

// When the calls of a connection's running statement must end: at its request's deadline, or
// once stopped (the connection is going away). Both lifted by disarm.
class CallLimit {
 public:
  using Clock = std::chrono::steady_clock;

  void arm(Clock::time_point deadline) {
    stopped_.store(false, std::memory_order_relaxed);
    deadline_.store(deadline.time_since_epoch().count(), std::memory_order_relaxed);
  }
  void disarm() {
    deadline_.store(kUnarmed, std::memory_order_relaxed);
    stopped_.store(false, std::memory_order_relaxed);
  }
  void stop() { stopped_.store(true, std::memory_order_relaxed); }

  // Reads the clock: call it every few thousand steps, not every step.
  bool reached() const {
    return stopped_.load(std::memory_order_relaxed) ||
           Clock::now().time_since_epoch().count() >= deadline_.load(std::memory_order_relaxed);
  }

 private:
  static constexpr Clock::rep kUnarmed = INT64_MAX;
  std::atomic<Clock::rep> deadline_{kUnarmed};
  std::atomic<bool> stopped_{false};
};

// Registers the functions on `db` and lowers its LIKE pattern limit to kLikePatternMaxBytes.
// `limit` must outlive the connection. Gives SQLite's result code (SQLITE_OK = 0 on success).
[[nodiscard]] int install_bounded_functions(sqlite3* db, const CallLimit& limit);

}  // namespace amberlode
