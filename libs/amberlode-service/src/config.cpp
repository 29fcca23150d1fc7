/*
 * Reads server settings and the log filter from the environment, and renders paths for log lines.
 * The data directory and listen address need only be valid UTF-8, while the log filter must also
 * parse as a list of directives. A value that fails its check gives way to the default, with no
 * error reported.
 */
#include <amberlode/config.h>
#include <amberlode/error.h>

#include <platform/log.h>
#include <platform/unicode.h>

#include <cctype>
#include <cstdlib>

namespace amberlode {
namespace {

std::string env_or(const char* name, std::string_view fallback) {
  const char* value = std::getenv(name);
  if (value == nullptr || !platform::unicode::is_valid_utf8(value)) return std::string(fallback);
  return value;
}

bool is_level(std::string_view text) {
  std::string lower;
  // tolower is undefined for negative values other than EOF, so the char is made unsigned first.
  for (char c : text) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower == "off" || lower == "error" || lower == "warn" || lower == "info" ||
         lower == "debug" || lower == "trace";
}

bool is_target(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-')) {
      return false;
    }
  }
  return true;
}

}  // namespace

ServerConfig ServerConfig::from_env() {
  return ServerConfig{env_or("AMBERLODE_DATA_DIR", kDefaultDataDir),
                      env_or("AMBERLODE_LISTEN_ADDR", kDefaultListenAddr)};
}

// Takes one comma-separated piece per pass: "info,net=debug" gives "info", then target "net" with
// level "debug". Empty pieces are skipped, so an empty string passes.
bool is_valid_filter(std::string_view directives) {
  std::size_t start = 0;
  while (start <= directives.size()) {
    std::size_t comma = directives.find(',', start);
    std::string_view d = directives.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    // size() + 1 ends the loop; a trailing comma leaves start at size(), which allows one last,
    // empty piece.
    start = comma == std::string_view::npos ? directives.size() + 1 : comma + 1;
    if (d.empty()) continue;
    // Only the first '=' splits, so "a=b=info" is refused for its level "b=info".
    std::size_t eq = d.find('=');
    if (eq == std::string_view::npos) {
      if (!is_level(d) && !is_target(d)) return false;
    } else if (!is_target(d.substr(0, eq)) || !is_level(d.substr(eq + 1))) {
      return false;
    }
  }
  return true;
}

std::string log_filter_from_env() {
  const char* value = std::getenv("AMBERLODE_LOG");
  if (value == nullptr || !platform::unicode::is_valid_utf8(value) || !is_valid_filter(value)) {
    return std::string(kDefaultLogFilter);
  }
  return value;
}

std::string path_debug_text(const std::filesystem::path& path) {
  // Control characters are escaped too, so a data directory name cannot forge a log line.
  std::string out;
  platform::log::append_debug_quoted(out, path.string());
  return out;
}

}  // namespace amberlode
