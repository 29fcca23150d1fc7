/*
 * Pins down which statements the Arbitrator lets through and the exact text of its refusals.
 * Results are folded into strings first, so a pass and a refusal compare the same way.
 * validate_sql is tried alone on statement, level and write flag; check_access adds operators,
 * their grants and a per-minute limit, and needs the operators registered beforehand. The last
 * tests cover registering an id twice and cutting out a statement's first word.
 */
#include <amberlode/arbitration.h>

#include <gtest/gtest.h>

namespace amberlode {
namespace {

using P = PermissionLevel;

std::string outcome(const ServiceResult<void>& r) { return r ? "ok" : r.error().display(); }
// The level in a successful result is dropped here, so a test that cares about it has to
// dereference the result itself.
std::string outcome(const ServiceResult<PermissionLevel>& r) {
  return r ? "ok" : r.error().display();
}

constexpr const char* kDdl = "Permission denied: DDL operations require Admin permission";
// Read level meets this in two ways: through the caller's write flag, even on SELECT 1, or through
// a first word such as insert with the flag off.
constexpr const char* kWrite =
    "Permission denied: Write operations not allowed with Read permission";
// The phrase rule wins over the comment rule: ATTACH DATABASE with a trailing -- gives this text,
// not kComment. Admin level lifts neither.
constexpr const char* kForbidden = "Validation error: Forbidden SQL command";
constexpr const char* kComment = "Validation error: SQL comments are not allowed";

TEST(ValidateSql, Table) {
  Arbitrator a;
  struct Case {
    const char* sql;
    P level;
    bool write;
    const char* expected;
  };
  // The DDL rule wins over the write rule: DROP at Read with the write flag set breaks both and
  // reports kDdl. Keywords are compared with the whole first word, so "dropped" passes. The
  // literal split after \xbf has to stay split: the e that follows is a hex digit and would be
  // read into the escape.
  const Case cases[] = {
      {"SELECT 1", P::Read, false, "ok"},
      {"SELECT 1", P::Read, true, kWrite},
      {"insert into t values(1)", P::Read, false, kWrite},
      {"  \n\tdrop table t", P::Write, false, kDdl},
      {"  \n\tdrop table t", P::Read, false, kDdl},
      {"  \n\tdrop table t", P::Admin, true, "ok"},
      {"DROP TABLE t", P::Read, true, kDdl},
      {"vacuum", P::Write, true, kDdl},
      {"TRUNCATE t", P::Write, true, kDdl},
      {"INSERT INTO t VALUES(1)", P::Write, true, "ok"},
      {"REPLACE INTO t VALUES(1)", P::Read, false, kWrite},
      {"", P::Read, false, "ok"},
      {" \t\u3000", P::Write, true, "ok"},
      {"", P::Read, true, kWrite},
      // Punctuation is part of the first word, so these pass the keyword gate.
      {"CREATE(x", P::Write, true, "ok"},
      {"\u00a0DROP TABLE t", P::Write, true, kDdl},
      // Full Unicode upper-casing: the dotless forms still spell the keyword.
      {"\xc4\xb1nsert into t values(1)", P::Read, false, kWrite},
      {"SELECT 1 -- note", P::Admin, false, kComment},
      {"SELECT /* x */ 1", P::Admin, false, kComment},
      {"SELECT '--'", P::Admin, false, kComment},
      {"SELECT 1; attach database 'x' as y", P::Admin, false, kForbidden},
      {"ATTACH DATABASE 'x' AS y -- c", P::Admin, true, kForbidden},
      {"SELECT 'detach database'", P::Read, false, kForbidden},
      {"pragma key='k'", P::Admin, true, kForbidden},
      {"PRAGMA REKEY='k'", P::Admin, true, kForbidden},
      {"ATTACH 'x' AS y", P::Admin, true, "ok"},
      // The phrases are found wherever they stand, glued to other words or ending the text,
      // and only as spelled.
      {"SELECT 1;xPRAGMA KEYx", P::Admin, false, kForbidden},
      {"SELECT 1;pragma kEy", P::Admin, false, kForbidden},
      {" key pragma  key pragma\tkey pragma ke", P::Admin, false, "ok"},
      // The long s upper-cases to S: the phrase is spelled only after the full mapping.
      {"SELECT 1; attach databa\xc5\xbf"
       "e 'x' as y",
       P::Admin, false, kForbidden},
      {"Drop table t", P::Write, true, kDdl},
      {"dropped", P::Read, false, "ok"},
      {"truncated_name", P::Write, true, "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(outcome(a.validate_sql(c.sql, c.level, c.write)), c.expected);
  }
  // Far into a long text, one character beyond ASCII still makes the whole text upper-cased.
  const std::string padded = "SELECT '" + std::string(5000, 'x') +
                             "'; attach databa\xc5\xbf"
                             "e 'x' as y";
  // The long s starts at byte 5024 (8 + 5000 + 16), so a scan for non-ASCII that stops early would
  // miss it and let the text through.
  EXPECT_EQ(outcome(a.validate_sql(padded, P::Admin, false)), kForbidden);
}

TEST(CheckAccess, BuiltInGrants) {
  Arbitrator a;
  for (auto& policy : builtin_operators()) a.register_operator(std::move(policy));
  struct Case {
    const char* op;
    const char* db;
    const char* sql;
    bool write;
    std::string expected;
  };
  // Ids and database names match exactly, case and hyphens included: steward-of-the-hall is
  // granted steward_of_the_hall, not its own spelling. A grant holds for one database:
  // velmora-central is Admin on central, yet its INSERT on dunmere gets kWrite.
  const Case cases[] = {
      {"skarrow", "skarrow", "CREATE TABLE t(x)", true, "ok"},
      {"dunmere", "dunmere", "DROP TABLE t", true, "ok"},
      {"lumaro", "lumaro", "SELECT 1", false, "ok"},
      {"plenvo", "plenvo", "SELECT 1", false, "ok"},
      {"steward-of-the-hall", "steward_of_the_hall", "SELECT 1", true, "ok"},
      {"quillfen", "quillfen", "SELECT 1", true, "ok"},
      {"velmora-central", "central", "CREATE TABLE t(x)", true, "ok"},
      {"velmora-central", "skarrow", "SELECT * FROM t", false, "ok"},
      {"velmora-central", "dunmere", "INSERT INTO t VALUES(1)", false, kWrite},
      {"velmora-central", "lumaro", "SELECT 1", true, kWrite},
      {"velmora-central", "plenvo", "DROP TABLE t", false, kDdl},
      {"skarrow", "central", "SELECT 1", false,
       "Permission denied: Operator 'skarrow' has no access to database 'central'"},
      {"skarrow", "Skarrow", "SELECT 1", false,
       "Permission denied: Operator 'skarrow' has no access to database 'Skarrow'"},
      {"SKARROW", "skarrow", "SELECT 1", false, "Unknown operator: SKARROW"},
      {"", "skarrow", "SELECT 1", false, "Unknown operator: "},
      {"velmora-central", "quillfen", "SELECT 1", false,
       "Permission denied: Operator 'velmora-central' has no access to database 'quillfen'"},
      {"velmora-central", "steward_of_the_hall", "SELECT 1", false,
       "Permission denied: Operator 'velmora-central' has no access to database "
       "'steward_of_the_hall'"},
      {"quillfen", "skarrow", "SELECT 1", false,
       "Permission denied: Operator 'quillfen' has no access to database 'skarrow'"},
      {"steward-of-the-hall", "steward-of-the-hall", "SELECT 1", false,
       "Permission denied: Operator 'steward-of-the-hall' has no access to database "
       "'steward-of-the-hall'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.op) + " on " + c.db + ": " + c.sql);
    auto r = a.check_access(c.op, c.db, c.sql, c.write);
    EXPECT_EQ(outcome(r), c.expected);
  }
  // The value handed back is the level granted on that database, not the one the statement needs:
  // the same SELECT gives Read here and Admin on central.
  EXPECT_EQ(*a.check_access("velmora-central", "skarrow", "SELECT 1", false), P::Read);
  EXPECT_EQ(*a.check_access("velmora-central", "central", "SELECT 1", false), P::Admin);
}

TEST(CheckAccess, RateWindowCountsStatementsPerMinute) {
  auto now = std::chrono::steady_clock::now();
  // The clock reads now by reference, so advancing the variable moves the arbitrator's time
  // without sleeping.
  Arbitrator a([&now] { return now; });
  a.register_operator({"limited", {{"db", P::Write}}, 3});
  const char* kQuota = "Quota exceeded: Rate limit exceeded (3/min)";
  // Refusals before the window (rules, grants, unknown ids) use none of the limit.
  EXPECT_EQ(outcome(a.check_access("limited", "db", "DROP TABLE t", true)), kDdl);
  EXPECT_NE(outcome(a.check_access("limited", "other", "SELECT 1", true)), "ok");
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(outcome(a.check_access("limited", "db", "SELECT 1", true)), "ok");
  EXPECT_EQ(outcome(a.check_access("limited", "db", "SELECT 1", true)), kQuota);
  now += std::chrono::seconds(60);  // exactly 60 s old: still the same window
  EXPECT_EQ(outcome(a.check_access("limited", "db", "SELECT 1", true)), kQuota);
  now += std::chrono::milliseconds(1);
  // All three slots are free again at 60.001 s. This also shows that a call refused for quota is
  // not counted: had the one at 60 s been, the third call here would be refused.
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(outcome(a.check_access("limited", "db", "SELECT 1", true)), "ok");
  EXPECT_EQ(outcome(a.check_access("limited", "db", "SELECT 1", true)), kQuota);
}

TEST(RegisterOperator, ReplacesTheWholePolicy) {
  Arbitrator a;
  a.register_operator({"op", {{"one", P::Admin}}, 1});
  // A limit of 0 means no limit. The three calls below would fail at the second if the earlier
  // limit of 1 survived, and "one" would still open if grants were merged.
  a.register_operator({"op", {{"two", P::Read}}, 0});
  EXPECT_NE(outcome(a.check_access("op", "one", "SELECT 1", false)), "ok");
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(outcome(a.check_access("op", "two", "SELECT 1", false)), "ok");
}

// Leading white space is skipped and the word runs to the next white space, beyond ASCII too:
// U+3000 is passed over and U+00A0 ends "ab". Brackets do not end a word, which is why "CREATE(x"
// is no keyword in the table above.
TEST(FirstWord, UnicodeWhiteSpace) {
  EXPECT_EQ(first_word(""), "");
  EXPECT_EQ(first_word(" \u2028 "), "");
  EXPECT_EQ(first_word("\u3000ab\u00a0cd"), "ab");
  EXPECT_EQ(first_word("\x0b\x0c"
                       "x(y) z"),
            "x(y)");
}

}  // namespace
}  // namespace amberlode
