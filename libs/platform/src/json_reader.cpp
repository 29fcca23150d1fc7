/*
 * Turns JSON text into a flat list of events and lets callers read typed values back from it. In
 * scan the Boost parser drives a Collector, which appends one event per key, scalar and container
 * boundary; tokenize wraps scan and returns either the whole list or the error. A Cursor then
 * walks the list by position, and its scalar readers move forward only when the event has the
 * right kind and the value fits. FieldSet records which known fields of an object have been met,
 * to report duplicates and absences. Failures travel as Error values, with line and column for
 * faults found in the text.
 */
#include <platform/json_reader.h>

#include <fmt/format.h>
#include <boost/json/basic_parser_impl.hpp>

#include <algorithm>
#include <charconv>
#include <limits>

namespace platform::json {
namespace {

// Collects SAX events. Strings arriving in parts (escapes, long texts) are joined first.
struct Collector {
  // Boost requires these limits from a handler. The largest size_t leaves sizes unbounded, so
  // nesting depth is the one limit set here, through the parse options in scan.
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  Events events;
  // Pieces of the key or string being read. One buffer serves both because the two never overlap;
  // it must be empty between texts, which push_text ensures.
  std::string part;
  // Leading pieces of a number that arrived in parts. Only on_double needs the whole literal, but
  // the integer callbacks clear it too, or their digits would end up in front of a later double.
  std::string number;

  using ec_t = boost::system::error_code;
  // Returning true tells the parser to carry on, and every callback here does so.
  bool on_document_begin(ec_t&) { return true; }
  bool on_document_end(ec_t&) { return true; }
  bool on_object_begin(ec_t&) { return push(EventKind::ObjectBegin); }
  // The element count is dropped: readers find the end of a container by its closing event.
  bool on_object_end(std::size_t, ec_t&) { return push(EventKind::ObjectEnd); }
  bool on_array_begin(ec_t&) { return push(EventKind::ArrayBegin); }
  bool on_array_end(std::size_t, ec_t&) { return push(EventKind::ArrayEnd); }
  bool on_key_part(boost::json::string_view s, std::size_t, ec_t&) {
    part.append(s.data(), s.size());
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t, ec_t&) {
    return push_text(EventKind::Key, s);
  }
  bool on_string_part(boost::json::string_view s, std::size_t, ec_t&) {
    part.append(s.data(), s.size());
    return true;
  }
  bool on_string(boost::json::string_view s, std::size_t, ec_t&) {
    return push_text(EventKind::String, s);
  }
  bool on_number_part(boost::json::string_view s, ec_t&) {
    number.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t v, boost::json::string_view, ec_t&) {
    number.clear();
    Event e{EventKind::Int64};
    e.i = v;
    events.push_back(std::move(e));
    return true;
  }
  // Boost calls this only for integers above the int64 maximum: 5 arrives as Int64,
  // 18446744073709551615 as Uint64. The integer readers of Cursor depend on this split.
  bool on_uint64(std::uint64_t v, boost::json::string_view, ec_t&) {
    number.clear();
    Event e{EventKind::Uint64};
    e.u = v;
    events.push_back(std::move(e));
    return true;
  }
  bool on_double(double v, boost::json::string_view s, ec_t&) {
    // Boost 1.81 parses doubles with a fast, not always correctly rounded, method: re-read the
    // literal with from_chars so values round-trip exactly.
    number.append(s.data(), s.size());
    double exact = 0;
    auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), exact);
    // The re-read value counts only if from_chars took the whole literal without error. A literal
    // out of range, such as 1e999, keeps the value Boost computed.
    if (ec == std::errc() && ptr == number.data() + number.size()) v = exact;
    number.clear();
    Event e{EventKind::Double};
    e.d = v;
    events.push_back(std::move(e));
    return true;
  }
  bool on_bool(bool b, ec_t&) {
    Event e{EventKind::Bool};
    e.b = b;
    events.push_back(std::move(e));
    return true;
  }
  bool on_null(ec_t&) { return push(EventKind::Null); }
  bool on_comment_part(boost::json::string_view, ec_t&) { return true; }
  bool on_comment(boost::json::string_view, ec_t&) { return true; }

  bool push(EventKind kind) {
    events.push_back(Event{kind});
    return true;
  }
  // Completes a key or string: the parts "ab" and a last piece "cd" give one event with "abcd". A
  // text that came in one piece is assigned directly and never touches the buffer.
  bool push_text(EventKind kind, boost::json::string_view s) {
    Event e{kind};
    if (part.empty()) {
      e.text.assign(s.data(), s.size());
    } else {
      part.append(s.data(), s.size());
      e.text = std::move(part);
      // A moved-from string has an unspecified value, so it is cleared; leftovers would be glued
      // to the front of the next text.
      part.clear();
    }
    events.push_back(std::move(e));
    return true;
  }
};

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

Error at_offset(std::string message, std::string_view doc, std::size_t offset) {
  Error e{std::move(message)};
  e.line = 1;
  e.column = 1;
  for (std::size_t i = 0; i < offset && i < doc.size(); ++i) {
    if (doc[i] == '\n') {
      ++e.line;
      e.column = 1;
    } else {
      ++e.column;
    }
  }
  return e;
}

std::string format_double(double d) {
  std::string s = fmt::format("{}", d);
  // A whole number that fmt prints as "1" becomes "1.0", so messages still show it as floating
  // point. Fractions and exponents are left alone, as are "inf" and "nan", caught by their n.
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

}  // namespace

std::string Error::display() const {
  if (line == 0) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

// On a syntax fault the events gathered up to it are returned beside the error, so a caller can
// still work through the part before it. A byte-order mark or an exception while parsing returns
// no events at all.
Scanned scan(std::string_view document, DepthRule rule) {
  if (document.substr(0, 3) == "\xEF\xBB\xBF") {
    return Scanned{{}, Error{"byte-order mark is not allowed", 1, 1}};
  }
  boost::json::parse_options options;
  // WholeDocument applies the Cursor's own limit to everything. The other rule has a separate
  // parser limit; enter and take_value still hold the values they open to kMaxDepth, while
  // skip_value does not check it.
  options.max_depth = rule == DepthRule::WholeDocument ? kMaxDepth : kMaxSkippedDepth;
  options.allow_comments = false;
  options.allow_trailing_commas = false;
  options.allow_invalid_utf8 = false;
  boost::json::basic_parser<Collector> parser(options);
  boost::system::error_code ec;
  std::size_t used = 0;
  try {
    // Records average about ten bytes per event: one allocation instead of a dozen regrowths,
    // each of which copied every event and touched fresh pages. Untouched capacity costs no
    // resident memory.
    parser.handler().events.reserve(document.size() / 8 + 1);
    // The false says that no more input will follow, so a document cut short is an error instead
    // of a pause. The result is the number of bytes consumed, which serves as the error offset and
    // as the start of the trailing check.
    used = parser.write_some(false, document.data(), document.size(), ec);
  } catch (const std::exception& ex) {  // allocation failure inside the handler
    return Scanned{{}, Error{ex.what()}};
  }
  Scanned out{std::move(parser.handler().events), std::nullopt};
  if (ec) {
    std::string message = ec == boost::json::error::too_deep ? "recursion limit exceeded"
                          : ec == boost::json::error::syntax ? "syntax error"
                                                             : ec.message();
    // A blank document gets a message of its own in place of the parser's.
    if (document.find_first_not_of(" \t\r\n") == std::string_view::npos) {
      message = "EOF while parsing a value";
    }
    out.fault = at_offset(std::move(message), document, used);
    return out;
  }
  for (std::size_t i = used; i < document.size(); ++i) {
    if (!is_json_space(document[i])) {
      out.fault = at_offset("trailing characters", document, i);
      break;
    }
  }
  return out;
}

// All or nothing: a fault discards the events that scan had gathered before it.
Result<Events, Error> tokenize(std::string_view document, DepthRule rule) {
  Scanned scanned = scan(document, rule);
  if (scanned.fault) return err(std::move(*scanned.fault));
  return std::move(scanned.events);
}

std::string describe(const Event& e) {
  switch (e.kind) {
    case EventKind::Null:
      return "null";
    case EventKind::Bool:
      return fmt::format("boolean `{}`", e.b);
    case EventKind::Int64:
      return fmt::format("integer `{}`", e.i);
    case EventKind::Uint64:
      return fmt::format("integer `{}`", e.u);
    case EventKind::Double:
      return fmt::format("floating point `{}`", format_double(e.d));
    case EventKind::String:
      return fmt::format("string \"{}\"", e.text);
    case EventKind::ObjectBegin:
      return "map";
    case EventKind::ArrayBegin:
      return "sequence";
    default:
      return "end of container";
  }
}

Error duplicate_field(std::string_view key) {
  return Error{fmt::format("duplicate field `{}`", key)};
}
Error missing_field(std::string_view key) { return Error{fmt::format("missing field `{}`", key)}; }

// For "c" against "a" and "b" the message ends in "expected one of `a`, `b`"; with a single choice
// the "one of" is left out.
Error unknown_variant(std::string_view text, std::span<const std::string_view> texts) {
  std::string list;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i) list += ", ";
    list += fmt::format("`{}`", texts[i]);
  }
  return Error{fmt::format("unknown variant `{}`, expected {}{}", text,
                           texts.size() > 1 ? "one of " : "", list)};
}

Error invalid_value(const Event& found, std::string_view expected) {
  return Error{fmt::format("invalid value: {}, expected {}", describe(found), expected)};
}

// Describes the current event without moving past it. At the end there is no event to describe, so
// ran_out_ records that the list stopped too soon, as distinct from holding the wrong kind.
Error Cursor::type_error(std::string_view expected) {
  if (at_end()) {
    ran_out_ = true;
    return Error{fmt::format("EOF while parsing a value, expected {}", expected)};
  }
  return Error{fmt::format("invalid type: {}, expected {}", describe(events_[pos_]), expected)};
}

// The caller has already checked that the current event opens a container. depth_ counts the
// containers open around the cursor; next_key and end_array lower it again at the closing event,
// so a container must be read through to its end.
Result<void, Error> Cursor::enter() {
  if (++depth_ > kMaxDepth) return err(Error{"recursion limit exceeded"});
  ++pos_;
  return {};
}

Result<void, Error> Cursor::begin_object(std::string_view expected) {
  if (!peek_is(EventKind::ObjectBegin)) return err(type_error(expected));
  return enter();
}

// An empty optional means that the object is finished and its closing event has been passed. After
// a key the caller must read or skip the value before asking again, otherwise this finds a value
// where a key belongs and fails.
Result<std::optional<std::string>, Error> Cursor::next_key() {
  if (peek_is(EventKind::ObjectEnd)) {
    ++pos_;
    --depth_;
    return std::optional<std::string>{};
  }
  if (!peek_is(EventKind::Key)) return err(type_error("a key"));
  return std::optional<std::string>{events_[pos_++].text};
}

Result<void, Error> Cursor::begin_array(std::string_view expected) {
  if (!peek_is(EventKind::ArrayBegin)) return err(type_error(expected));
  return enter();
}

// Serves as the loop condition over an array: true has stepped past the end, false leaves the
// cursor on the next element. It is also false when the events have run out, so the loop body must
// read something and stop on its error.
bool Cursor::end_array() {
  if (!peek_is(EventKind::ArrayEnd)) return false;
  ++pos_;
  --depth_;
  return true;
}

Result<std::string, Error> Cursor::read_string() {
  if (!peek_is(EventKind::String)) return err(type_error("a string"));
  return events_[pos_++].text;
}

Result<std::optional<std::string>, Error> Cursor::read_optional_string() {
  if (peek_is(EventKind::Null)) {
    ++pos_;
    return std::optional<std::string>{};
  }
  if (!peek_is(EventKind::String)) return err(type_error("a string"));
  return std::optional<std::string>{events_[pos_++].text};
}

Result<std::vector<std::string>, Error> Cursor::read_string_list() {
  if (auto r = begin_array("a sequence"); !r) return err(r.error());
  std::vector<std::string> items;
  while (!end_array()) {
    auto item = read_string();
    if (!item) return err(std::move(item).error());
    items.push_back(std::move(*item));
  }
  return items;
}

// Accepts both integer kinds, because an ordinary positive number arrives as Int64: 7 is
// converted, while -1 is an invalid value and stays unread.
Result<std::uint64_t, Error> Cursor::read_u64() {
  if (peek_is(EventKind::Uint64)) return events_[pos_++].u;
  if (peek_is(EventKind::Int64)) {
    const Event& e = events_[pos_];
    if (e.i < 0) return err(invalid_value(e, "u64"));
    ++pos_;
    return static_cast<std::uint64_t>(e.i);
  }
  return err(type_error("u64"));
}

Result<std::optional<std::uint64_t>, Error> Cursor::read_optional_u64() {
  if (peek_is(EventKind::Null)) {
    ++pos_;
    return std::optional<std::uint64_t>{};
  }
  auto v = read_u64();
  if (!v) return err(std::move(v).error());
  return std::optional<std::uint64_t>{*v};
}

Result<std::int64_t, Error> Cursor::read_i64() {
  if (peek_is(EventKind::Int64)) return events_[pos_++].i;
  // A Uint64 event is above the int64 maximum, so this is a value out of range and not a wrong
  // type.
  if (peek_is(EventKind::Uint64)) return err(invalid_value(events_[pos_], "i64"));
  return err(type_error("i64"));
}

Result<std::uint32_t, Error> Cursor::read_u32() {
  if (peek_is(EventKind::Int64) || peek_is(EventKind::Uint64)) {
    const Event& e = events_[pos_];
    // A Uint64 event is far too large for 32 bits, so only Int64 needs the range test: 4294967295
    // passes, 4294967296 fails with the cursor still on it.
    bool fits = e.kind == EventKind::Int64
                    ? e.i >= 0 && e.i <= std::numeric_limits<std::uint32_t>::max()
                    : false;
    if (!fits) return err(invalid_value(e, "u32"));
    ++pos_;
    return static_cast<std::uint32_t>(e.i);
  }
  return err(type_error("u32"));
}

// Integers are accepted as well, so 3 reads as 3.0. Beyond 2^53 an integer may be rounded to the
// nearest double.
Result<double, Error> Cursor::read_f64() {
  if (at_end()) return err(type_error("f64"));
  const Event& e = events_[pos_];
  switch (e.kind) {
    case EventKind::Double:
      ++pos_;
      return e.d;
    case EventKind::Int64:
      ++pos_;
      return static_cast<double>(e.i);
    case EventKind::Uint64:
      ++pos_;
      return static_cast<double>(e.u);
    default:
      return err(type_error("f64"));
  }
}

Result<bool, Error> Cursor::read_bool() {
  if (!peek_is(EventKind::Bool)) return err(type_error("a boolean"));
  return events_[pos_++].b;
}

// Returns the position of the match in texts, so the order of that list must agree with whatever
// the caller maps the index to. The comparison is exact, including case.
Result<std::size_t, Error> Cursor::read_enum(std::span<const std::string_view> texts) {
  if (!peek_is(EventKind::String)) return err(type_error("an enum variant"));
  const std::string& text = events_[pos_].text;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (text == texts[i]) {
      ++pos_;
      return i;
    }
  }
  return err(unknown_variant(text, texts));
}

Result<void, Error> Cursor::skip_value() {
  auto r = consume_value();
  if (!r) return err(std::move(r).error());
  return {};
}

// Returns a view of the events of one value, not a copy, so it must not outlive the list behind
// the cursor.
Result<std::span<const Event>, Error> Cursor::take_value() {
  std::size_t start = pos_;
  auto inner = consume_value();
  if (!inner) return err(std::move(inner).error());
  // Adds the nesting inside the value to that around it, as if it had been entered level by level:
  // [[1]] taken at depth 2 counts as 4.
  if (depth_ + *inner > kMaxDepth) return err(Error{"recursion limit exceeded"});
  return events_.subspan(start, pos_ - start);
}

// Steps over one complete value and returns its deepest nesting: 0 for a scalar, 1 for [], 2 for
// [[1], 2]. It counts in a loop instead of recursing, so deep values use no extra call stack. The
// test comes last because a scalar is done after one step with depth still 0.
Result<std::size_t, Error> Cursor::consume_value() {
  if (at_end() || peek_is(EventKind::Key)) return err(type_error("a value"));
  std::size_t depth = 0;
  std::size_t deepest = 0;
  do {
    // Reached when the events come from a scan that stopped inside a container.
    if (at_end()) {
      ran_out_ = true;
      return err(Error{"EOF while parsing a value"});
    }
    switch (events_[pos_].kind) {
      case EventKind::ObjectBegin:
      case EventKind::ArrayBegin:
        deepest = std::max(deepest, ++depth);
        break;
      case EventKind::ObjectEnd:
      case EventKind::ArrayEnd:
        // A closing event at depth 0 belongs to the container around the cursor, so there is no
        // value here to consume.
        if (depth == 0) return err(type_error("a value"));
        --depth;
        break;
      default:
        break;
    }
    ++pos_;
  } while (depth > 0);
  return deepest;
}

std::optional<std::size_t> FieldSet::find(std::string_view key) const {
  for (std::size_t i = 0; i < names_.size(); ++i) {
    if (names_[i] == key) return i;
  }
  return std::nullopt;
}

// The index must be a position in the name list, such as find returns.
Result<void, Error> FieldSet::mark(std::size_t index) {
  if (seen_[index]) return err(duplicate_field(names_[index]));
  seen_[index] = true;
  return {};
}

// Reports the first absent field in the order the caller lists them, so that order decides the
// message.
Result<void, Error> FieldSet::require(std::initializer_list<std::size_t> required) const {
  for (std::size_t index : required) {
    if (!seen_[index]) return err(missing_field(names_[index]));
  }
  return {};
}

}  // namespace platform::json
