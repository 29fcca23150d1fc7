/*
 * Sends log events to a coloured console and to any Capture objects alive at the time. init builds
 * the spdlog logger and publishes a Filter parsed from a directive string; until then nothing
 * reaches the console. enabled is the lock-free question asked before an event is built, while
 * write takes the mutex, copies the event to every capture and prints it if the filter allows. The
 * escaping helpers turn control characters into visible text. All of this shares one State, whose
 * mutex guards the logger, the list of filters and the captures.
 */
#include <platform/log.h>
#include <platform/unicode.h>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace platform::log {
namespace {

// Only the input is lowered before comparing, so the names in the table must stay in lower case.
// An unknown word gives nullopt, which Filter::parse treats as a target name or drops.
std::optional<Level> parse_level(std::string_view text) {
  static constexpr std::pair<std::string_view, Level> kNames[] = {
      {"off", Level::Off},   {"error", Level::Error}, {"warn", Level::Warn},
      {"info", Level::Info}, {"debug", Level::Debug}, {"trace", Level::Trace}};
  for (const auto& [name, level] : kNames) {
    if (text.size() == name.size() &&
        std::equal(text.begin(), text.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == b;
        })) {
      return level;
    }
  }
  return std::nullopt;
}

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A prefix matches a whole module path segment: "a::b" matches "a::b" and "a::b::c", not "a::bc".
bool prefix_matches(std::string_view prefix, std::string_view target) {
  // The empty prefix comes from a directive that is a bare level, and serves as the default for
  // all targets.
  if (prefix.empty()) return true;
  if (target.substr(0, prefix.size()) != prefix) return false;
  return target.size() == prefix.size() || target.substr(prefix.size(), 2) == "::";
}

// Labels are padded to five characters so that the text after them lines up.
const char* level_label(Level level) {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return " WARN";
    case Level::Info:
      return " INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
    default:
      return "     ";
  }
}

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::Error:
      return spdlog::level::err;
    case Level::Warn:
      return spdlog::level::warn;
    case Level::Info:
      return spdlog::level::info;
    case Level::Debug:
      return spdlog::level::debug;
    default:
      return spdlog::level::trace;
  }
}

// Our level label in place of spdlog's lower-case names.
class LevelFlag : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    Level level = Level::Trace;
    switch (msg.level) {
      case spdlog::level::err:
        level = Level::Error;
        break;
      case spdlog::level::warn:
        level = Level::Warn;
        break;
      case spdlog::level::info:
        level = Level::Info;
        break;
      case spdlog::level::debug:
        level = Level::Debug;
        break;
      default:
        break;
    }
    std::string_view label = level_label(level);
    dest.append(label.data(), label.data() + label.size());
  }
  // spdlog copies a formatter when it hands it to sinks, and custom flags must be able to follow.
  // The flag has no state, so a new one is a full copy.
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<LevelFlag>();
  }
};

// The escaping shared by log texts and debug forms, by code point so that a C1 control (two
// bytes in UTF-8) is caught as well as a C0 one. Invalid bytes are escaped one at a time: a lone
// 0x9b is a control sequence introducer to a terminal that reads 8-bit controls.
void append_escaped(std::string& out, std::string_view text, bool debug) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const std::uint8_t b = s[i];
    if (b >= 0x20 && b < 0x7f) {
      if (debug && (b == '"' || b == '\\')) out += '\\';
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    UChar32 c = 0;
    std::int32_t len = 0;
    // The macro takes a signed 32-bit length, so the window is cut to 4 bytes, the longest UTF-8
    // sequence; this also keeps very long texts within range. len ends as the bytes read: c3 a9
    // gives c = 0xe9 and len 2, and is copied unchanged.
    U8_NEXT(s + i, len, static_cast<std::int32_t>(std::min<std::size_t>(n - i, 4)), c);
    if (c < 0) {
      out += fmt::format("\\x{:02x}", b);
      // Only one byte is skipped, so a valid character right after a broken one is still decoded.
      ++i;
      continue;
    }
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c == 0 && debug) {
          out += "\\0";
        } else if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        } else {
          out.append(text.data() + i, static_cast<std::size_t>(len));
        }
    }
    i += static_cast<std::size_t>(len);
  }
}

// The console output and its filter, set by init(); the captures of running tests.
struct State {
  std::mutex mutex;                        // guards logger and captures
  std::shared_ptr<spdlog::logger> logger;  // guarded by mutex
  // Read on every event from every thread, so a plain atomic pointer (an atomic shared_ptr takes
  // a lock). Filters replaced by a later init() stay alive in `filters`: init runs once or twice.
  std::atomic<const Filter*> filter{nullptr};
  std::vector<std::unique_ptr<const Filter>> filters;  // guarded by mutex
  // Follows the size of captures, so enabled() can test for captures without taking the mutex.
  std::atomic<int> capture_count{0};
  std::vector<Capture*> captures;  // guarded by mutex
};

State& state() {
  static State s;
  return s;
}

}  // namespace

// Splits at commas, so "info,net=debug,db" gives Info for everything, Debug for net and Trace for
// db. Empty items are skipped, and an item whose level after the equals sign is unknown is dropped
// without an error.
Filter Filter::parse(std::string_view directives) {
  Filter filter;
  while (!directives.empty()) {
    auto comma = directives.find(',');
    std::string_view item = trim_ascii(directives.substr(0, comma));
    directives =
        comma == std::string_view::npos ? std::string_view{} : directives.substr(comma + 1);
    if (item.empty()) continue;
    auto eq = item.find('=');
    if (eq == std::string_view::npos) {
      if (auto level = parse_level(item)) {
        filter.directives_.push_back({"", *level});
      } else {
        filter.directives_.push_back(
            {std::string(item), Level::Trace});  // a bare target: all levels
      }
      continue;
    }
    if (auto level = parse_level(trim_ascii(item.substr(eq + 1)))) {
      filter.directives_.push_back({std::string(trim_ascii(item.substr(0, eq))), *level});
    }
  }
  return filter;
}

// The longest matching prefix decides, and between equal ones the later directive wins. With
// "info,net=debug" a Debug event passes for "net::tcp" but not for "web". Without a match nothing
// is allowed. The comparison needs the Level values to rise from severe to verbose.
bool Filter::allows(Level level, std::string_view target) const {
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    if (prefix_matches(d.prefix, target) && (!best || d.prefix.size() >= best->prefix.size())) {
      best = &d;
    }
  }
  return best && level != Level::Off && static_cast<int>(level) <= static_cast<int>(best->level);
}

// An unset or empty variable leaves colour on, and any other value turns it off. Under Utf8Value,
// a value that is not valid UTF-8 is ignored, so colour stays on.
bool colour_on(const char* no_color, NoColor rule) {
  if (no_color == nullptr || *no_color == '\0') return true;
  return rule == NoColor::Utf8Value && !unicode::is_valid_utf8(no_color);
}

void init(std::string_view filter, NoColor rule) {
  State& s = state();
  const bool colour = colour_on(std::getenv("NO_COLOR"), rule);
  auto sink = std::make_shared<spdlog::sinks::stdout_color_sink_mt>(
      colour ? spdlog::color_mode::always : spdlog::color_mode::never);
  auto logger = std::make_shared<spdlog::logger>("velmora", sink);
  auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
  formatter->add_flag<LevelFlag>('*').set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %v");
  logger->set_formatter(std::move(formatter));
  // The logger passes every level, so the Filter alone decides what is printed. Flushing at trace
  // level writes each line out at once.
  logger->set_level(spdlog::level::trace);
  logger->flush_on(spdlog::level::trace);
  {
    std::lock_guard lock(s.mutex);
    s.logger = std::move(logger);
  }
  std::lock_guard lock(s.mutex);
  s.filters.push_back(std::make_unique<const Filter>(Filter::parse(filter)));
  // The list owns the filter before its address is published. The release store pairs with the
  // acquire loads in enabled and write, so a reader sees a finished Filter; growth of the vector
  // moves only the owning pointers, never the filters.
  s.filter.store(s.filters.back().get(), std::memory_order_release);
}

bool enabled(Level level, std::string_view target) {
  State& s = state();
  // A capture wants events of all levels, so the filter is bypassed here; write applies it again
  // before printing.
  if (s.capture_count.load(std::memory_order_relaxed) > 0) return true;
  const Filter* filter = s.filter.load(std::memory_order_acquire);
  return filter && filter->allows(level, target);
}

void write(Level level, std::string_view target, std::string_view message, std::string_view span) {
  State& s = state();
  const Filter* filter = s.filter.load(std::memory_order_acquire);
  std::lock_guard lock(s.mutex);
  // Captures receive each event unfiltered, and before init() too. The lines are copies, because
  // the views may not outlive the call.
  for (Capture* c : s.captures) {
    c->lines_.push_back({level, std::string(target), std::string(message), std::string(span)});
  }
  if (s.logger && filter && filter->allows(level, target)) {
    // The texts are passed as arguments and not as the format, so braces in a message are printed
    // as they are.
    if (span.empty()) {
      s.logger->log(to_spdlog(level), "{}: {}", target, message);
    } else {
      s.logger->log(to_spdlog(level), "{}: {}: {}", span, target, message);
    }
  }
}

std::string escape_control(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_escaped(out, text, false);
  return out;
}

void append_debug_quoted(std::string& out, std::string_view text) {
  // Two bytes for the quotes; escapes may still make the string grow further.
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  append_escaped(out, text, true);
  out += '"';
}

// Registers its own address, so the object must stay in place until its destructor removes it.
Capture::Capture() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.captures.push_back(this);
  s.capture_count.fetch_add(1);
}

Capture::~Capture() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  // Removal under the mutex means that no write is still appending to this object once the lock is
  // released.
  std::erase(s.captures, this);
  s.capture_count.fetch_sub(1);
}

std::vector<Capture::Line> Capture::lines() const {
  State& s = state();
  // write appends to these lines from other threads under the same mutex, so they are copied out
  // while it is held.
  std::lock_guard lock(s.mutex);
  return lines_;
}

bool Capture::contains(std::string_view message) const {
  // Searches a copy, without the lock. Holding the mutex here would deadlock, since lines() takes
  // it and it is not recursive. The whole message must be equal; a part of it does not match.
  auto all = lines();
  return std::any_of(all.begin(), all.end(), [&](const Line& l) { return l.message == message; });
}

}  // namespace platform::log
