/*
 * Charges SQLite's allocations to a limit kept per thread. Once install_sqlite_allocator() has put
 * the functions below in place, a MemoryBudget opens the limit for its thread and its destructor
 * closes it. An allocation that would pass the limit gets a null pointer, and refused_limit()
 * tells afterwards that this happened.
 */
#include <amberlode/memory_budget.h>

#include <malloc.h>
#include <sqlite3.h>

#include <cstdlib>

namespace amberlode {
namespace {

// Per thread by nature: the allocator is process-wide and a request runs on one thread.
struct ThreadBudget {
  std::size_t limit = 0;  // 0: no budget open
  std::size_t used = 0;
  bool refused = false;
};
thread_local ThreadBudget tl_budget;

// What SQLite frees may have been allocated before the budget opened: never below zero.
void release(std::size_t bytes) {
  tl_budget.used -= bytes < tl_budget.used ? bytes : tl_budget.used;
}

bool refuse(std::size_t more) {
  // With a limit of 1000 and 900 used, 100 more bytes pass and 101 are refused.
  if (tl_budget.limit == 0 || tl_budget.used + more <= tl_budget.limit) return false;
  tl_budget.refused = true;
  return true;
}

void* budget_malloc(int n) {
  if (refuse(static_cast<std::size_t>(n))) return nullptr;
  void* p = std::malloc(static_cast<std::size_t>(n));
  // Charges the block's usable size, which can exceed n, because budget_free can only learn that
  // same figure.
  if (p != nullptr && tl_budget.limit != 0) tl_budget.used += malloc_usable_size(p);
  return p;
}

void budget_free(void* p) {
  if (p != nullptr && tl_budget.limit != 0) release(malloc_usable_size(p));
  std::free(p);
}

void* budget_realloc(void* p, int n) {
  std::size_t old_size = malloc_usable_size(p);
  std::size_t wanted = static_cast<std::size_t>(n);
  // Only growth is checked, by the difference. On refusal the old block stays valid and charged.
  if (wanted > old_size && refuse(wanted - old_size)) return nullptr;
  void* q = std::realloc(p, wanted);
  if (q != nullptr && tl_budget.limit != 0) {
    release(old_size);
    tl_budget.used += malloc_usable_size(q);
  }
  return q;
}

int budget_size(void* p) { return static_cast<int>(malloc_usable_size(p)); }
// Rounds up to a multiple of 8: 13 becomes 16, and 16 stays.
int budget_roundup(int n) { return (n + 7) & ~7; }
int budget_init(void*) { return SQLITE_OK; }
void budget_shutdown(void*) {}

}  // namespace

bool install_sqlite_allocator() {
  static const sqlite3_mem_methods methods = {budget_malloc,   budget_free,    budget_realloc,
                                              budget_size,     budget_roundup, budget_init,
                                              budget_shutdown, nullptr};
  // SQLite accepts this setting only before it is initialized.
  return sqlite3_config(SQLITE_CONFIG_MALLOC, &methods) == SQLITE_OK;
}

MemoryBudget::MemoryBudget(std::size_t limit_bytes) { tl_budget = {limit_bytes, 0, false}; }

// Clears the refusal too, so refused_limit() must be asked while the budget is open.
MemoryBudget::~MemoryBudget() { tl_budget = {}; }

std::optional<std::size_t> MemoryBudget::refused_limit() {
  if (tl_budget.limit == 0 || !tl_budget.refused) return std::nullopt;
  return tl_budget.limit;
}

}  // namespace amberlode
