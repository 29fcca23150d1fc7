// Our LIKE, GLOB, instr, replace, trim and json_patch against SQLite's own, on two real
// connections: one with the built-ins, one with ours over them. Same value, same type, same error
// text.
#include <amberlode/bounded_functions.h>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <thread>

namespace amberlode {
namespace {

using Clock = std::chrono::steady_clock;
using Db = std::unique_ptr<sqlite3, decltype(&sqlite3_close)>;

// Small enough that the length errors are cheap to reach.
constexpr int kMaxLength = 100'000;

Db open_memory() {
  sqlite3* raw = nullptr;
  EXPECT_EQ(sqlite3_open_v2(":memory:", &raw, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  sqlite3_limit(raw, SQLITE_LIMIT_LENGTH, kMaxLength);
  sqlite3_limit(raw, SQLITE_LIMIT_LIKE_PATTERN_LENGTH, kLikePatternMaxBytes);
  return Db(raw, sqlite3_close);
}

struct Outcome {
  int rc = SQLITE_OK;
  int type = SQLITE_NULL;
  std::string bytes;  // the value's bytes, or the error text
};

Outcome evaluate(sqlite3* db, const std::string& expr) {
  Outcome out;
  sqlite3_stmt* raw = nullptr;
  std::string sql = "SELECT " + expr;
  out.rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &raw, nullptr);
  std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> stmt(raw, sqlite3_finalize);
  if (out.rc == SQLITE_OK) out.rc = sqlite3_step(raw);
  if (out.rc != SQLITE_ROW) {
    out.bytes = sqlite3_errmsg(db);
    return out;
  }
  out.type = sqlite3_column_type(raw, 0);
  const void* p = sqlite3_column_blob(raw, 0);
  out.bytes.assign(static_cast<const char*>(p ? p : ""),
                   static_cast<std::size_t>(sqlite3_column_bytes(raw, 0)));
  return out;
}

// Expressions with their edge: NULLs, blobs, numbers read as text, embedded NULs, malformed
// UTF-8, escapes, classes, set order, limits.
const char* const kCases[] = {
    // LIKE: ASCII case folding only, '%', '_', ESCAPE (also one that is a wildcard), errors.
    "'abc' LIKE 'ABC'",
    "'abc' LIKE 'a%'",
    "'abc' LIKE '%C'",
    "'abc' LIKE '_b_'",
    "'ab' LIKE '_b_'",
    "'ÄBC' LIKE 'äbc'",
    "'é' LIKE 'É'",
    "'äbc' LIKE 'ä%'",
    "'日本語' LIKE '_本_'",
    "'日本語' LIKE '%語'",
    "'mississippi' LIKE '%iss%ipp%'",
    "'aXbXc' LIKE '%b%c'",
    "'abc' LIKE '%%%'",
    "'' LIKE ''",
    "'' LIKE '%'",
    "'' LIKE '_'",
    "'abc' LIKE 'ab'",
    "'abc' NOT LIKE 'x%'",
    "'a%c' LIKE 'a\\%c' ESCAPE '\\'",
    "'abc' LIKE 'a\\%c' ESCAPE '\\'",
    "'a_c' LIKE 'a#_c' ESCAPE '#'",
    "'abc' LIKE 'a#_c' ESCAPE '#'",
    "'a' LIKE 'a#' ESCAPE '#'",
    "'abc' LIKE 'a%' ESCAPE '%'",
    "'a%' LIKE 'a%%' ESCAPE '%'",
    "'ab' LIKE 'a__' ESCAPE '_'",
    "'a_' LIKE 'a__' ESCAPE '_'",
    "'a€b' LIKE 'a€€b' ESCAPE '€'",
    "'abc' LIKE 'abc' ESCAPE 'xy'",
    "'abc' LIKE 'abc' ESCAPE ''",
    "'abc' LIKE 'abc' ESCAPE NULL",
    "NULL LIKE 'abc' ESCAPE 'xy'",
    "'abc' LIKE NULL",
    "NULL LIKE 'a'",
    "x'616263' LIKE 'abc'",
    "'abc' LIKE x'616263'",
    "NULL LIKE x'00'",
    "x'61' LIKE 'a' ESCAPE 'xy'",
    "123 LIKE '1%'",
    "1.5 LIKE '1._'",
    "('a' || char(0) || 'b') LIKE 'a'",
    "'ab' LIKE ('a' || char(0) || 'x')",
    "CAST(x'80' AS TEXT) LIKE '_'",
    "CAST(x'c328' AS TEXT) LIKE '_('",
    "CAST(x'eda080' AS TEXT) LIKE CAST(x'efbfbd' AS TEXT)",
    "like('a_c', 'abc')",
    "like('A%', 'abc', '\\')",
    "printf('%.*c', 1000, 'a') LIKE printf('%.*c', 1000, 'a')",
    "'a' LIKE printf('%.*c', 1001, 'a')",
    "NULL LIKE printf('%.*c', 1001, 'a')",
    "printf('%.*c', 3000, 'a') || 'b' LIKE '%' || printf('%.*c', 500, 'a') || 'b'",
    // GLOB: case kept, '*', '?', classes with ranges, '^' and ']' first, unterminated classes.
    "'abc' GLOB 'a*'",
    "'abc' GLOB 'A*'",
    "'abc' GLOB 'a?c'",
    "'abc' GLOB '[a-c]bc'",
    "'dbc' GLOB '[^a-c]bc'",
    "'bbc' GLOB '[^a-c]bc'",
    "']' GLOB '[]]'",
    "']' GLOB '[^]]'",
    "'-' GLOB '[a-]'",
    "'b' GLOB '[a-]'",
    "'-' GLOB '[-a]'",
    "'x' GLOB '[]-a]'",
    "'z' GLOB '[z-a]'",
    "'^' GLOB '[x^]'",
    "'a' GLOB '['",
    "'a' GLOB '[a'",
    "'a*c' GLOB 'a[*]c'",
    "'abc' GLOB '*[c]'",
    "'abc' GLOB '*[b]*'",
    "'abc' GLOB '*[x]'",
    "'é' GLOB '[à-ü]'",
    "'日本' GLOB '*本'",
    "'日本' GLOB '[日月]?'",
    "'abc' GLOB '*'",
    "'' GLOB '*'",
    "'' GLOB '?'",
    "'abc' GLOB '*?'",
    "'abc' GLOB '**?c'",
    "'abc' GLOB '*?*?*?*?'",
    "x'61' GLOB 'a'",
    "NULL GLOB 'a'",
    "'a' GLOB NULL",
    "glob('a*', 'abc')",
    "'a%_' GLOB 'a%_'",
    "'ab' GLOB 'a' || char(0) || 'x'",
    "'a' GLOB printf('%.*c', 1001, '*')",
    // instr: characters on text, bytes on two blobs, a mixed pair read as text.
    "instr('abc', 'b')",
    "instr('abc', 'c')",
    "instr('abc', 'x')",
    "instr('abc', '')",
    "instr('', '')",
    "instr('', 'a')",
    "instr('aaa', 'aaaa')",
    "instr('abcabc', 'cab')",
    "instr(NULL, 'a')",
    "instr('a', NULL)",
    "instr(NULL, NULL)",
    "instr('日本語', '語')",
    "instr('日本語x', 'x')",
    "instr('日本語', x'e8aa9e')",
    "instr(x'e697a5e69cace8aa9e', '語')",
    "instr(x'e697a5e69cace8aa9e', x'e8aa9e')",
    "instr(x'010203', x'03')",
    "instr(x'010203', x'')",
    "instr(x'', x'01')",
    "instr(zeroblob(3), x'00')",
    "instr('ab', zeroblob(0))",
    "instr(12345, 34)",
    "instr(1.25, '.')",
    "instr(12345, x'34')",
    "instr('a' || char(0) || 'b', 'b')",
    "instr('日' || char(0) || 'b', char(0))",
    "instr(CAST(x'80e697a5' AS TEXT), CAST(x'80' AS TEXT))",
    "instr(CAST(x'41e697a5' AS TEXT), CAST(x'97' AS TEXT))",
    "instr(CAST(x'e697a5e697a5' AS TEXT), CAST(x'a5e6' AS TEXT))",
    "instr(CAST(x'c328c3' AS TEXT), CAST(x'c3' AS TEXT))",
    "instr(printf('%.*c', 5000, 'a') || 'b', 'aab')",
    "instr(printf('%.*c', 5000, 'é') || 'b', 'éb')",
    // replace: bytes, left to right without overlap; an empty or NUL-led pattern gives back the
    // first argument as it came; the length limit.
    "replace('abcabc', 'b', 'XY')",
    "replace('aaa', 'aa', 'b')",
    "replace('aaaa', 'a', '')",
    "replace('abc', 'abcd', 'x')",
    "replace('abc', 'abc', 'x')",
    "replace('abc', '', 'x')",
    "replace(5, '', 'x')",
    "replace(2.5, '', 'x')",
    "replace(x'4142', '', '')",
    "replace(x'4142', 'A', 'z')",
    "replace(NULL, 'a', 'b')",
    "replace('a', NULL, 'b')",
    "replace('a', 'a', NULL)",
    "replace('abc', '', NULL)",
    "replace(NULL, '', 'x')",
    "replace(123, 2, 'x')",
    "replace(123, 2, 4.5)",
    "replace('日本語', '本', '-')",
    "replace('日本語', x'e6', '-')",
    "replace('a' || char(0) || 'b', char(0), '-')",
    "replace('a' || char(0) || 'b', 'b', char(0))",
    "replace('abc', 'c', printf('%.*c', 10, 'z'))",
    "replace(printf('%.*c', 50000, 'a'), 'a', 'bb')",
    "length(replace(printf('%.*c', 49999, 'a'), 'a', 'bb'))",
    "replace(printf('%.*c', 100000, 'a'), 'x', 'y')",
    "length(replace(printf('%.*c', 99999, 'a'), 'a', 'b'))",
    // trim: a set of characters as SQLite splits them, tried in order at each end.
    "trim('xxabcxx', 'x')",
    "ltrim('xxabcxx', 'x')",
    "rtrim('xxabcxx', 'x')",
    "trim('abcba', 'ab')",
    "trim('abc', '')",
    "trim('aaa', 'a')",
    "trim(NULL, 'a')",
    "trim('a', NULL)",
    "trim(123, '1')",
    "trim(1.5, '15')",
    "trim(x'414141', 'A')",
    "trim(x'41424141', x'41')",
    "trim('ééaéé', 'é')",
    "ltrim('éaé', 'éa')",
    "rtrim('éaé', 'éa')",
    "trim('日x本', '日本x')",
    "rtrim('abc日', '日c')",
    "ltrim('日本語', '本日')",
    "trim('a' || char(0) || 'a', 'a')",
    "trim('aba', 'a' || char(0) || 'b')",
    "trim(CAST(x'c3a9c3' AS TEXT), CAST(x'c3' AS TEXT))",
    "trim(CAST(x'c3a9c3' AS TEXT), CAST(x'c3a9' AS TEXT))",
    "ltrim(CAST(x'c3a9a9a9' AS TEXT), CAST(x'c3a9a92dc3a9' AS TEXT))",
    "ltrim(CAST(x'c3a9a9' AS TEXT), CAST(x'2dc3a9c3a9a9' AS TEXT))",
    "rtrim(CAST(x'41a9' AS TEXT), CAST(x'a9' AS TEXT))",
    "rtrim(CAST(x'41c3a9' AS TEXT), CAST(x'a9c3' AS TEXT))",
    "trim(CAST(x'c328' AS TEXT), CAST(x'c328' AS TEXT))",
    "length(trim(printf('%.*c', 5000, 'é') || 'x', 'éa'))",
    // json_patch: members in their order, nulls removed, a non-object replacing; SQLite's own
    // ways with duplicate names (the first target member of a name is patched, the first patch
    // of a member wins unless it merged an object, a second merge of one object drops what the
    // first appended); numbers, strings and spaces as written; malformed JSON; NULLs.
    R"(json_patch('{"a":1,"b":2}', '{"b":3,"c":4}'))",
    R"(json_patch('{"a":{"b":1,"c":2},"d":3}', '{"a":{"b":null,"e":{"f":null,"g":1}},"d":null}'))",
    R"(json_patch('{"a":1,"a":2}', '{"a":3}'))",
    R"(json_patch('{"a":1,"a":2}', '{"a":null}'))",
    R"(json_patch('{"a":1,"a":{"x":1}}', '{"a":{"y":2}}'))",
    R"(json_patch('{}', '{"a":1,"a":2}'))",
    R"(json_patch('{"a":1}', '{"a":2,"a":3}'))",
    R"(json_patch('{"a":1}', '{"a":null,"a":3}'))",
    R"(json_patch('{"a":{}}', '{"a":{"x":1},"a":{"y":2}}'))",
    R"(json_patch('{"a":{}}', '{"a":{"x":1},"a":{"x":2}}'))",
    R"(json_patch('{"a":{"b":1}}', '{"a":{"c":1},"a":{"b":null},"a":5}'))",
    R"(json_patch('{"a":{"b":1}}', '{"a":{"b":{"c":null}},"a":{"b":{"d":null,"e":2}}}'))",
    R"(json_patch('{"a":1}', '{"b":null}'))",
    R"(json_patch('{"a":1}', '{"b":{"c":null,"d":[null,{"e":null}]},"f":null}'))",
    R"(json_patch('{"a":1}', '{"a":{"b":null,"c":{"d":null}}}'))",
    R"(json_patch('{"a":1}', '[1,null]'))",
    R"(json_patch('{"a":1}', '"x"'))",
    R"(json_patch('{"a":1}', 'null'))",
    R"(json_patch('[1]', '{"a":null,"b":2}'))",
    R"(json_patch('[1,2]', '[3]'))",
    R"(json_patch('5', '{}'))",
    R"(json_patch('{"a":[1,2]}', '{"a":[3]}'))",
    R"(json_patch('{"a":true,"b":false}', '{"a":false,"c":true}'))",
    R"(json_patch('{"a":1.0e+5,"b":-0,"c":0.10}', '{"d":1E-2,"e":-0.5e07}'))",
    R"(json_patch('{"n":123456789012345678901234567890}', '{"m":-1.7976931348623157e309}'))",
    R"(json_patch('{"a\u0062":1,"q\"":2,"t\t":3}', '{"ab":3,"a\u0062":null,"q\"":4,"\/":5}'))",
    R"(json_patch('{"é":"日本","x":"\ud83d\ude00"}', '{"é":null,"語":"\u00e9"}'))",
    R"(json_patch(' { "a" : 1 , "b" : [ 1 , 2 ] } ', char(9,10,13) || '{"b" : {"c":1}} '))",
    R"(json_patch('{"a" :{ }}', ' {"a": { "b" :[ ] } }'))",
    R"(json_patch(json_patch('{"a":1}', '{"b":2}'), '{"c":3}'))",
    R"(json_object('k', json_patch('{}', '{"a":1}')))",
    R"(json_array(json_patch('{}', '"s"')))",
    R"(json_patch(5, '{"a":1}'))",
    R"(json_patch('{}', 5))",
    R"(json_patch('{}', 1.5))",
    R"(json_patch('{}', -0.0))",
    R"(json_patch(x'7b7d', x'7b2261223a317d'))",
    R"(json_patch('{}' || char(0) || 'junk', '{"a":1}'))",
    R"(json_patch('{}', '{"a":1}' || char(0)))",
    R"(json_patch(NULL, '{}'))",
    R"(json_patch('{}', NULL))",
    R"(json_patch(NULL, 'bad'))",
    R"(json_patch('bad', NULL))",
    R"(json_patch('{"a":1', '{}'))",
    R"(json_patch('{}', '{"a":}'))",
    R"(json_patch('{"a":1,}', '{}'))",
    R"(json_patch('{}', '[1,]'))",
    R"(json_patch('{}', '[,1]'))",
    R"(json_patch('{}', '{,}'))",
    R"(json_patch('{}', '{1:2}'))",
    R"(json_patch('{}', '{"a" 1}'))",
    R"(json_patch('{}', '01'))",
    R"(json_patch('{}', '-01'))",
    R"(json_patch('{}', '1.'))",
    R"(json_patch('{}', '-'))",
    R"(json_patch('{}', '-.5'))",
    R"(json_patch('{}', '.5'))",
    R"(json_patch('{}', '1.e5'))",
    R"(json_patch('{}', '1e'))",
    R"(json_patch('{}', '1e+'))",
    R"(json_patch('{}', '1e5.1'))",
    R"(json_patch('{}', '1.5.1'))",
    R"(json_patch('{}', '0x10'))",
    R"(json_patch('{}', '"\x"'))",
    R"(json_patch('{}', '"\u12G4"'))",
    R"(json_patch('{}', '"a' || char(9) || '"'))",
    R"(json_patch('{}', '"a' || char(127) || '"'))",
    R"(json_patch('{}', CAST(x'22ff22' AS TEXT)))",
    R"(json_patch('{}', ''))",
    R"(json_patch('{}', '   '))",
    R"(json_patch('', '{}'))",
    R"(json_patch('{}', 'nul'))",
    R"(json_patch('{}', 'nullx'))",
    R"(json_patch('{}', 'null_'))",
    R"(json_patch('{}', '[nulla]'))",
    R"(json_patch('{}', '[null_]'))",
    R"(json_patch('{}', '[true,false,null]'))",
    R"(json_patch('{}', '{"a":1}}'))",
    R"(json_patch('{}', '}'))",
    R"(json_patch('{}', ']'))",
    R"(json_patch('{}', printf('%.*c', 2000, '[') || printf('%.*c', 2000, ']')))",
    R"(json_patch('{}', printf('%.*c', 2001, '[') || printf('%.*c', 2001, ']')))",
    R"(length(json_patch(replace(printf('%.*c', 1999, 'x'), 'x', '{"a":'), '{}')))",
    R"(json_patch('{"a":' || printf('%.*c', 1999, '[') || printf('%.*c', 1999, ']') || '}',
                  '{"b":' || printf('%.*c', 1999, '[') || printf('%.*c', 1999, ']') || '}'))",
    // Objects past the size SQLite's scan is kept for, with duplicate names on both sides, nulls
    // and nested objects patched more than once.
    R"(json_patch((WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 100)
                   SELECT json_group_object('k' || (i % 60), i) FROM c),
                  (WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 100)
                   SELECT json_group_object('k' || (i % 45 * 2), CASE WHEN i % 7 = 0 THEN NULL
                     WHEN i % 5 = 0 THEN json_object('x', i, 'k1', NULL) ELSE i END) FROM c)))",
    R"(json_patch((WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 50)
                   SELECT json_object('o', json_group_object('k' || i, json_object('v', i)),
                                      'o', 1) FROM c),
                  (WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 30)
                   SELECT json_group_object('o', json_object('k' || (i * 3), CASE i % 3
                     WHEN 0 THEN NULL WHEN 1 THEN json_object('v', NULL, 'w', i) ELSE i END,
                     'n' || (i % 4), i)) FROM c)))",
};

TEST(BoundedFunctions, GiveSqlitesOwnAnswers) {
  Db builtin = open_memory();
  Db ours = open_memory();
  CallLimit limit;
  ASSERT_EQ(install_bounded_functions(ours.get(), limit), SQLITE_OK);
  for (const char* expr : kCases) {
    SCOPED_TRACE(expr);
    Outcome want = evaluate(builtin.get(), expr);
    Outcome got = evaluate(ours.get(), expr);
    EXPECT_EQ(got.rc, want.rc);
    EXPECT_EQ(got.type, want.type);
    EXPECT_EQ(got.bytes, want.bytes);
  }
}

// Random documents over a few member names, so that names repeat on both sides, with objects
// small and large (a name is looked up differently in each), some cut short: SQLite's answer and
// ours for every pair.
TEST(BoundedFunctions, JsonPatchGivesSqlitesAnswersOnRandomDocuments) {
  Db builtin = open_memory();
  Db ours = open_memory();
  CallLimit limit;
  ASSERT_EQ(install_bounded_functions(ours.get(), limit), SQLITE_OK);
  std::mt19937 rng(26);
  auto pick = [&rng](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const char* const kScalars[] = {"null",  "true",  "false",       "0",       "-12",
                                  "1.5e3", "\"s\"", "\"\\u00e9\"", "\"\\\"\""};
  auto value = [&](auto& self, int depth) -> std::string {
    int kind = depth > 3 ? pick(3) : pick(6);
    if (kind < 3) return kScalars[pick(std::size(kScalars))];
    if (kind == 3) {
      std::string a = "[";
      for (int i = pick(3); i > 0; --i) a += self(self, depth + 1) + (i > 1 ? "," : "");
      return a + "]";
    }
    // Mostly a few members named a to d, sometimes tens named k0 to k39.
    const bool large = pick(6) == 0;
    const int members = large ? 20 + pick(40) : pick(5);
    std::string o = "{";
    for (int i = 0; i < members; ++i) {
      if (i > 0) o += ",";
      o += large ? "\"k" + std::to_string(pick(40)) + "\""
                 : std::string("\"") + "abcd"[pick(4)] + "\"";
      o += ":" + self(self, depth + 1);
    }
    return o + "}";
  };
  sqlite3_stmt* raw[2] = {nullptr, nullptr};
  ASSERT_EQ(sqlite3_prepare_v2(builtin.get(), "SELECT json_patch(?, ?)", -1, &raw[0], nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_prepare_v2(ours.get(), "SELECT json_patch(?, ?)", -1, &raw[1], nullptr),
            SQLITE_OK);
  std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> builtin_stmt(raw[0], sqlite3_finalize);
  std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> ours_stmt(raw[1], sqlite3_finalize);
  for (int round = 0; round < 3000; ++round) {
    std::string docs[2] = {value(value, 0), value(value, 0)};
    for (std::string& d : docs) {
      if (pick(40) == 0) d.resize(static_cast<std::size_t>(pick(static_cast<int>(d.size()))));
    }
    std::string answers[2];
    for (int k = 0; k < 2; ++k) {
      sqlite3_stmt* stmt = raw[k];
      sqlite3_bind_text(stmt, 1, docs[0].data(), static_cast<int>(docs[0].size()), SQLITE_STATIC);
      sqlite3_bind_text(stmt, 2, docs[1].data(), static_cast<int>(docs[1].size()), SQLITE_STATIC);
      int rc = sqlite3_step(stmt);
      const auto* text = sqlite3_column_text(stmt, 0);
      answers[k] = rc == SQLITE_ROW
                       ? (text ? reinterpret_cast<const char*>(text) : "NULL")
                       : "error " + std::string(sqlite3_errmsg(sqlite3_db_handle(stmt)));
      sqlite3_reset(stmt);
    }
    ASSERT_EQ(answers[1], answers[0]) << "json_patch('" << docs[0] << "', '" << docs[1] << "')";
  }
}

// A call whose limit is reached ends as interrupted, whatever it was doing: a deadline already
// past, or a stop sent from another thread while it runs. Each would run for minutes unchecked.
TEST(BoundedFunctions, CallsEndOnceTheirLimitIsReached) {
  Db ours = open_memory();
  sqlite3_limit(ours.get(), SQLITE_LIMIT_LENGTH, 10'000'000);
  CallLimit limit;
  ASSERT_EQ(install_bounded_functions(ours.get(), limit), SQLITE_OK);
  const std::string costly[] = {
      // Each input position compares most of the pattern before it fails.
      "printf('%.*c', 4000000, 'a') LIKE '%' || printf('%.*c', 998, 'a') || 'b'",
      "printf('%.*c', 4000000, 'a') GLOB '*' || printf('%.*c', 998, 'a') || 'b'",
      "printf('%.*c', 4000000, 'a') GLOB '*[a]' || printf('%.*c', 990, 'a') || 'b'",
      // Each input character is looked for among thousands of characters of the set.
      "length(trim(replace(printf('%.*c', 1000000, 'x'), 'x', 'é'), (WITH RECURSIVE c(i) AS "
      "(SELECT 0 UNION ALL SELECT i + 1 FROM c WHERE i < 20000) SELECT group_concat(char(19968 + "
      "i), '') FROM c) || 'é'))",
  };
  for (const std::string& expr : costly) {
    SCOPED_TRACE(expr);
    limit.arm(Clock::now());
    auto start = Clock::now();
    Outcome past = evaluate(ours.get(), expr);
    EXPECT_EQ(past.rc, SQLITE_INTERRUPT) << past.bytes;
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));

    limit.arm(Clock::now() + std::chrono::hours(1));
    std::thread stopper([&limit] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      limit.stop();
    });
    start = Clock::now();
    Outcome stopped = evaluate(ours.get(), expr);
    stopper.join();
    EXPECT_EQ(stopped.rc, SQLITE_INTERRUPT) << stopped.bytes;
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    limit.disarm();
  }
  // Disarmed, a call runs to its end.
  Outcome done = evaluate(ours.get(), "printf('%.*c', 100000, 'a') LIKE '%a%b'");
  EXPECT_EQ(done.rc, SQLITE_ROW) << done.bytes;
  EXPECT_EQ(done.bytes, "0");
}

// json_patch over 40,000 names: two objects sharing none, and one object patched 40,000 times
// over by a patch that names it again and again. SQLite compares every name with every other
// (seconds to minutes); ours answers at once, and still ends as interrupted once its limit is
// reached, as the lookups are counted.
TEST(BoundedFunctions, JsonPatchOfLargeObjectsAnswersOrEndsAtItsLimit) {
  Db ours = open_memory();
  sqlite3_limit(ours.get(), SQLITE_LIMIT_LENGTH, 10'000'000);
  CallLimit limit;
  ASSERT_EQ(install_bounded_functions(ours.get(), limit), SQLITE_OK);
  ASSERT_EQ(
      sqlite3_exec(ours.get(),
                   "CREATE TABLE d AS WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 "
                   "FROM c WHERE i < 40000) SELECT json_group_object('t' || i, i) AS a, "
                   "json_group_object('p' || i, i) AS b, '{\"o\":' || json_group_object('t' "
                   "|| i, i) || '}' AS o, '{' || group_concat('\"o\":{\"n\":1}', ',') || '}' "
                   "AS again FROM c",
                   nullptr, nullptr, nullptr),
      SQLITE_OK);
  // Each merge of "o" appends "n" anew, in place of the one before.
  const std::string cases[] = {
      "(SELECT json_patch(a, b) = substr(a, 1, length(a) - 1) || ',' || substr(b, 2) FROM d)",
      "(SELECT json_patch(o, again) = substr(o, 1, length(o) - 2) || ',\"n\":1}}' FROM d)",
  };
  for (const std::string& expr : cases) {
    SCOPED_TRACE(expr);
    auto start = Clock::now();
    Outcome done = evaluate(ours.get(), expr);
    EXPECT_EQ(done.rc, SQLITE_ROW) << done.bytes;
    EXPECT_EQ(done.bytes, "1");
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));

    limit.arm(Clock::now());
    Outcome past = evaluate(ours.get(), expr);
    EXPECT_EQ(past.rc, SQLITE_INTERRUPT) << past.bytes;
    limit.disarm();
  }
}

}  // namespace
}  // namespace amberlode
