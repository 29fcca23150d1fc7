#include <platform/log.h>

#include <gtest/gtest.h>

namespace platform::log {
namespace {

TEST(LogFilter, LongestMatchingPrefixDecides) {
  const Filter f = Filter::parse(
      "velmora_central=debug, amberlode_service=info,velmora_central::noisy=error, ui=info");
  struct Case {
    Level level;
    const char* target;
    bool allowed;
  };
  const Case cases[] = {
      {Level::Debug, "velmora_central", true},
      {Level::Debug, "velmora_central::service_manager::registry", true},
      {Level::Trace, "velmora_central::service_manager", false},
      {Level::Warn, "velmora_central::noisy", false},
      {Level::Error, "velmora_central::noisy::inner", true},
      {Level::Debug, "velmora_central_other", false},  // a prefix matches whole segments only
      {Level::Info, "amberlode_service::server", true},
      {Level::Debug, "amberlode_service::server", false},
      {Level::Error, "something_else", false},  // no directive matches: off
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(f.allows(c.level, c.target), c.allowed);
  }
  const Filter bare = Filter::parse("warn,amberlode_service=trace,bogus=loud");
  EXPECT_TRUE(bare.allows(Level::Warn, "anything"));
  EXPECT_FALSE(bare.allows(Level::Info, "anything"));
  EXPECT_TRUE(bare.allows(Level::Trace, "amberlode_service::x"));
  EXPECT_FALSE(bare.allows(Level::Info, "bogus"));  // unreadable level: directive skipped
}

TEST(Log, CaptureSeesEventsAndControlCharactersAreEscaped) {
  init("off");
  Capture capture;
  info("velmora_central::test", "hello {}", 42);
  warn("velmora_central::test", "{}", escape_control("line\nforged\x1b[31m"));
  EXPECT_TRUE(capture.contains("hello 42"));
  EXPECT_TRUE(capture.contains("line\\nforged\\u{1b}[31m"));
  ASSERT_EQ(capture.lines().size(), 2u);
  EXPECT_EQ(capture.lines()[1].level, Level::Warn);
  EXPECT_EQ(capture.lines()[1].target, "velmora_central::test");
}

// NO_COLOR unset or empty leaves colours on and any other value turns them off, except that
// under the UTF-8 rule (the database service's) a value that is not UTF-8 counts as unset.
TEST(Log, NoColorTurnsColoursOffByItsRule) {
  struct Case {
    const char* name;
    const char* value;
    bool on_any_value;
    bool on_utf8_value;
  };
  const Case cases[] = {
      {"unset", nullptr, true, true},
      {"empty", "", true, true},
      {"1", "1", false, false},
      {"a word that reads like no", "false", false, false},
      {"UTF-8 beyond ASCII", "caf\xc3\xa9", false, false},
      {"a byte that is never UTF-8", "\xff", false, true},
      {"a sequence cut short", "1\xc3", false, true},
      {"a surrogate's encoding", "\xed\xa0\x80", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(colour_on(c.value, NoColor::AnyValue), c.on_any_value);
    EXPECT_EQ(colour_on(c.value, NoColor::Utf8Value), c.on_utf8_value);
  }
}

// Controls are found by code point: a C1 control is two bytes in UTF-8, and the printable
// characters around it (é, NBSP) stay as they are. Bytes that are not UTF-8 are escaped singly.
TEST(Log, EscapesEveryControlCharacterByCodePoint) {
  struct Case {
    std::string text;
    std::string log;    // escape_control
    std::string debug;  // append_debug_quoted, without the quotes
  };
  const Case cases[] = {
      {"plain text", "plain text", "plain text"},
      {"a\nb\rc\td", "a\\nb\\rc\\td", "a\\nb\\rc\\td"},
      {std::string("nul\0", 4), "nul\\u{0}", "nul\\0"},
      {"\x01\x1b[31m\x7f", "\\u{1}\\u{1b}[31m\\u{7f}", "\\u{1}\\u{1b}[31m\\u{7f}"},
      {"csi\xc2\x9b[31m", "csi\\u{9b}[31m", "csi\\u{9b}[31m"},
      {"nel\xc2\x85line", "nel\\u{85}line", "nel\\u{85}line"},
      {"\xc2\x80\xc2\x9f", "\\u{80}\\u{9f}", "\\u{80}\\u{9f}"},
      {"caf\xc3\xa9 \xc2\xa0 \xe2\x82\xac", "caf\xc3\xa9 \xc2\xa0 \xe2\x82\xac",
       "caf\xc3\xa9 \xc2\xa0 \xe2\x82\xac"},
      {"lone\x9b[31m", "lone\\x9b[31m", "lone\\x9b[31m"},
      {"cut\xe2\x82", "cut\\xe2\\x82", "cut\\xe2\\x82"},
      {"quote\" back\\", "quote\" back\\", "quote\\\" back\\\\"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(escape_control(c.text));
    EXPECT_EQ(escape_control(c.text), c.log);
    std::string quoted = "x=";
    append_debug_quoted(quoted, c.text);
    EXPECT_EQ(quoted, "x=\"" + c.debug + "\"");
  }
}

}  // namespace
}  // namespace platform::log
