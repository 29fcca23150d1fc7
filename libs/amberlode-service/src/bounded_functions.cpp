#include <amberlode/bounded_functions.h>

#include "call_steps.h"
#include "json_patch.h"

#include <sqlite3.h>

#include <array>
#include <cstring>
#include <memory>

namespace amberlode {
namespace {

using u8 = unsigned char;
using u32 = std::uint32_t;

using detail::Steps;

// Every function registered here is given one of these, freed by SQLite with the function.
struct FunctionData {
  const CallLimit* limit;
  // LIKE and GLOB: the wildcard characters, '[' (GLOB) or 0, and ASCII case folding.
  u32 match_all = 0;
  u32 match_one = 0;
  u32 match_set = 0;
  bool no_case = false;
  // LIKE and GLOB: the connection's pattern length limit, which nothing changes once set.
  int pattern_limit = kLikePatternMaxBytes;
  // trim: 1 from the left, 2 from the right.
  int trim_sides = 0;
};

void free_data(void* p) { delete static_cast<FunctionData*>(p); }

const FunctionData& data_of(sqlite3_context* ctx) {
  return *static_cast<const FunctionData*>(sqlite3_user_data(ctx));
}

void end_interrupted(sqlite3_context* ctx) { sqlite3_result_error_code(ctx, SQLITE_INTERRUPT); }

// SQLite's reading of UTF-8, malformed input included, so that both read the same characters.
constexpr std::array<u8, 64> kUtf8Trans1 = {
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f,
    0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f,
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f,
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x00, 0x01, 0x02, 0x03, 0x00, 0x01, 0x00, 0x00,
};

u32 utf8_read_slow(const u8*& z) {
  u32 c = *z++;
  if (c >= 0xc0) {
    c = kUtf8Trans1[c - 0xc0];
    while ((*z & 0xc0) == 0x80) c = (c << 6) + (0x3f & *z++);
    if (c < 0x80 || (c & 0xFFFFF800) == 0xD800 || (c & 0xFFFFFFFE) == 0xFFFE) c = 0xFFFD;
  }
  return c;
}

inline u32 utf8_read(const u8*& z) { return z[0] < 0x80 ? *z++ : utf8_read_slow(z); }

inline void skip_utf8(const u8*& z) {
  if (*z++ >= 0xc0) {
    while ((*z & 0xc0) == 0x80) ++z;
  }
}

// ASCII only, on the low byte, as SQLite folds case.
inline u8 ascii_lower(u32 c) {
  u8 b = static_cast<u8>(c);
  return b >= 'A' && b <= 'Z' ? static_cast<u8>(b + 32) : b;
}
inline u8 ascii_upper(u32 c) {
  u8 b = static_cast<u8>(c);
  return b >= 'a' && b <= 'z' ? static_cast<u8>(b - 32) : b;
}

// --- LIKE and GLOB -------------------------------------------------------------------------------

enum Match { kMatch = 0, kNoMatch = 1, kNoWildcardMatch = 2, kStopped = 3 };

// SQLite's matcher, step for step (its answers are the reference), with a step count: after a
// '*' it tries every later position of the input, so one call can cost input × pattern.
// The recursion is as deep as the pattern has wildcards, at most kLikePatternMaxBytes.
Match pattern_compare(const u8* pattern, const u8* str, const FunctionData& info, u32 match_other,
                      Steps& steps) {
  const u32 match_one = info.match_one;
  const u32 match_all = info.match_all;
  const bool no_case = info.no_case;
  const u8* escaped = nullptr;  // one past the last escaped pattern character
  u32 c;
  u32 c2;
  // Steps are counted where the input is scanned and the matcher recurses: in between, a call
  // does at most one pass over the pattern.
  while ((c = utf8_read(pattern)) != 0) {
    if (c == match_all) {
      // Runs of '*' and '?' after a '*': each '?' takes one input character.
      while ((c = utf8_read(pattern)) == match_all || (c == match_one && match_one != 0)) {
        if (c == match_one && utf8_read_slow(str) == 0) return kNoWildcardMatch;
      }
      if (c == 0) return kMatch;
      if (c == match_other) {
        if (info.match_set == 0) {
          c = utf8_read_slow(pattern);
          if (c == 0) return kNoWildcardMatch;
        } else {
          // A "[...]" right after the '*': tried at every input position.
          while (*str) {
            if (steps.over()) return kStopped;
            Match m = pattern_compare(pattern - 1, str, info, match_other, steps);
            if (m != kNoMatch) return m;
            skip_utf8(str);
          }
          return kNoWildcardMatch;
        }
      }
      if (c < 0x80) {
        char stop[3] = {0, 0, 0};
        if (no_case) {
          stop[0] = static_cast<char>(ascii_upper(c));
          stop[1] = static_cast<char>(ascii_lower(c));
        } else {
          stop[0] = static_cast<char>(c);
        }
        while (true) {
          str += std::strcspn(reinterpret_cast<const char*>(str), stop);
          if (str[0] == 0) break;
          ++str;
          if (steps.over()) return kStopped;
          Match m = pattern_compare(pattern, str, info, match_other, steps);
          if (m != kNoMatch) return m;
        }
      } else {
        while ((c2 = utf8_read(str)) != 0) {
          if (steps.over()) return kStopped;
          if (c2 != c) continue;
          Match m = pattern_compare(pattern, str, info, match_other, steps);
          if (m != kNoMatch) return m;
        }
      }
      return kNoWildcardMatch;
    }
    if (c == match_other) {
      if (info.match_set == 0) {
        c = utf8_read_slow(pattern);
        if (c == 0) return kNoMatch;
        escaped = pattern;
      } else {
        u32 prior_c = 0;
        bool seen = false;
        bool invert = false;
        c = utf8_read_slow(str);
        if (c == 0) return kNoMatch;
        c2 = utf8_read_slow(pattern);
        if (c2 == '^') {
          invert = true;
          c2 = utf8_read_slow(pattern);
        }
        if (c2 == ']') {
          if (c == ']') seen = true;
          c2 = utf8_read_slow(pattern);
        }
        while (c2 && c2 != ']') {
          if (c2 == '-' && pattern[0] != ']' && pattern[0] != 0 && prior_c > 0) {
            c2 = utf8_read_slow(pattern);
            if (c >= prior_c && c <= c2) seen = true;
            prior_c = 0;
          } else {
            if (c == c2) seen = true;
            prior_c = c2;
          }
          c2 = utf8_read_slow(pattern);
        }
        if (c2 == 0 || (seen ^ invert) == 0) return kNoMatch;
        continue;
      }
    }
    c2 = utf8_read(str);
    if (c == c2) continue;
    if (no_case && ascii_lower(c) == ascii_lower(c2) && c < 0x80 && c2 < 0x80) continue;
    if (c == match_one && pattern != escaped && c2 != 0) continue;
    return kNoMatch;
  }
  return *str == 0 ? kMatch : kNoMatch;
}

// like(pattern, text [, escape]) and glob(pattern, text): `x LIKE y` calls like(y, x).
void like_function(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  const FunctionData* info = &data_of(ctx);
  // This SQLite is built never to match a blob.
  if (sqlite3_value_type(argv[0]) == SQLITE_BLOB || sqlite3_value_type(argv[1]) == SQLITE_BLOB) {
    sqlite3_result_int(ctx, 0);
    return;
  }
  if (sqlite3_value_bytes(argv[0]) > info->pattern_limit) {
    sqlite3_result_error(ctx, "LIKE or GLOB pattern too complex", -1);
    return;
  }
  u32 escape = 0;
  FunctionData escaped_info;
  if (argc == 3) {
    const u8* esc = sqlite3_value_text(argv[2]);
    if (esc == nullptr) return;
    int chars = 0;
    for (const u8* z = esc; *z != 0; ++chars) skip_utf8(z);
    if (chars != 1) {
      sqlite3_result_error(ctx, "ESCAPE expression must be a single character", -1);
      return;
    }
    escape = utf8_read_slow(esc);
    // An escape that is also a wildcard stops being a wildcard.
    if (escape == info->match_all || escape == info->match_one) {
      escaped_info = *info;
      if (escape == escaped_info.match_all) escaped_info.match_all = 0;
      if (escape == escaped_info.match_one) escaped_info.match_one = 0;
      info = &escaped_info;
    }
  } else {
    escape = info->match_set;
  }
  const u8* pattern = sqlite3_value_text(argv[0]);
  const u8* text = sqlite3_value_text(argv[1]);
  if (text == nullptr || pattern == nullptr) return;
  Steps steps(*info->limit);
  Match m = pattern_compare(pattern, text, *info, escape, steps);
  if (m == kStopped) return end_interrupted(ctx);
  sqlite3_result_int(ctx, m == kMatch);
}

// --- instr ---------------------------------------------------------------------------------------

// instr(haystack, needle): a byte position between two blobs, else a character position in the
// text forms. memmem is linear; SQLite steps a character at a time, so on text only a match that
// starts a character counts: any match whose first byte is not a continuation byte, and, for a
// needle that starts with one, a match at the very start.
void instr_function(sqlite3_context* ctx, int, sqlite3_value** argv) {
  int type_haystack = sqlite3_value_type(argv[0]);
  int type_needle = sqlite3_value_type(argv[1]);
  if (type_haystack == SQLITE_NULL || type_needle == SQLITE_NULL) return;
  if (sqlite3_value_bytes(argv[1]) <= 0) {
    sqlite3_result_int(ctx, 1);
    return;
  }
  using Value = std::unique_ptr<sqlite3_value, decltype(&sqlite3_value_free)>;
  Value haystack_copy(nullptr, sqlite3_value_free);
  Value needle_copy(nullptr, sqlite3_value_free);
  sqlite3_value* h = argv[0];
  sqlite3_value* n = argv[1];
  const bool is_text = type_haystack != SQLITE_BLOB || type_needle != SQLITE_BLOB;
  if (is_text && (type_haystack == SQLITE_BLOB || type_needle == SQLITE_BLOB)) {
    // A blob read as text must not change the caller's value: SQLite works on copies too.
    haystack_copy.reset(h = sqlite3_value_dup(argv[0]));
    needle_copy.reset(n = sqlite3_value_dup(argv[1]));
    if (h == nullptr || n == nullptr) {
      sqlite3_result_error_nomem(ctx);
      return;
    }
  }
  const u8* haystack =
      is_text ? sqlite3_value_text(h) : static_cast<const u8*>(sqlite3_value_blob(h));
  const u8* needle =
      is_text ? sqlite3_value_text(n) : static_cast<const u8*>(sqlite3_value_blob(n));
  const auto n_haystack = static_cast<std::size_t>(sqlite3_value_bytes(h));
  const auto n_needle = static_cast<std::size_t>(sqlite3_value_bytes(n));
  if (needle == nullptr || (n_haystack != 0 && haystack == nullptr)) {
    sqlite3_result_error_nomem(ctx);
    return;
  }
  if (n_needle > n_haystack) {
    sqlite3_result_int(ctx, 0);
    return;
  }
  if (is_text && (needle[0] & 0xc0) == 0x80) {
    sqlite3_result_int(ctx, std::memcmp(haystack, needle, n_needle) == 0 ? 1 : 0);
    return;
  }
  const void* found = memmem(haystack, n_haystack, needle, n_needle);
  if (found == nullptr) {
    sqlite3_result_int(ctx, 0);
    return;
  }
  const auto at = static_cast<std::size_t>(static_cast<const u8*>(found) - haystack);
  std::size_t position = at + 1;
  if (is_text) {
    position = 1;
    for (std::size_t i = 1; i <= at; ++i) position += (haystack[i] & 0xc0) != 0x80;
  }
  sqlite3_result_int64(ctx, static_cast<sqlite3_int64>(position));
}

// --- replace -------------------------------------------------------------------------------------

// replace(text, pattern, replacement): every match of the pattern's bytes, left to right and
// without overlap, found with memmem. The answer is text, except that an empty pattern (or one
// whose first byte is NUL) gives back the first argument as it came.
void replace_function(sqlite3_context* ctx, int, sqlite3_value** argv) {
  const u8* str = sqlite3_value_text(argv[0]);
  if (str == nullptr) return;
  const auto n_str = static_cast<std::size_t>(sqlite3_value_bytes(argv[0]));
  const u8* pattern = sqlite3_value_text(argv[1]);
  if (pattern == nullptr) return;
  if (pattern[0] == 0) {
    sqlite3_result_value(ctx, argv[0]);
    return;
  }
  const auto n_pattern = static_cast<std::size_t>(sqlite3_value_bytes(argv[1]));
  const u8* rep = sqlite3_value_text(argv[2]);
  if (rep == nullptr) return;
  const auto n_rep = static_cast<std::size_t>(sqlite3_value_bytes(argv[2]));
  const auto max_length = static_cast<std::size_t>(
      sqlite3_limit(sqlite3_context_db_handle(ctx), SQLITE_LIMIT_LENGTH, -1));
  // SQLite first takes a buffer of the input's size plus its terminator.
  if (n_str + 1 > max_length) {
    sqlite3_result_error_toobig(ctx);
    return;
  }
  auto next = [&](std::size_t from) -> std::size_t {
    if (from + n_pattern > n_str) return n_str;
    const void* p = memmem(str + from, n_str - from, pattern, n_pattern);
    return p == nullptr ? n_str : static_cast<std::size_t>(static_cast<const u8*>(p) - str);
  };
  std::size_t n_out = n_str;
  if (n_rep > n_pattern) {
    std::size_t matches = 0;
    for (std::size_t at = next(0); at < n_str; at = next(at + n_pattern)) ++matches;
    n_out = n_str + matches * (n_rep - n_pattern);
    if (n_out > max_length) {
      sqlite3_result_error_toobig(ctx);
      return;
    }
  }
  auto* out = static_cast<u8*>(sqlite3_malloc64(n_out + 1));
  if (out == nullptr) {
    sqlite3_result_error_nomem(ctx);
    return;
  }
  std::size_t j = 0;
  std::size_t from = 0;
  for (std::size_t at = next(0); at < n_str; at = next(from)) {
    std::memcpy(out + j, str + from, at - from);
    j += at - from;
    std::memcpy(out + j, rep, n_rep);
    j += n_rep;
    from = at + n_pattern;
  }
  std::memcpy(out + j, str + from, n_str - from);
  j += n_str - from;
  out[j] = 0;
  sqlite3_result_text64(ctx, reinterpret_cast<const char*>(out), j, sqlite3_free, SQLITE_UTF8);
}

// --- trim, ltrim, rtrim --------------------------------------------------------------------------

// trim(text, characters): the set's characters as SQLite splits them (a byte from 0xc0 up and
// the continuation bytes after it, up to the first NUL), tried in their order at each end. A set
// of single bytes is a table look-up per byte; otherwise the set is tried in order, with a look
// at the limit every few thousand comparisons.
void trim_function(sqlite3_context* ctx, int, sqlite3_value** argv) {
  const FunctionData& info = data_of(ctx);
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL) return;
  const u8* in = sqlite3_value_text(argv[0]);
  if (in == nullptr) return;
  auto n_in = static_cast<std::size_t>(sqlite3_value_bytes(argv[0]));
  const u8* set = sqlite3_value_text(argv[1]);
  if (set == nullptr) return;

  struct Char {
    const u8* bytes;
    std::size_t size;
  };
  std::array<bool, 256> single{};
  std::array<bool, 256> lead{};
  bool all_single = true;
  std::size_t n_chars = 0;
  for (const u8* z = set; *z != 0; ++n_chars) {
    const u8* start = z;
    skip_utf8(z);
    lead[*start] = true;
    if (z - start == 1) {
      single[*start] = true;
    } else {
      all_single = false;
    }
  }
  if (n_chars > 0 && all_single) {
    if (info.trim_sides & 1) {
      while (n_in > 0 && single[*in]) {
        ++in;
        --n_in;
      }
    }
    if (info.trim_sides & 2) {
      while (n_in > 0 && single[in[n_in - 1]]) --n_in;
    }
  } else if (n_chars > 0) {
    std::unique_ptr<Char, decltype(&sqlite3_free)> chars(
        static_cast<Char*>(sqlite3_malloc64(n_chars * sizeof(Char))), sqlite3_free);
    if (!chars) {
      sqlite3_result_error_nomem(ctx);
      return;
    }
    std::size_t k = 0;
    for (const u8* z = set; *z != 0; ++k) {
      const u8* start = z;
      skip_utf8(z);
      chars.get()[k] = {start, static_cast<std::size_t>(z - start)};
    }
    Steps steps(*info.limit);
    // The first character of the set, in its order, found at `at`; its size, or 0 for none.
    auto match_at = [&](const u8* at, std::size_t room) -> std::size_t {
      for (std::size_t i = 0; i < n_chars; ++i) {
        if (steps.over()) return 0;
        const Char& ch = chars.get()[i];
        if (ch.size <= room && std::memcmp(at, ch.bytes, ch.size) == 0) return ch.size;
      }
      return 0;
    };
    if (info.trim_sides & 1) {
      while (n_in > 0 && lead[*in]) {
        std::size_t len = match_at(in, n_in);
        if (len == 0) break;
        in += len;
        n_in -= len;
      }
    }
    if (info.trim_sides & 2) {
      while (n_in > 0) {
        // A match at the end starts at most the longest character back: try every start.
        std::size_t len = 0;
        for (std::size_t i = 0; i < n_chars && len == 0; ++i) {
          if (steps.over()) break;
          const Char& ch = chars.get()[i];
          if (ch.size <= n_in && std::memcmp(in + n_in - ch.size, ch.bytes, ch.size) == 0) {
            len = ch.size;
          }
        }
        if (len == 0) break;
        n_in -= len;
      }
    }
    if (steps.stopped()) return end_interrupted(ctx);
  }
  sqlite3_result_text64(ctx, reinterpret_cast<const char*>(in), n_in, SQLITE_TRANSIENT,
                        SQLITE_UTF8);
}

// --- json_patch ----------------------------------------------------------------------------------

void json_patch_function(sqlite3_context* ctx, int, sqlite3_value** argv) {
  detail::json_patch(ctx, argv[0], argv[1], *data_of(ctx).limit);
}

}  // namespace

int install_bounded_functions(sqlite3* db, const CallLimit& limit) {
  sqlite3_limit(db, SQLITE_LIMIT_LIKE_PATTERN_LENGTH, kLikePatternMaxBytes);
  const int pattern_limit = sqlite3_limit(db, SQLITE_LIMIT_LIKE_PATTERN_LENGTH, -1);
  // The built-ins' flags: the same answer for the same arguments, harmless in schema objects.
  constexpr int kFlags = SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS;
  using Body = void (*)(sqlite3_context*, int, sqlite3_value**);
  struct Entry {
    const char* name;
    int args;
    Body body;
    FunctionData data;
  };
  const FunctionData like{&limit, '%', '_', 0, true, pattern_limit, 0};
  const FunctionData glob{&limit, '*', '?', '[', false, pattern_limit, 0};
  const FunctionData plain{&limit};
  auto trim_data = [&](int sides) {
    FunctionData d{&limit};
    d.trim_sides = sides;
    return d;
  };
  const Entry entries[] = {
      {"like", 2, like_function, like},
      {"like", 3, like_function, like},
      {"glob", 2, like_function, glob},
      {"instr", 2, instr_function, plain},
      {"replace", 3, replace_function, plain},
      {"ltrim", 2, trim_function, trim_data(1)},
      {"rtrim", 2, trim_function, trim_data(2)},
      {"trim", 2, trim_function, trim_data(3)},
      {"json_patch", 2, json_patch_function, plain},
  };
  for (const Entry& e : entries) {
    // SQLite frees the data itself, also when the registration fails.
    int rc = sqlite3_create_function_v2(db, e.name, e.args, kFlags, new FunctionData(e.data),
                                        e.body, nullptr, nullptr, free_data);
    if (rc != SQLITE_OK) return rc;
  }
  return SQLITE_OK;
}

}  // namespace amberlode
