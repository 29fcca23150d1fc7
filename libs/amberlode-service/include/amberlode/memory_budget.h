// The memory SQLite may take for one request. While a MemoryBudget is open on a thread, what
// SQLite allocates there counts against it, and an allocation that would pass it fails: the
// statement ends with SQLite's out-of-memory error and the process goes on. A request's
// statements run start to end on the one thread that holds its connection's mutex.
// install_sqlite_allocator is process set-up, before SQLite's first use; a budget is per thread.
#pragma once

#include <amberlode/limits.h>

#include <cstddef>
#include <optional>

namespace amberlode {

// Puts SQLite on the system allocator with per-thread accounting. False when SQLite was already
// initialised: budgets then have no effect.
bool install_sqlite_allocator();

class MemoryBudget {
 public:
  explicit MemoryBudget(std::size_t limit_bytes);
  ~MemoryBudget();
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  // The limit of the budget open on this thread, once it has refused an allocation.
  static std::optional<std::size_t> refused_limit();
};

}  // namespace amberlode
