#include <amberlode/backlog.h>

#include <fmt/format.h>

namespace amberlode {

std::string too_many_waiting(std::string_view database) {
  return fmt::format("server busy: too many requests waiting for database '{}'", database);
}

void WaitingRoom::Place::leave() {
  if (!database_) return;
  std::exchange(database_, nullptr)->fetch_sub(1, std::memory_order_relaxed);
  room_->waiting_.fetch_sub(1, std::memory_order_relaxed);
}

std::optional<WaitingRoom::Place> WaitingRoom::enter(std::atomic<std::uint32_t>& database) {
  if (database.fetch_add(1, std::memory_order_relaxed) >= per_database_) {
    database.fetch_sub(1, std::memory_order_relaxed);
    return std::nullopt;
  }
  if (waiting_.fetch_add(1, std::memory_order_relaxed) >= total_) {
    waiting_.fetch_sub(1, std::memory_order_relaxed);
    database.fetch_sub(1, std::memory_order_relaxed);
    return std::nullopt;
  }
  return Place(this, &database);
}

bool AnswerBytes::take(std::size_t n) {
  std::size_t used = used_.load(std::memory_order_relaxed);
  do {
    if (used + n > limit_) return false;
  } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
  return true;
}

}  // namespace amberlode
