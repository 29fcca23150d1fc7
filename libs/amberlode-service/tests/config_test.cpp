/*
 * Tables of literal cases pin the quoted text a path is turned into and which log filter strings
 * count as valid.
 */
#include <amberlode/config.h>

#include <gtest/gtest.h>

namespace amberlode {
namespace {

TEST(PathDebugText, QuotesAndEscapes) {
  const std::pair<std::string, std::string> cases[] = {
      {"./data/amberlode", R"("./data/amberlode")"},
      {"", R"("")"},
      {R"(C:\data\"x")", R"("C:\\data\\\"x\"")"},
      {"a\nINFO forged\tline\x1b[31m", R"("a\nINFO forged\tline\u{1b}[31m")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
  };
  for (const auto& [path, text] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(path_debug_text(path), text);
  }
}

TEST(LogFilter, AnUnreadableFilterFallsBackToTheDefault) {
  // The level may be left out or upper case; an unknown level, an empty target, a space or a
  // second '=' spoils the filter.
  const std::pair<const char*, bool> cases[] = {
      {"amberlode_service=info", true},
      {"amberlode_service=debug,amberlode_server=INFO", true},
      {"warn", true},
      {"amberlode_service::server", true},
      {"amberlode_service=info,", true},
      {"amberlode_service=loud", false},
      {"=info", false},
      {"amberlode service=info", false},
      {"amberlode_service=info=debug", false},
  };
  for (const auto& [filter, valid] : cases) {
    SCOPED_TRACE(filter);
    EXPECT_EQ(is_valid_filter(filter), valid);
  }
}

}  // namespace
}  // namespace amberlode
