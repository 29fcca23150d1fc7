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

}  // namespace
}  // namespace platform::log
