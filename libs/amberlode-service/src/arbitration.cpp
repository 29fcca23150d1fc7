#include <amberlode/arbitration.h>

#include <platform/unicode.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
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

bool is_ascii(std::string_view s) {
  // Eight bytes at a time: a high bit anywhere in a word is a byte beyond ASCII.
  constexpr std::uint64_t kHighBits = 0x8080808080808080;
  std::size_t at = 0;
  for (; at + 8 <= s.size(); at += 8) {
    std::uint64_t word;
    std::memcpy(&word, s.data() + at, 8);
    if (word & kHighBits) return false;
  }
  for (; at < s.size(); ++at) {
    if (static_cast<unsigned char>(s[at]) >= 0x80) return false;
  }
  return true;
}

char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Whether upper-casing `text` would contain `upper`, for ASCII text: there upper-casing maps each
// byte to one byte, so the search runs in place without a copy. A byte of the phrase that is no
// letter upper-cases from itself alone, so its occurrences are found with a plain byte search and
// the rest is compared around them: a large text costs a memchr, not a comparison per byte.
bool contains_upper(std::string_view text, std::string_view upper) {
  if (upper.size() > text.size()) return false;
  auto matches_at = [&](std::size_t at) {
    for (std::size_t k = 0; k < upper.size(); ++k) {
      if (ascii_upper(text[at + k]) != upper[k]) return false;
    }
    return true;
  };
  std::size_t anchor = 0;
  while (anchor < upper.size() && upper[anchor] >= 'A' && upper[anchor] <= 'Z') ++anchor;
  if (anchor == upper.size()) {
    for (std::size_t at = 0; at + upper.size() <= text.size(); ++at) {
      if (matches_at(at)) return true;
    }
    return false;
  }
  for (std::size_t hit = text.find(upper[anchor], anchor); hit != std::string_view::npos;
       hit = text.find(upper[anchor], hit + 1)) {
    std::size_t at = hit - anchor;
    if (at + upper.size() > text.size()) return false;
    if (matches_at(at)) return true;
  }
  return false;
}

constexpr std::string_view kForbidden[] = {"ATTACH DATABASE", "DETACH DATABASE", "PRAGMA KEY",
                                           "PRAGMA REKEY"};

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
  // The checks read the text upper-cased. Other than ASCII, a character may upper-case into
  // several (ICU's full mapping, request texts being valid UTF-8), so only ASCII text is read in
  // place; the rest is upper-cased whole.
  std::string upper_text;
  std::string_view word;
  bool forbidden = false;
  if (is_ascii(sql)) {
    // Longer than every keyword: no need to upper-case more of the word.
    std::array<char, 9> buffer{};
    std::string_view raw = first_word(sql);
    if (raw.size() < buffer.size()) {
      std::transform(raw.begin(), raw.end(), buffer.begin(), ascii_upper);
      word = std::string_view(buffer.data(), raw.size());
    }
    for (std::string_view phrase : kForbidden) forbidden = forbidden || contains_upper(sql, phrase);
    // `word` points into `buffer`: decided before it goes.
    if (auto refused = refuse_by_word(word, level, write); !refused) return refused;
  } else {
    upper_text = platform::unicode::to_upper(sql);
    word = first_word(upper_text);
    for (std::string_view phrase : kForbidden) {
      forbidden = forbidden || upper_text.find(phrase) != std::string::npos;
    }
    if (auto refused = refuse_by_word(word, level, write); !refused) return refused;
  }
  if (forbidden) return platform::err(ServiceError::validation("Forbidden SQL command"));
  if (sql.find("--") != std::string_view::npos || sql.find("/*") != std::string_view::npos) {
    return platform::err(ServiceError::validation("SQL comments are not allowed"));
  }
  return {};
}

ServiceResult<void> Arbitrator::refuse_by_word(std::string_view word, PermissionLevel level,
                                               bool write) const {
  if (ddl_keywords_.contains(word) && level != PermissionLevel::Admin) {
    return platform::err(
        ServiceError::permission_denied("DDL operations require Admin permission"));
  }
  if (level == PermissionLevel::Read && (write || write_keywords_.contains(word))) {
    return platform::err(
        ServiceError::permission_denied("Write operations not allowed with Read permission"));
  }
  return {};
}

}  // namespace amberlode
