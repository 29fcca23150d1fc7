// Structured console logging: every event has a level and a target (a module path such as
// "velmora_central::service_manager::registry"). A filter of `prefix=level` directives decides
// which events pass: the longest matching prefix wins, no match means off.
// Safe from any thread once `init` has run; before that every event is dropped.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::log {

enum class Level { Off = 0, Error, Warn, Info, Debug, Trace };

struct Directive {
  std::string prefix;  // empty: matches every target
  Level level;
};

// A parsed filter. Parsing never fails: a directive it cannot read is skipped.
class Filter {
 public:
  // "a::b=debug,c=info,warn": comma separated; a bare level sets the default for all targets.
  static Filter parse(std::string_view directives);
  bool allows(Level level, std::string_view target) const;

 private:
  std::vector<Directive> directives_;
};

// How a program reads NO_COLOR: any non-empty value turns colours off, or only one that is valid
// UTF-8 (a value that is not leaves them on, as if NO_COLOR were unset).
enum class NoColor { AnyValue, Utf8Value };

// Whether console lines carry colour codes, given NO_COLOR's value (null when unset).
bool colour_on(const char* no_color, NoColor rule);

// Installs the console output (standard output) with `filter`. Lines carry colour codes unless
// NO_COLOR turns them off under `rule`. Calling it again replaces the filter.
void init(std::string_view filter, NoColor rule = NoColor::AnyValue);

bool enabled(Level level, std::string_view target);
// One line: time stamp, level, the span in effect (when not empty, e.g.
// "handle_request{request=…}"), the target, then the message.
void write(Level level, std::string_view target, std::string_view message,
           std::string_view span = {});

// Escapes control characters so an outside text cannot forge log lines or drive a terminal. The
// text is read by code point: \n, \r, \t, and \u{hex} for the other C0 controls, DEL and the C1
// controls U+0080–U+009F; a byte that is not part of valid UTF-8 is written \xhh.
std::string escape_control(std::string_view text);

// Appends the debug form of `text`: between double quotes, `"` and `\` escaped with a backslash,
// NUL as \0, every other control as escape_control writes it.
void append_debug_quoted(std::string& out, std::string_view text);

template <typename... Args>
void log(Level level, std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(level, target)) write(level, target, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log(Level::Error, target, f, std::forward<Args>(args)...);
}
template <typename... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log(Level::Warn, target, f, std::forward<Args>(args)...);
}
template <typename... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log(Level::Info, target, f, std::forward<Args>(args)...);
}
template <typename... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log(Level::Debug, target, f, std::forward<Args>(args)...);
}
template <typename... Args>
void trace(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log(Level::Trace, target, f, std::forward<Args>(args)...);
}

// Test support: while alive, collects every event from any thread, whatever the filter (the
// console output still follows the filter).
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  struct Line {
    Level level;
    std::string target;
    std::string message;
    std::string span;
  };
  std::vector<Line> lines() const;
  // True when some captured message equals `message` exactly.
  bool contains(std::string_view message) const;

 private:
  std::vector<Line> lines_;  // guarded by the logging state's mutex
  friend void write(Level, std::string_view, std::string_view, std::string_view);
};

}  // namespace platform::log
