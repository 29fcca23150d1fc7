// Strict JSON record reading. A document is first checked and turned into a flat list of events
// by Boost.JSON's SAX parser; record readers then pull typed values from a Cursor over those
// events (read_document: those before a syntax fault too, so that the first fault in document
// order is reported). Rules: no byte-order mark, nesting at most 127, valid UTF-8, only white space
// around the one value, strict unsigned integers. Events can be buffered and replayed into another
// reader. Pure functions and values: safe from any thread.
#pragma once

#include <platform/result.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::json {

inline constexpr std::size_t kMaxDepth = 127;
// Under DepthRule::ReadValuesOnly, skipped values may nest deeper than kMaxDepth, up to this bound
// on the parser's memory.
inline constexpr std::size_t kMaxSkippedDepth = 10000;

enum class DepthRule {
  WholeDocument,   // every array and object counts towards kMaxDepth
  ReadValuesOnly,  // only what a Cursor reads or takes counts; skipped values do not
};

struct Error {
  std::string message;
  std::size_t line = 0;    // 1-based; 0 when the position is not known
  std::size_t column = 0;  // 1-based
  // The message, followed by " at line L column C" when the position is known.
  std::string display() const;
};

enum class EventKind {
  ObjectBegin,
  ObjectEnd,
  ArrayBegin,
  ArrayEnd,
  Key,
  String,
  Int64,
  Uint64,
  Double,
  Bool,
  Null
};

struct Event {
  EventKind kind;
  std::string text;  // Key and String
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double d = 0;
  bool b = false;
};

using Events = std::vector<Event>;

// Checks the whole document and returns its events. Integers that fit an int64 arrive as Int64,
// larger non-negative ones as Uint64, anything with a fraction, an exponent or out of range as
// Double.
Result<Events, Error> tokenize(std::string_view document,
                               DepthRule rule = DepthRule::WholeDocument);

// The events of a document up to its first syntax fault, and that fault (none when the document is
// well-formed). Every event listed is whole and stands before the fault.
struct Scanned {
  Events events;
  std::optional<Error> fault;
};
Scanned scan(std::string_view document, DepthRule rule = DepthRule::WholeDocument);

// Describes an event as the "found" half of a type error: `null`, `string "x"`, `map`…
std::string describe(const Event& event);

// Pulls values from events. Every read either consumes exactly one value or returns an error.
class Cursor {
 public:
  explicit Cursor(std::span<const Event> events) : events_(events) {}

  bool at_end() const { return pos_ >= events_.size(); }
  // True once a read needed an event past the last one: over the events before a syntax fault,
  // the reading got as far as that fault.
  bool ran_out() const { return ran_out_; }
  const Event* peek() const { return at_end() ? nullptr : &events_[pos_]; }
  bool peek_is(EventKind kind) const { return !at_end() && events_[pos_].kind == kind; }

  // `expected` names the wanted shape in the error ("struct ServiceManifest").
  Result<void, Error> begin_object(std::string_view expected);
  // The next member's key, or nullopt after consuming the closing brace.
  Result<std::optional<std::string>, Error> next_key();
  Result<void, Error> begin_array(std::string_view expected);
  // True (and consumed) when the array ends here.
  bool end_array();

  Result<std::string, Error> read_string();
  Result<std::optional<std::string>, Error> read_optional_string();  // null gives nullopt
  Result<std::vector<std::string>, Error> read_string_list();
  Result<std::uint64_t, Error> read_u64();
  Result<std::optional<std::uint64_t>, Error> read_optional_u64();
  Result<std::int64_t, Error> read_i64();
  Result<std::uint32_t, Error> read_u32();
  Result<double, Error> read_f64();  // any JSON number
  Result<bool, Error> read_bool();
  // A string equal byte for byte to one of `texts`; gives its index.
  Result<std::size_t, Error> read_enum(std::span<const std::string_view> texts);
  // Skips one well-formed value of any kind.
  Result<void, Error> skip_value();
  // The events of the next value, consumed, for buffering and later replay. Its nesting counts
  // towards the limit, as if it had been read.
  Result<std::span<const Event>, Error> take_value();

 private:
  Error type_error(std::string_view expected);
  Result<void, Error> enter();
  // Consumes one value; gives the deepest nesting inside it (0 for a scalar).
  Result<std::size_t, Error> consume_value();

  std::span<const Event> events_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;  // containers opened by begin_object / begin_array and not yet closed
  bool ran_out_ = false;
};

// Reads a whole document with `read` (a callable taking a Cursor& and giving a Result<T, Error>)
// and reports its first fault in document order: on a syntax fault, the events before it are read
// first, and a fault of the record met there (a wrong value, a repeated key, a missing key at a
// closing brace) is reported instead of the syntax fault further on.
template <typename Read>
auto read_document(std::string_view document, DepthRule rule, Read&& read) {
  Scanned scanned = scan(document, rule);
  Cursor cursor(scanned.events);
  auto value = read(cursor);
  if (scanned.fault && (value || cursor.ran_out())) {
    return decltype(value)(err(std::move(*scanned.fault)));
  }
  return value;
}

// Keeps track of the known keys of one object: refuses a key seen twice, and names the first
// required key that is missing, in declared order.
class FieldSet {
 public:
  explicit FieldSet(std::initializer_list<std::string_view> names)
      : names_(names), seen_(names.size()) {}

  // Index of `key` among the names, or nullopt for an unknown key (to be skipped).
  std::optional<std::size_t> find(std::string_view key) const;
  // Marks field `index` seen; a second time gives "duplicate field `key`".
  Result<void, Error> mark(std::size_t index);
  bool seen(std::size_t index) const { return seen_[index]; }
  // The first of `required` (indices in declared order) not seen: "missing field `key`".
  Result<void, Error> require(std::initializer_list<std::size_t> required) const;

 private:
  std::vector<std::string_view> names_;
  std::vector<bool> seen_;
};

// Reads the members of an object whose opening brace the cursor has consumed, up to and including
// its closing brace. A known key is marked in `fields` (a second one is refused before its value
// is looked at) and `on_field(index)` reads its value; `on_unknown(key)` reads or skips the value
// of any other key. Both return Result<void, Error>; the first error ends the reading.
template <typename OnField, typename OnUnknown>
Result<void, Error> read_members(Cursor& cursor, FieldSet& fields, OnField&& on_field,
                                 OnUnknown&& on_unknown) {
  for (;;) {
    auto key = cursor.next_key();
    if (!key) return err(std::move(key).error());
    if (!*key) return {};
    auto index = fields.find(**key);
    if (!index) {
      if (auto r = on_unknown(std::move(**key)); !r) return r;
      continue;
    }
    if (auto r = fields.mark(*index); !r) return r;
    if (auto r = on_field(*index); !r) return r;
  }
}

// The same, skipping the values of unknown keys.
template <typename OnField>
Result<void, Error> read_members(Cursor& cursor, FieldSet& fields, OnField&& on_field) {
  return read_members(cursor, fields, std::forward<OnField>(on_field),
                      [&cursor](std::string&&) { return cursor.skip_value(); });
}

// Puts a value just read into `slot`, or passes the read's error on.
template <typename T, typename Slot>
Result<void, Error> store(Result<T, Error> read, Slot& slot) {
  if (!read) return err(std::move(read).error());
  slot = std::move(*read);
  return {};
}

Error duplicate_field(std::string_view key);
Error missing_field(std::string_view key);
Error unknown_variant(std::string_view text, std::span<const std::string_view> texts);
Error invalid_value(const Event& found, std::string_view expected);

}  // namespace platform::json
