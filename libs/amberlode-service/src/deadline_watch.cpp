/*
 * Interrupts SQLite work that runs past its deadline or whose client has hung up. One thread wakes
 * every poll_ and walks the registered slots; a request arms its slot before its statements and
 * disarms it after. armed_ counts the armed slots, so the thread can block on it when none has
 * been armed for kWatchIdle. Checks happen only on a poll, so an interrupt can come about one
 * poll_ late.
 */
#include <amberlode/deadline_watch.h>

#include <poll.h>
#include <sqlite3.h>

#include <algorithm>

namespace amberlode {
// The zero time-out makes this return at once. A failed poll counts as still connected, so an
// error there never cancels a request.
bool peer_gone(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  return (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

DeadlineWatch::DeadlineWatch(std::chrono::milliseconds poll, std::chrono::milliseconds long_after)
    : poll_(poll),
      long_after_ticks_(std::chrono::duration_cast<Clock::duration>(long_after).count()),
      thread_([this] { run(); }) {}

DeadlineWatch::~DeadlineWatch() {
  {
    // Set under the mutex so that run cannot test the predicate, miss the notify and sleep out a
    // full poll_.
    std::lock_guard lock(sleep_mutex_);
    stopping_.store(true);
  }
  sleep_cv_.notify_all();
  // A watch blocked in armed_.wait(0) wakes only on a non-zero count; without this the join would
  // hang.
  armed_.fetch_add(1);
  armed_.notify_all();
  thread_.join();
}

void DeadlineWatch::run() {
  auto last_armed = Clock::now();
  while (!stopping_.load()) {
    if (armed_.load() != 0) {
      last_armed = Clock::now();
    } else if (Clock::now() - last_armed >= kWatchIdle) {
      // Announced before the last look at armed_, read by arm after its increment (both
      // sequentially consistent): either the arming sees the watch asleep and wakes it, or the
      // watch sees the arming and does not sleep.
      asleep_.store(true);
      armed_.wait(0);
      asleep_.store(false);
      last_armed = Clock::now();
    }
    {
      std::unique_lock lock(sleep_mutex_);
      sleep_cv_.wait_for(lock, poll_, [this] { return stopping_.load(); });
    }
    if (stopping_.load()) break;
    look(Clock::now());
  }
}

void DeadlineWatch::Slot::interrupt() {
  sqlite3_interrupt(db_);
  if (on_interrupt_) on_interrupt_();
}

void DeadlineWatch::look(Clock::time_point now) {
  const std::int64_t ticks = now.time_since_epoch().count();
  std::lock_guard lock(slots_mutex_);
  for (Slot* slot : slots_) {
    // Pairs with the release store in arm, so the start time and descriptor read below are at
    // least as new as this deadline.
    const std::int64_t deadline = slot->deadline_.load(std::memory_order_acquire);
    if (deadline == Slot::kUnarmed) continue;
    const bool overdue = deadline <= ticks;
    const bool long_now =
        ticks - slot->armed_at_.load(std::memory_order_relaxed) >= long_after_ticks_;
    if (!overdue && !long_now) continue;
    // Acted on under the slot's lock, armed as it was seen: a disarm between the two looks wins,
    // so a later request on this connection is never interrupted for an earlier one.
    std::lock_guard acting(slot->interrupt_mutex_);
    if (slot->deadline_.load(std::memory_order_relaxed) != deadline) continue;
    if (overdue) {
      // The deadline stays set, so the interrupt repeats at each look until disarm, which also
      // catches a statement started after the first one.
      slot->interrupt();
      continue;
    }
    // Runs once per arming; disarm clears the flag.
    if (!slot->handed_over_) {
      slot->handed_over_ = true;
      if (slot->on_long_) slot->on_long_();
    }
    int fd = slot->client_fd_.load(std::memory_order_relaxed);
    if (fd >= 0 && !slot->client_gone_.load(std::memory_order_relaxed) && peer_gone(fd)) {
      slot->client_gone_.store(true, std::memory_order_relaxed);
      slot->interrupt();
    }
  }
}

DeadlineWatch::Slot::Slot(std::shared_ptr<DeadlineWatch> watch, sqlite3* db,
                          std::function<void()> on_long, std::function<void()> on_interrupt)
    : watch_(std::move(watch)),
      db_(db),
      on_long_(std::move(on_long)),
      on_interrupt_(std::move(on_interrupt)) {
  std::lock_guard lock(watch_->slots_mutex_);
  watch_->slots_.push_back(this);
}

// Disarms before taking slots_mutex_, since look takes the two locks in the opposite order.
// Unlisting then waits for any walk in progress.
DeadlineWatch::Slot::~Slot() {
  disarm();
  std::lock_guard lock(watch_->slots_mutex_);
  auto& slots = watch_->slots_;
  slots.erase(std::remove(slots.begin(), slots.end(), this), slots.end());
}

void DeadlineWatch::Slot::arm(Clock::time_point deadline, int client_fd) {
  // Re-arming must not count the slot twice in armed_.
  if (deadline_.load(std::memory_order_relaxed) != kUnarmed) disarm();
  client_gone_.store(false, std::memory_order_relaxed);
  client_fd_.store(client_fd, std::memory_order_relaxed);
  armed_at_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  deadline_.store(deadline.time_since_epoch().count(), std::memory_order_release);
  if (watch_->armed_.fetch_add(1) == 0 && watch_->asleep_.load()) watch_->armed_.notify_one();
}

// Waits out an interrupt in progress. A second call returns early, keeping armed_ balanced.
void DeadlineWatch::Slot::disarm() {
  {
    std::lock_guard lock(interrupt_mutex_);
    if (deadline_.load(std::memory_order_relaxed) == kUnarmed) return;
    deadline_.store(kUnarmed, std::memory_order_relaxed);
    handed_over_ = false;
  }
  watch_->armed_.fetch_sub(1);
}

}  // namespace amberlode
