#include <amberlode/arbitration.h>

#include <platform/unicode.h>

#include <fmt/format.h>

#include <mutex>

namespace amberlode {
namespace {

// Decodes one UTF-8 code point at `i` (input is valid UTF-8); advances `i`.
char32_t decode(std::string_view s, std::size_t& i) {
  auto c = static_cast<unsigned char>(s[i]);
  int extra = c < 0x80 ? 0 : c < 0xE0 ? 1 : c < 0xF0 ? 2 : 3;
  char32_t cp = extra == 0 ? c : extra == 1 ? (c & 0x1F) : extra == 2 ? (c & 0x0F) : (c & 0x07);
  ++i;
  for (int k = 0; k < extra && i < s.size(); ++k, ++i) {
    cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
  }
  return cp;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

std::string_view first_word(std::string_view text) {
  std::size_t i = 0;
  std::size_t begin = text.size();
  while (i < text.size()) {
    std::size_t at = i;
    if (!is_white_space(decode(text, i))) {
      begin = at;
      break;
    }
  }
  if (begin == text.size()) return {};
  std::size_t end = text.size();
  i = begin;
  while (i < text.size()) {
    std::size_t at = i;
    if (is_white_space(decode(text, i))) {
      end = at;
      break;
    }
  }
  return text.substr(begin, end - begin);
}

std::vector<OperatorPolicy> builtin_operators() {
  using P = PermissionLevel;
  return {
      {"skarrow", {{"skarrow", P::Admin}}, 0},
      {"dunmere", {{"dunmere", P::Admin}}, 0},
      {"lumaro", {{"lumaro", P::Admin}}, 0},
      {"plenvo", {{"plenvo", P::Admin}}, 0},
      {"velmora-central",
       {{"central", P::Admin},
        {"skarrow", P::Read},
        {"dunmere", P::Read},
        {"lumaro", P::Read},
        {"plenvo", P::Read}},
       0},
      {"steward-of-the-hall", {{"steward_of_the_hall", P::Admin}}, 0},
      {"quillfen", {{"quillfen", P::Admin}}, 0},
  };
}

Arbitrator::Arbitrator(MonotonicClock clock)
    : clock_(std::move(clock)),
      write_keywords_{"INSERT", "UPDATE", "DELETE", "REPLACE"},
      ddl_keywords_{"CREATE", "DROP", "ALTER", "TRUNCATE", "VACUUM", "REINDEX"} {}

void Arbitrator::register_operator(OperatorPolicy policy) {
  std::unique_lock lock(operators_mutex_);
  std::string id = policy.operator_id;
  operators_.insert_or_assign(std::move(id), std::move(policy));
}

ServiceResult<PermissionLevel> Arbitrator::check_access(std::string_view operator_id,
                                                        std::string_view database,
                                                        std::string_view sql, bool write) const {
  PermissionLevel level;
  std::uint32_t limit;
  {
    std::shared_lock lock(operators_mutex_);
    auto op = operators_.find(operator_id);
    if (op == operators_.end()) {
      return platform::err(ServiceError::unknown_operator(std::string(operator_id)));
    }
    auto grant = op->second.permissions.find(database);
    if (grant == op->second.permissions.end()) {
      return platform::err(ServiceError::permission_denied(
          fmt::format("Operator '{}' has no access to database '{}'", operator_id, database)));
    }
    level = grant->second;
    if (auto valid = validate_sql(sql, level, write); !valid) {
      return platform::err(std::move(valid).error());
    }
    limit = op->second.rate_limit_per_minute;
  }
  if (limit == 0) return level;

  std::unique_lock lock(windows_mutex_);
  auto it = rate_windows_.find(operator_id);
  if (it == rate_windows_.end()) {
    it = rate_windows_.emplace(std::string(operator_id), RateWindow{clock_(), 0}).first;
  }
  RateWindow& window = it->second;
  auto now = clock_();
  if (now - window.window_start > std::chrono::seconds(60)) {
    window.window_start = now;
    window.count = 0;
  }
  ++window.count;  // refused statements count too
  if (window.count > limit) {
    return platform::err(
        ServiceError::quota_exceeded(fmt::format("Rate limit exceeded ({}/min)", limit)));
  }
  return level;
}

ServiceResult<void> Arbitrator::validate_sql(std::string_view sql, PermissionLevel level,
                                             bool write) const {
  // Request texts are valid UTF-8 (the reader checks), so ICU's full mapping applies.
  std::string upper = platform::unicode::to_upper(sql);
  std::string_view word = first_word(upper);
  if (ddl_keywords_.contains(word) && level != PermissionLevel::Admin) {
    return platform::err(
        ServiceError::permission_denied("DDL operations require Admin permission"));
  }
  if (level == PermissionLevel::Read && (write || write_keywords_.contains(word))) {
    return platform::err(
        ServiceError::permission_denied("Write operations not allowed with Read permission"));
  }
  for (std::string_view forbidden :
       {"ATTACH DATABASE", "DETACH DATABASE", "PRAGMA KEY", "PRAGMA REKEY"}) {
    if (upper.find(forbidden) != std::string::npos) {
      return platform::err(ServiceError::validation("Forbidden SQL command"));
    }
  }
  if (sql.find("--") != std::string_view::npos || sql.find("/*") != std::string_view::npos) {
    return platform::err(ServiceError::validation("SQL comments are not allowed"));
  }
  return {};
}

}  // namespace amberlode
