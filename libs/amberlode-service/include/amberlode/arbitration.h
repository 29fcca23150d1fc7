// Access control: the built-in operators with their per-database grants, the keyword checks
// that classify a statement by its first word, and per-operator rate windows.
// Safe from any thread: the operator table and the rate windows each sit behind their own lock,
// held only for a look-up or one window update (never across a suspension, never together).
#pragma once

#include <amberlode/error.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace amberlode {

enum class PermissionLevel : std::uint8_t { Read = 0, Write = 1, Admin = 2 };

struct OperatorPolicy {
  std::string operator_id;
  std::map<std::string, PermissionLevel, std::less<>> permissions;  // database name -> grant
  std::uint32_t rate_limit_per_minute = 0;                          // 0: unlimited
};

using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

struct RateWindow {
  std::chrono::steady_clock::time_point window_start;
  std::uint32_t count = 0;
};

// The operators registered at start-up, in registration order.
std::vector<OperatorPolicy> builtin_operators();

class Arbitrator {
 public:
  // `clock` is injectable so rate windows can be tested without waiting a minute.
  explicit Arbitrator(MonotonicClock clock = [] { return std::chrono::steady_clock::now(); });

  // Inserts the policy, replacing a whole earlier policy with the same id.
  void register_operator(OperatorPolicy policy);

  // Success gives the operator's grant on `database` (the statement guard needs it); a refusal
  // gives UnknownOperator, PermissionDenied, Validation or QuotaExceeded.
  ServiceResult<PermissionLevel> check_access(std::string_view operator_id,
                                              std::string_view database, std::string_view sql,
                                              bool write) const;

  // The keyword, forbidden-command and comment tests of one statement.
  ServiceResult<void> validate_sql(std::string_view sql, PermissionLevel level, bool write) const;

 private:
  // The refusals that depend on the first word alone (upper-cased), in their order.
  ServiceResult<void> refuse_by_word(std::string_view word, PermissionLevel level,
                                     bool write) const;

  struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Operators = std::unordered_map<std::string, OperatorPolicy, StringHash, std::equal_to<>>;
  using Windows = std::unordered_map<std::string, RateWindow, StringHash, std::equal_to<>>;

  MonotonicClock clock_;
  mutable std::shared_mutex operators_mutex_;
  Operators operators_;  // guarded by operators_mutex_
  mutable std::shared_mutex windows_mutex_;
  mutable Windows rate_windows_;  // guarded by windows_mutex_
  std::unordered_set<std::string_view> write_keywords_;
  std::unordered_set<std::string_view> ddl_keywords_;
};

// The first run of non-White_Space characters of UTF-8 `text` (empty when there is none).
std::string_view first_word(std::string_view text);

}  // namespace amberlode
