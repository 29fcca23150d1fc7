#include <amberlode/backlog.h>
#include <amberlode/error.h>
#include <amberlode/protocol.h>

#include <platform/json_writer.h>
#include <platform/log.h>
#include <platform/unicode.h>

#include <fmt/format.h>
#include <boost/json/basic_parser_impl.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <span>

namespace amberlode {
namespace {

namespace json = boost::json;
using platform::err;
using platform::log::append_debug_quoted;

constexpr std::array<std::string_view, 5> kVariantNames = {"Query", "Execute", "Transaction",
                                                           "HealthCheck", "DatabaseInfo"};
constexpr std::size_t kMaxDepth = 127;
// Texts quoted inside reader messages are cut so a hostile body cannot blow up a log line.
constexpr std::size_t kQuotedTextLimit = 64;
constexpr std::size_t kChunkBytes = ResponseBuffer::kChunkBytes;
constexpr std::size_t kFirstChunkBytes = 512;
constexpr std::size_t kKeptChunkBytes = 16 * 1024;

enum class Ev : std::uint8_t { ObjBegin, ObjEnd, ArrBegin, ArrEnd, Str, I64, U64, F64, Bool, Null };

struct Event {
  Ev kind;
  std::string text;  // Str
  union {
    std::int64_t i = 0;  // I64
    std::uint64_t u;     // U64
    double d;            // F64
    bool b;              // Bool
  };
};

// One member of the request object other than "type": its key and the events of its value.
struct Member {
  std::string key;
  std::size_t begin = 0;
  std::size_t end = 0;
};

std::string quote_for_message(std::string_view text) {
  std::string out;
  if (text.size() > kQuotedTextLimit) {
    std::size_t cut = kQuotedTextLimit;
    // Do not split a UTF-8 sequence.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    append_debug_quoted(out, text.substr(0, cut));
    out.insert(out.size() - 1, "...");
  } else {
    append_debug_quoted(out, text);
  }
  return out;
}

std::string describe(const Event& e) {
  switch (e.kind) {
    case Ev::Null:
      return "null";
    case Ev::Bool:
      return fmt::format("boolean `{}`", e.b);
    case Ev::I64:
      return fmt::format("integer `{}`", e.i);
    case Ev::U64:
      return fmt::format("integer `{}`", e.u);
    case Ev::F64:
      return fmt::format("floating point `{}`", e.d);
    case Ev::Str:
      return "string " + quote_for_message(e.text);
    case Ev::ObjBegin:
      return "map";
    case Ev::ArrBegin:
      return "sequence";
    default:
      return "unexpected end";
  }
}

std::string invalid_type(const Event& found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(found), expected);
}
std::string missing_field(std::string_view name) { return fmt::format("missing field `{}`", name); }
std::string duplicate_field(std::string_view name) {
  return fmt::format("duplicate field `{}`", name);
}
std::string unknown_variant(std::string_view text) {
  std::string out = "unknown variant ";
  std::string quoted = quote_for_message(text);
  out += '`';
  out += std::string_view(quoted).substr(1, quoted.size() - 2);
  out += "`, expected one of ";
  for (std::size_t i = 0; i < kVariantNames.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", kVariantNames[i]);
  }
  return out;
}

// SAX handler: records the events of every member except "type", and checks "type" (and the shape
// of the outermost value) as the document is read, so those faults are met in document order.
class RequestHandler {
 public:
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  // The lists are the caller's, emptied here: their storage outlives one document.
  RequestHandler(std::vector<Event>& event_list, std::vector<Member>& member_list)
      : events(event_list), members(member_list) {
    events.clear();
    members.clear();
  }

  std::vector<Event>& events;
  std::vector<Member>& members;
  std::optional<std::size_t> variant;
  std::string failure;  // set when the handler refused the document

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }

  bool on_object_begin(json::error_code& ec) {
    if (depth_ == 0) {
      depth_ = 1;
      return true;
    }
    if (!value_event(Event{Ev::ObjBegin}, ec)) return false;
    ++depth_;
    return true;
  }
  bool on_object_end(std::size_t, json::error_code& ec) {
    --depth_;
    if (depth_ == 0) {
      if (!variant) return fail(missing_field("type"), ec);
      return true;
    }
    return end_event(Event{Ev::ObjEnd});
  }
  bool on_array_begin(json::error_code& ec) {
    if (depth_ == 0) return fail(invalid_type(Event{Ev::ArrBegin}, kTopExpected), ec);
    if (!value_event(Event{Ev::ArrBegin}, ec)) return false;
    ++depth_;
    return true;
  }
  bool on_array_end(std::size_t, json::error_code&) {
    --depth_;
    return end_event(Event{Ev::ArrEnd});
  }
  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    partial_.append(s.data(), s.size());
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code& ec) {
    partial_.append(s.data(), s.size());
    std::string key = std::move(partial_);
    partial_.clear();
    if (depth_ != 1) {
      if (record_) events.push_back(Event{Ev::Str, std::move(key)});  // keys of nested objects
      return true;
    }
    if (key == "type") {
      if (seen_type_) return fail(duplicate_field("type"), ec);
      seen_type_ = true;
      expect_tag_ = true;
      return true;
    }
    // A key that is a field of no variant is ignored by every variant: its value is not kept,
    // so junk members cost nothing however large they are.
    record_ = is_field_name(key);
    if (record_) members.push_back(Member{std::move(key), events.size(), events.size()});
    return true;
  }
  bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
    partial_.append(s.data(), s.size());
    return true;
  }
  bool on_string(json::string_view s, std::size_t, json::error_code& ec) {
    partial_.append(s.data(), s.size());
    Event e{Ev::Str, std::move(partial_)};
    partial_.clear();
    return scalar(std::move(e), ec);
  }
  bool on_number_part(json::string_view, json::error_code&) { return true; }
  bool on_int64(std::int64_t v, json::string_view, json::error_code& ec) {
    Event e{Ev::I64};
    e.i = v;
    return scalar(std::move(e), ec);
  }
  bool on_uint64(std::uint64_t v, json::string_view, json::error_code& ec) {
    Event e{Ev::U64};
    e.u = v;
    return scalar(std::move(e), ec);
  }
  bool on_double(double v, json::string_view, json::error_code& ec) {
    Event e{Ev::F64};
    e.d = v;
    return scalar(std::move(e), ec);
  }
  bool on_bool(bool v, json::error_code& ec) {
    Event e{Ev::Bool};
    e.b = v;
    return scalar(std::move(e), ec);
  }
  bool on_null(json::error_code& ec) { return scalar(Event{Ev::Null}, ec); }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  static constexpr std::string_view kTopExpected = "internally tagged enum Request";

  bool fail(std::string message, json::error_code& ec) {
    failure = std::move(message);
    ec = json::error::syntax;  // any failure code; `failure` carries the text
    return false;
  }

  // A value starts (scalar or container). At depth 1 it is either the tag or a member's value.
  bool value_event(Event e, json::error_code& ec) {
    if (depth_ == 1 && expect_tag_) {
      expect_tag_ = false;
      if (e.kind != Ev::Str) return fail(invalid_type(e, "variant identifier"), ec);
      for (std::size_t i = 0; i < kVariantNames.size(); ++i) {
        if (e.text == kVariantNames[i]) {
          variant = i;
          return true;
        }
      }
      return fail(unknown_variant(e.text), ec);
    }
    if (record_) events.push_back(std::move(e));
    return true;
  }

  bool scalar(Event e, json::error_code& ec) {
    if (depth_ == 0) return fail(invalid_type(e, kTopExpected), ec);
    bool tag = depth_ == 1 && expect_tag_;
    if (!value_event(std::move(e), ec)) return false;
    if (depth_ == 1 && !tag && record_) members.back().end = events.size();
    return true;
  }

  bool end_event(Event e) {
    if (!record_) return true;
    events.push_back(std::move(e));
    if (depth_ == 1) members.back().end = events.size();
    return true;
  }

  static bool is_field_name(std::string_view key) {
    return key == "operator_id" || key == "database" || key == "sql" || key == "params" ||
           key == "operations" || key == "intent";
  }

  std::size_t depth_ = 0;
  bool seen_type_ = false;
  bool expect_tag_ = false;
  bool record_ = false;  // the current top-level member's value is kept
  std::string partial_;
};

// Index one past the value that starts at `pos`.
std::size_t value_end(std::span<const Event> ev, std::size_t pos) {
  if (ev[pos].kind != Ev::ObjBegin && ev[pos].kind != Ev::ArrBegin) return pos + 1;
  std::size_t depth = 0;
  for (std::size_t i = pos; i < ev.size(); ++i) {
    if (ev[i].kind == Ev::ObjBegin || ev[i].kind == Ev::ArrBegin) ++depth;
    if (ev[i].kind == Ev::ObjEnd || ev[i].kind == Ev::ArrEnd) {
      if (--depth == 0) return i + 1;
    }
  }
  return ev.size();
}

using ReadResult = platform::Result<void, std::string>;

// The texts are moved out of the events: every value is read at most once (a duplicate field is
// refused before its value is looked at), and the events are dropped after the read.
ReadResult read_text(std::span<Event> v, std::string& out) {
  if (v[0].kind != Ev::Str) return err(invalid_type(v[0], "a string"));
  out = std::move(v[0].text);
  return {};
}

ReadResult read_text_list(std::span<Event> v, std::vector<std::string>& out) {
  if (v[0].kind != Ev::ArrBegin) return err(invalid_type(v[0], "a sequence"));
  // At most one text per event: the list is made once, never grown by doubling.
  out.reserve(out.size() + v.size());
  for (std::size_t i = 1; i < v.size() && v[i].kind != Ev::ArrEnd; i = value_end(v, i)) {
    if (v[i].kind != Ev::Str) return err(invalid_type(v[i], "a string"));
    out.push_back(std::move(v[i].text));
  }
  return {};
}

// Reads the fields of an object whose members are given as (key, value events) pairs.
// `read_field(index, value)` reads one field; duplicates and missing keys are checked here.
template <std::size_t N, typename Members, typename ReadField>
ReadResult read_fields(const std::array<std::string_view, N>& names, std::size_t required,
                       const Members& members, ReadField&& read_field) {
  std::array<bool, N> seen{};
  for (const auto& [key, value] : members) {
    for (std::size_t i = 0; i < N; ++i) {
      if (key != names[i]) continue;
      if (seen[i]) return err(duplicate_field(names[i]));
      seen[i] = true;
      if (auto r = read_field(i, value); !r) return r;
      break;
    }
  }
  for (std::size_t i = 0; i < required; ++i) {
    if (!seen[i]) return err(missing_field(names[i]));
  }
  return {};
}

ReadResult read_operation(std::span<Event> v, Operation& out) {
  if (v[0].kind != Ev::ObjBegin) return err(invalid_type(v[0], "struct Operation"));
  // Nested keys were recorded as Str events: key, value, key, value...
  std::vector<std::pair<std::string_view, std::span<Event>>> members;
  for (std::size_t i = 1; i < v.size() && v[i].kind != Ev::ObjEnd;) {
    std::string_view key = v[i].text;
    std::size_t end = value_end(v, i + 1);
    members.emplace_back(key, v.subspan(i + 1, end - i - 1));
    i = end;
  }
  static constexpr std::array<std::string_view, 2> kNames = {"sql", "params"};
  return read_fields(kNames, 2, members, [&](std::size_t i, std::span<Event> value) {
    return i == 0 ? read_text(value, out.sql) : read_text_list(value, out.params);
  });
}

ReadResult read_operations(std::span<Event> v, std::vector<Operation>& out) {
  if (v[0].kind != Ev::ArrBegin) return err(invalid_type(v[0], "a sequence"));
  // At most one text per event: the list is made once, never grown by doubling.
  out.reserve(out.size() + v.size());
  for (std::size_t i = 1; i < v.size() && v[i].kind != Ev::ArrEnd;) {
    std::size_t end = value_end(v, i);
    Operation op;
    if (auto r = read_operation(v.subspan(i, end - i), op); !r) return r;
    out.push_back(std::move(op));
    i = end;
  }
  return {};
}

using MemberValues = std::vector<std::pair<std::string_view, std::span<Event>>>;

platform::Result<Request, std::string> read_variant(std::size_t variant, std::vector<Event>& events,
                                                    const std::vector<Member>& raw,
                                                    MemberValues& members) {
  members.clear();
  std::span<Event> all(events);
  for (const Member& m : raw) members.emplace_back(m.key, all.subspan(m.begin, m.end - m.begin));

  switch (variant) {
    case 0: {
      QueryRequest q;
      static constexpr std::array<std::string_view, 4> kNames = {"operator_id", "database", "sql",
                                                                 "params"};
      auto r = read_fields(kNames, 4, members, [&](std::size_t i, std::span<Event> v) {
        switch (i) {
          case 0:
            return read_text(v, q.operator_id);
          case 1:
            return read_text(v, q.database);
          case 2:
            return read_text(v, q.sql);
          default:
            return read_text_list(v, q.params);
        }
      });
      if (!r) return err(std::move(r).error());
      return Request{std::move(q)};
    }
    case 1: {
      ExecuteRequest e;
      static constexpr std::array<std::string_view, 5> kNames = {"operator_id", "database", "sql",
                                                                 "params", "intent"};
      auto r = read_fields(kNames, 5, members, [&](std::size_t i, std::span<Event> v) {
        switch (i) {
          case 0:
            return read_text(v, e.operator_id);
          case 1:
            return read_text(v, e.database);
          case 2:
            return read_text(v, e.sql);
          case 3:
            return read_text_list(v, e.params);
          default:
            return read_text(v, e.intent);
        }
      });
      if (!r) return err(std::move(r).error());
      return Request{std::move(e)};
    }
    case 2: {
      TransactionRequest t;
      static constexpr std::array<std::string_view, 4> kNames = {"operator_id", "database",
                                                                 "operations", "intent"};
      auto r = read_fields(kNames, 4, members, [&](std::size_t i, std::span<Event> v) {
        switch (i) {
          case 0:
            return read_text(v, t.operator_id);
          case 1:
            return read_text(v, t.database);
          case 2:
            return read_operations(v, t.operations);
          default:
            return read_text(v, t.intent);
        }
      });
      if (!r) return err(std::move(r).error());
      return Request{std::move(t)};
    }
    case 3: {
      HealthCheckRequest h;
      static constexpr std::array<std::string_view, 1> kNames = {"database"};
      auto r = read_fields(kNames, 0, members, [&](std::size_t, std::span<Event> v) {
        if (v[0].kind == Ev::Null) return ReadResult{};
        std::string name;
        auto rr = read_text(v, name);
        if (rr) h.database = std::move(name);
        return rr;
      });
      if (!r) return err(std::move(r).error());
      return Request{std::move(h)};
    }
    default: {
      DatabaseInfoRequest d;
      static constexpr std::array<std::string_view, 2> kNames = {"operator_id", "database"};
      auto r = read_fields(kNames, 2, members, [&](std::size_t i, std::span<Event> v) {
        return i == 0 ? read_text(v, d.operator_id) : read_text(v, d.database);
      });
      if (!r) return err(std::move(r).error());
      return Request{std::move(d)};
    }
  }
}

std::string position_suffix(std::string_view body, std::size_t offset) {
  std::size_t line = 1, column = 1;
  for (std::size_t i = 0; i < offset && i < body.size(); ++i) {
    if (body[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return fmt::format(" at line {} column {}", line, column);
}

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

void append_debug_list(std::string& out, const std::vector<std::string>& params) {
  // Parameter values can hold personal data: the log only ever sees how many there are.
  out += fmt::format("<{} value{}>", params.size(), params.size() == 1 ? "" : "s");
}

void append_field(std::string& out, bool& first, std::string_view name) {
  out += first ? " " : ", ";
  first = false;
  out += name;
  out += ": ";
}

void append_text_field(std::string& out, bool& first, std::string_view name,
                       std::string_view value) {
  append_field(out, first, name);
  append_debug_quoted(out, value);
}

// A BLOB is written in pieces so that its base64 text never exists twice in memory.
constexpr std::size_t kBase64Piece = 3 * 4096;

void append_quoted(ResponseBuffer& out, std::string_view text) {
  out.push_back('"');
  platform::json::escape_string(text, [&out](std::string_view piece) { out.append(piece); });
  out.push_back('"');
}

void append_cell(ResponseBuffer& out, const CellValue& cell) {
  switch (cell.index()) {
    case 0:
      out.append("null");
      break;
    case 1: {
      char digits[24];
      auto end = std::to_chars(digits, digits + sizeof digits, std::get<1>(cell)).ptr;
      out.append(std::string_view(digits, static_cast<std::size_t>(end - digits)));
      break;
    }
    case 2:
      out.append(format_double(std::get<2>(cell)));
      break;
    case 3: {
      std::string_view text = std::get<3>(cell);
      if (platform::unicode::is_valid_utf8(text)) {
        append_quoted(out, text);
      } else {
        append_quoted(out, platform::unicode::from_utf8_lossy(text));
      }
      break;
    }
    default: {
      std::string_view bytes = std::get<4>(cell).bytes;
      out.push_back('"');
      for (std::size_t at = 0; at < bytes.size(); at += kBase64Piece) {
        out.append(base64_encode(bytes.substr(at, kBase64Piece)));
      }
      out.push_back('"');
    }
  }
}

// The members of a response after "type", for the variants other than QueryResult.
void write_fields(platform::json::Writer& w, const ExecuteResult& r) {
  w.key("success");
  w.boolean(r.success);
  w.key("rows_affected");
  w.u64(r.rows_affected);
  w.key("last_insert_id");
  if (r.last_insert_id) {
    w.i64(*r.last_insert_id);
  } else {
    w.null();
  }
  w.key("error");
  w.optional_string(r.error);
}

void write_fields(platform::json::Writer& w, const TransactionResult& r) {
  w.key("success");
  w.boolean(r.success);
  w.key("results");
  w.begin_array();
  for (std::uint64_t n : r.results) w.u64(n);
  w.end_array();
  w.key("error");
  w.optional_string(r.error);
}

void write_fields(platform::json::Writer& w, const HealthCheckResult& r) {
  w.key("healthy");
  w.boolean(r.healthy);
  w.key("status");
  w.string(r.status);
  w.key("latency_ms");
  w.u64(r.latency_ms);
}

void write_fields(platform::json::Writer& w, const DatabaseInfoResult& r) {
  w.key("success");
  w.boolean(r.success);
  w.key("database");
  w.string(r.database);
  w.key("size_bytes");
  w.u64(r.size_bytes);
  w.key("table_count");
  w.u64(r.table_count);
  w.key("encrypted");
  w.boolean(r.encrypted);
  w.key("error");
  w.optional_string(r.error);
}

void write_fields(platform::json::Writer& w, const ErrorResponse& r) {
  w.key("code");
  w.string(r.code);
  w.key("message");
  w.string(r.message);
}

constexpr std::string_view variant_name(const ExecuteResult&) { return "ExecuteResult"; }
constexpr std::string_view variant_name(const TransactionResult&) { return "TransactionResult"; }
constexpr std::string_view variant_name(const HealthCheckResult&) { return "HealthCheckResult"; }
constexpr std::string_view variant_name(const DatabaseInfoResult&) { return "DatabaseInfoResult"; }
constexpr std::string_view variant_name(const ErrorResponse&) { return "Error"; }

}  // namespace

// Lists longer than this are given back after the request that grew them; a usual request
// needs a dozen entries.
constexpr std::size_t kKeepEntries = 256;
constexpr std::size_t kReserveAbove = 64 << 10;

struct RequestReader::Storage {
  std::vector<Event> events;
  std::vector<Member> members;
  MemberValues values;

  // Drops what the request left (texts not taken over), keeping the lists' room when it is small.
  void reset() {
    auto clear = [](auto& list) {
      if (list.capacity() > kKeepEntries) {
        std::remove_reference_t<decltype(list)>().swap(list);
      } else {
        list.clear();
      }
    };
    clear(events);
    clear(members);
    clear(values);
  }
};

RequestReader::RequestReader() : storage_(std::make_unique<Storage>()) {}
RequestReader::~RequestReader() = default;
RequestReader::RequestReader(RequestReader&&) noexcept = default;
RequestReader& RequestReader::operator=(RequestReader&&) noexcept = default;

namespace {

// What the allocator adds to each block it hands out.
constexpr std::size_t kBlockOverhead = 16;

// A text's heap block, when it has one (a short text lives inside its own record).
std::size_t heap_bytes(const std::string& text) {
  return text.capacity() > std::string().capacity() ? text.capacity() + 1 + kBlockOverhead : 0;
}

std::size_t heap_bytes(const std::vector<std::string>& texts) {
  std::size_t bytes =
      texts.capacity() == 0 ? 0 : texts.capacity() * sizeof(std::string) + kBlockOverhead;
  for (const std::string& text : texts) bytes += heap_bytes(text);
  return bytes;
}

}  // namespace

// One pass over the body as the reader will meet it: outside texts, each run of other bytes
// (a number, a literal, or junk the reader stops at) may be one value and each list or object two
// events, while commas, colons and white space make none; a text is one value, found with memchr
// however long. The reader stops at the end of the outermost value, past kMaxDepth and at a
// separator or value out of place, and so does the count: bytes it never reads claim nothing.
ValueBound value_bound(std::string_view body) {
  ValueBound bound{16, 0};
  const char* p = body.data();
  const char* const end = p + body.size();
  std::size_t depth = 0;
  // A comma or colon only ever follows a value, a closing bracket never follows them, and a value
  // never follows a value: the reader stops at the first that does not, and so does the count
  // (a run of commas, or of brackets without commas, stops it).
  bool after_value = false;
  bool after_separator = false;
  while (p < end) {
    const char c = *p;
    // After a value only a separator or a closing bracket may come.
    if (after_value && c != ',' && c != ':' && c != '}' && c != ']' && c != ' ' && c != '\t' &&
        c != '\n' && c != '\r') {
      return bound;
    }
    if (c == '"') {
      const char* open = p + 1;
      const char* close = open;
      // The closing quote is the first one not escaped: preceded by an even run of backslashes.
      for (;;) {
        close = static_cast<const char*>(
            std::memchr(close, '"', static_cast<std::size_t>(end - close)));
        if (close == nullptr) return bound;  // the reader stops at an unterminated text
        const char* b = close;
        while (b > open && b[-1] == '\\') --b;
        if ((close - b) % 2 == 0) break;
        ++close;
      }
      const auto length = static_cast<std::size_t>(close - open);
      // Read in parts (escapes), a text may grow by doubling: twice its bytes at most.
      const bool escaped = std::memchr(open, '\\', length) != nullptr;
      bound.text_bytes += escaped ? 2 * length : length;
      ++bound.values;
      p = close + 1;
      after_value = true;
      after_separator = false;
      continue;
    }
    switch (c) {
      case '{':
      case '[':
        bound.values += 2;
        if (++depth > kMaxDepth) return bound;
        ++p;
        after_value = after_separator = false;
        continue;
      case '}':
      case ']':
        // The outermost value ends (or never began) here.
        if (depth <= 1 || after_separator) return bound;
        --depth;
        ++p;
        after_value = true;
        continue;
      case ',':
      case ':':
        if (!after_value) return bound;
        ++p;
        after_value = false;
        after_separator = true;
        continue;
      case ' ':
      case '\t':
      case '\n':
      case '\r':
        ++p;
        continue;
      default:
        ++bound.values;
        after_value = true;
        after_separator = false;
        while (++p < end) {
          const char d = *p;
          if (d == '"' || d == '{' || d == '[' || d == '}' || d == ']' || d == ',' || d == ':' ||
              d == ' ' || d == '\t' || d == '\n' || d == '\r') {
            break;
          }
        }
    }
  }
  return bound;
}

std::size_t reading_bytes(const ValueBound& bound) {
  // Each value's event, the text it becomes, that text's heap block and its rounding (a short
  // text on the heap is given room for 30 bytes); the texts' bytes themselves.
  return bound.values * (sizeof(Event) + sizeof(std::string) + 2 * kBlockOverhead) +
         bound.text_bytes;
}

std::size_t held_bytes(const Request& request) {
  std::size_t bytes = sizeof(Request);
  std::visit(
      [&bytes](const auto& r) {
        using R = std::decay_t<decltype(r)>;
        if constexpr (requires { r.operator_id; }) bytes += heap_bytes(r.operator_id);
        if constexpr (requires { r.database; }) {
          if constexpr (std::is_same_v<R, HealthCheckRequest>) {
            if (r.database) bytes += heap_bytes(*r.database);
          } else {
            bytes += heap_bytes(r.database);
          }
        }
        if constexpr (requires { r.sql; }) bytes += heap_bytes(r.sql);
        if constexpr (requires { r.params; }) bytes += heap_bytes(r.params);
        if constexpr (requires { r.intent; }) bytes += heap_bytes(r.intent);
        if constexpr (requires { r.operations; }) {
          if (r.operations.capacity() > 0) {
            bytes += r.operations.capacity() * sizeof(Operation) + kBlockOverhead;
          }
          for (const Operation& op : r.operations) {
            bytes += heap_bytes(op.sql) + heap_bytes(op.params);
          }
        }
      },
      request);
  return bytes;
}

platform::Result<Request, std::string> read_request(std::string_view body) {
  return RequestReader().read(body);
}

platform::Result<Request, std::string> RequestReader::read(std::string_view body) {
  return read(body, body.size() > kReserveAbove ? value_bound(body).values : 0);
}

platform::Result<Request, std::string> RequestReader::read(std::string_view body,
                                                           std::size_t values) {
  struct Reset {
    Storage& storage;
    ~Reset() { storage.reset(); }
  } reset{*storage_};
  // A large body's events are made in one list of the size its values may need: grown by
  // doubling it would hold three times as much at once. Pages never written are never held.
  if (body.size() > kReserveAbove) storage_->events.reserve(values);
  json::parse_options options;
  options.max_depth = kMaxDepth;
  json::basic_parser<RequestHandler> parser(options, storage_->events, storage_->members);
  json::error_code ec;
  std::size_t used = parser.write_some(false, body.data(), body.size(), ec);
  RequestHandler& h = parser.handler();
  if (ec) {
    if (!h.failure.empty()) return err(std::move(h.failure));
    return err(ec.message() + position_suffix(body, used));
  }
  std::optional<std::size_t> variant = h.variant;
  if (!variant) return err(missing_field("type"));
  auto request = read_variant(*variant, h.events, h.members, storage_->values);
  if (!request) return request;
  for (std::size_t i = used; i < body.size(); ++i) {
    if (!is_json_space(body[i])) return err("trailing characters" + position_suffix(body, i));
  }
  return request;
}

std::string format_double(double value) {
  if (!std::isfinite(value)) return "null";
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  std::size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits += c;
  }
  int exponent = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
  int n = static_cast<int>(digits.size());
  if (exponent >= -5 && exponent <= 15) {
    if (exponent >= 0) {
      if (n <= exponent + 1) {
        out += digits;
        out.append(static_cast<std::size_t>(exponent + 1 - n), '0');
        out += ".0";
      } else {
        out += digits.substr(0, static_cast<std::size_t>(exponent + 1));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(exponent + 1));
      }
    } else {
      out += "0.";
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out += digits;
    }
  } else {
    out += digits[0];
    if (n > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += exponent < 0 ? "e-" : "e+";
    out += std::to_string(std::abs(exponent));
  }
  return out;
}

ResponseBuffer write_response(Response response, std::size_t cap) {
  ResponseBuffer out(cap);
  write_response(std::move(response), out);
  return out;
}

void write_response(Response response, ResponseBuffer& out) {
  out.clear();
  if (auto* q = std::get_if<QueryResult>(&response)) {
    // The rows were written while the statement ran; they are spliced in, never copied.
    out.append(q->success ? R"({"type":"QueryResult","success":true,"rows":[)"
                          : R"({"type":"QueryResult","success":false,"rows":[)");
    out.append(std::move(q->rows));
    char count[24];
    auto end = std::to_chars(count, count + sizeof count, q->row_count).ptr;
    out.append(R"(],"row_count":)");
    out.append(std::string_view(count, static_cast<std::size_t>(end - count)));
    out.append(R"(,"error":)");
    if (q->error) {
      append_quoted(out, *q->error);
    } else {
      out.append("null");
    }
    out.push_back('}');
    return;
  }
  platform::json::Writer w;
  w.begin_object();
  std::visit(
      [&w](const auto& r) {
        if constexpr (!std::is_same_v<std::decay_t<decltype(r)>, QueryResult>) {
          w.key("type");
          w.string(variant_name(r));
          write_fields(w, r);
        }
      },
      response);
  w.end_object();
  out.append(w.text());
}

ResponseBuffer::~ResponseBuffer() {
  if (charged_ > 0) budget_->give(charged_);
}

ResponseBuffer::ResponseBuffer(ResponseBuffer&& o) noexcept
    : chunks_(std::move(o.chunks_)),
      size_(o.size_),
      stored_(o.stored_),
      cap_(o.cap_),
      budget_(o.budget_),
      charged_(std::exchange(o.charged_, 0)),
      refused_(o.refused_) {
  o.chunks_.clear();
  o.size_ = o.stored_ = 0;
}

ResponseBuffer& ResponseBuffer::operator=(ResponseBuffer&& o) noexcept {
  if (this == &o) return *this;
  if (charged_ > 0) budget_->give(charged_);
  chunks_ = std::move(o.chunks_);
  o.chunks_.clear();
  size_ = std::exchange(o.size_, 0);
  stored_ = std::exchange(o.stored_, 0);
  cap_ = o.cap_;
  budget_ = o.budget_;
  charged_ = std::exchange(o.charged_, 0);
  refused_ = o.refused_;
  return *this;
}

void ResponseBuffer::append(std::string_view bytes) {
  const bool whole = stored_ == size_;
  size_ += bytes.size();
  if (!whole || size_ > cap_) return;
  stored_ = size_;
  while (!bytes.empty()) {
    // The first chunk starts small and grows as a string does (most answers are a few hundred
    // bytes); later ones are made at full size, so no chunk is ever moved.
    if (chunks_.empty() || chunks_.back().size() >= kChunkBytes) {
      if (!chunks_.empty() && budget_) {
        if (!budget_->take(kChunkBytes)) {
          refused_ = true;
          stored_ -= bytes.size();
          return;
        }
        charged_ += kChunkBytes;
      }
      chunks_.emplace_back();
      chunks_.back().reserve(chunks_.size() > 1 ? kChunkBytes : kFirstChunkBytes);
    }
    std::string& tail = chunks_.back();
    std::size_t n = std::min(bytes.size(), kChunkBytes - tail.size());
    tail.append(bytes.data(), n);
    bytes.remove_prefix(n);
  }
}

void ResponseBuffer::append(ResponseBuffer&& other) {
  if (over_cap() || other.over_cap() || size_ + other.size_ > cap_) {
    size_ += other.size_;  // what cannot be sent is only counted
  } else if (other.size_ < kChunkBytes / 16) {
    // A small body is copied, so that a small answer stays one chunk.
    for (const std::string& chunk : other.chunks_) append(chunk);
  } else {
    size_ += other.size_;
    stored_ += other.size_;
    chunks_.insert(chunks_.end(), std::make_move_iterator(other.chunks_.begin()),
                   std::make_move_iterator(other.chunks_.end()));
    // The charges go with the chunks.
    if (other.charged_ > 0) {
      if (!budget_) budget_ = other.budget_;
      charged_ += std::exchange(other.charged_, 0);
    }
  }
  refused_ = refused_ || other.refused_;
  other = ResponseBuffer(other.cap_, other.budget_);
}

void ResponseBuffer::clear() {
  // The first chunk is kept while it is no larger than a usual answer needs.
  if (!chunks_.empty() && chunks_.front().capacity() <= kKeptChunkBytes) {
    chunks_.resize(1);
    chunks_.front().clear();
  } else {
    std::vector<std::string>().swap(chunks_);
  }
  // Only chunks after the first are charged.
  if (charged_ > 0) budget_->give(std::exchange(charged_, 0));
  size_ = 0;
  stored_ = 0;
  refused_ = false;
}

std::string ResponseBuffer::str() const {
  std::string out;
  out.reserve(stored_);
  for (const std::string& chunk : chunks_) out += chunk;
  return out;
}

RowWriter::RowWriter(const std::vector<std::string>& column_names) {
  // The last column of each name, in byte-wise name order (string_view compares bytes): sorted
  // by name and, within a name, by falling column index, the first of each run is the one kept.
  std::vector<std::pair<std::string_view, std::size_t>> columns;
  columns.reserve(column_names.size());
  for (std::size_t i = 0; i < column_names.size(); ++i) columns.emplace_back(column_names[i], i);
  std::sort(columns.begin(), columns.end(), [](const auto& a, const auto& b) {
    return a.first < b.first || (a.first == b.first && a.second > b.second);
  });
  members_.reserve(columns.size());
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i > 0 && columns[i].first == columns[i - 1].first) continue;
    std::string key = members_.empty() ? "" : ",";
    platform::json::append_quoted(key, columns[i].first);
    key += ':';
    members_.push_back({std::move(key), columns[i].second});
  }
}

void RowWriter::write(ResponseBuffer& out, std::span<const CellValue> cells) {
  out.append(rows_ == 0 ? "{" : ",{");
  for (const Member& m : members_) {
    out.append(m.key);
    append_cell(out, cells[m.column]);
  }
  out.push_back('}');
  ++rows_;
}

std::string base64_encode(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto at = [&](std::size_t k) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k]));
  };
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t n = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    std::uint32_t n = at(i) << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    std::uint32_t n = (at(i) << 16) | (at(i + 1) << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

std::string debug_text(const Operation& op) {
  std::string out = "Operation {";
  bool first = true;
  append_text_field(out, first, "sql", op.sql);
  append_field(out, first, "params");
  append_debug_list(out, op.params);
  out += " }";
  return out;
}

std::string debug_text(const Request& request) {
  std::string out;
  bool first = true;
  std::visit(
      [&](const auto& r) {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, QueryRequest>) {
          out = "Query {";
          append_text_field(out, first, "operator_id", r.operator_id);
          append_text_field(out, first, "database", r.database);
          append_text_field(out, first, "sql", r.sql);
          append_field(out, first, "params");
          append_debug_list(out, r.params);
        } else if constexpr (std::is_same_v<T, ExecuteRequest>) {
          out = "Execute {";
          append_text_field(out, first, "operator_id", r.operator_id);
          append_text_field(out, first, "database", r.database);
          append_text_field(out, first, "sql", r.sql);
          append_field(out, first, "params");
          append_debug_list(out, r.params);
          append_text_field(out, first, "intent", r.intent);
        } else if constexpr (std::is_same_v<T, TransactionRequest>) {
          out = "Transaction {";
          append_text_field(out, first, "operator_id", r.operator_id);
          append_text_field(out, first, "database", r.database);
          append_field(out, first, "operations");
          out += '[';
          for (std::size_t i = 0; i < r.operations.size(); ++i) {
            if (i) out += ", ";
            out += debug_text(r.operations[i]);
          }
          out += ']';
          append_text_field(out, first, "intent", r.intent);
        } else if constexpr (std::is_same_v<T, HealthCheckRequest>) {
          out = "HealthCheck {";
          append_field(out, first, "database");
          if (r.database) {
            out += "Some(";
            append_debug_quoted(out, *r.database);
            out += ')';
          } else {
            out += "None";
          }
        } else {
          out = "DatabaseInfo {";
          append_text_field(out, first, "operator_id", r.operator_id);
          append_text_field(out, first, "database", r.database);
        }
      },
      request);
  out += " }";
  return out;
}

}  // namespace amberlode
