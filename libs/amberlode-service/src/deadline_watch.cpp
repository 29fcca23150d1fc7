#include <amberlode/deadline_watch.h>

#include <sqlite3.h>

#include <algorithm>

namespace amberlode {

DeadlineWatch::DeadlineWatch(std::chrono::milliseconds poll)
    : poll_(poll), thread_([this] { run(); }) {}

DeadlineWatch::~DeadlineWatch() {
  {
    std::lock_guard lock(sleep_mutex_);
    stopping_.store(true);
  }
  sleep_cv_.notify_all();
  armed_.fetch_add(1);
  armed_.notify_all();
  thread_.join();
}

void DeadlineWatch::run() {
  while (!stopping_.load()) {
    armed_.wait(0);
    {
      std::unique_lock lock(sleep_mutex_);
      sleep_cv_.wait_for(lock, poll_, [this] { return stopping_.load(); });
    }
    if (stopping_.load()) break;
    interrupt_overdue(Clock::now());
  }
}

void DeadlineWatch::interrupt_overdue(Clock::time_point now) {
  const std::int64_t ticks = now.time_since_epoch().count();
  std::lock_guard lock(slots_mutex_);
  for (Slot* slot : slots_) {
    if (slot->deadline_.load(std::memory_order_acquire) > ticks) continue;
    // Checked again under the slot's lock: a disarm between the two looks wins, so a later
    // request on this connection is never interrupted for an earlier one's deadline.
    std::lock_guard interrupting(slot->interrupt_mutex_);
    if (slot->deadline_.load(std::memory_order_relaxed) <= ticks) sqlite3_interrupt(slot->db_);
  }
}

DeadlineWatch::Slot::Slot(std::shared_ptr<DeadlineWatch> watch, sqlite3* db)
    : watch_(std::move(watch)), db_(db) {
  std::lock_guard lock(watch_->slots_mutex_);
  watch_->slots_.push_back(this);
}

DeadlineWatch::Slot::~Slot() {
  disarm();
  std::lock_guard lock(watch_->slots_mutex_);
  auto& slots = watch_->slots_;
  slots.erase(std::remove(slots.begin(), slots.end(), this), slots.end());
}

void DeadlineWatch::Slot::arm(Clock::time_point deadline) {
  if (deadline_.load(std::memory_order_relaxed) != kUnarmed) disarm();
  deadline_.store(deadline.time_since_epoch().count(), std::memory_order_release);
  if (watch_->armed_.fetch_add(1) == 0) watch_->armed_.notify_one();
}

void DeadlineWatch::Slot::disarm() {
  {
    std::lock_guard lock(interrupt_mutex_);
    if (deadline_.load(std::memory_order_relaxed) == kUnarmed) return;
    deadline_.store(kUnarmed, std::memory_order_relaxed);
  }
  watch_->armed_.fetch_sub(1);
}

}  // namespace amberlode
