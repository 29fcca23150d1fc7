// The JSON bodies carried by the service's frames: the tagged `Request` a client sends and the
// tagged `Response` it gets back, with the reader, the writer and the one-line debug text.
// Requests are read strictly (exact keys, duplicates refused, nesting at most 127, valid UTF-8);
// responses are written compactly with fields in fixed order and row keys in byte order, into
// chunked buffers so that a large answer is never copied whole.
// Pure functions of their arguments: safe from any thread.
#pragma once

#include <platform/result.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace amberlode {

class AnswerBytes;

struct Operation {
  std::string sql;
  std::vector<std::string> params;
  bool operator==(const Operation&) const = default;
};

struct QueryRequest {
  std::string operator_id;
  std::string database;
  std::string sql;
  std::vector<std::string> params;
  bool operator==(const QueryRequest&) const = default;
};

struct ExecuteRequest {
  std::string operator_id;
  std::string database;
  std::string sql;
  std::vector<std::string> params;
  std::string intent;
  bool operator==(const ExecuteRequest&) const = default;
};

struct TransactionRequest {
  std::string operator_id;
  std::string database;
  std::vector<Operation> operations;
  std::string intent;
  bool operator==(const TransactionRequest&) const = default;
};

struct HealthCheckRequest {
  std::optional<std::string> database;
  bool operator==(const HealthCheckRequest&) const = default;
};

struct DatabaseInfoRequest {
  std::string operator_id;
  std::string database;
  bool operator==(const DatabaseInfoRequest&) const = default;
};

using Request = std::variant<QueryRequest, ExecuteRequest, TransactionRequest, HealthCheckRequest,
                             DatabaseInfoRequest>;

// An encoded response body, kept in chunks: growing it never moves what is already written, so
// an answer costs about its own size however large it grows. Bytes offered past `cap` are
// counted but not kept; the body is then over its cap and must not be sent. With a budget, every
// chunk after the first is charged to it while it lives; a chunk the budget refuses is not made,
// and the body is refused (and over its cap) from then on.
// A value with one owner at a time, moved, never copied.
class ResponseBuffer {
 public:
  static constexpr std::size_t kNoCap = static_cast<std::size_t>(-1);
  // Size of a chunk: large enough that a big answer is a short list for one gathered write,
  // small enough that a partly filled last chunk costs little.
  static constexpr std::size_t kChunkBytes = std::size_t{1} << 20;

  ResponseBuffer() = default;
  explicit ResponseBuffer(std::size_t cap, AnswerBytes* budget = nullptr)
      : cap_(cap), budget_(budget) {}
  ~ResponseBuffer();
  ResponseBuffer(ResponseBuffer&& o) noexcept;
  ResponseBuffer& operator=(ResponseBuffer&& o) noexcept;
  ResponseBuffer(const ResponseBuffer&) = delete;
  ResponseBuffer& operator=(const ResponseBuffer&) = delete;

  void append(std::string_view bytes);
  void push_back(char c) { append(std::string_view(&c, 1)); }
  // Appends the whole of `other`, taking its chunks over rather than copying them.
  void append(ResponseBuffer&& other);

  // Every byte offered, kept or not: past the cap, more than the cap.
  std::size_t size() const { return size_; }
  // True once something offered was not kept (here, or in a body appended over its own cap).
  bool over_cap() const { return stored_ < size_; }
  // True once the budget refused a chunk.
  bool refused() const { return refused_; }
  const std::vector<std::string>& chunks() const { return chunks_; }
  // Empties the body, cap unchanged; a small first chunk keeps its storage for the next answer.
  void clear();
  std::string str() const;  // the kept bytes in one text

 private:
  std::vector<std::string> chunks_;
  std::size_t size_ = 0;
  std::size_t stored_ = 0;
  std::size_t cap_ = kNoCap;
  AnswerBytes* budget_ = nullptr;
  std::size_t charged_ = 0;  // bytes taken from budget_ for the chunks held
  bool refused_ = false;
};

// A BLOB value, written as the base64 text of its bytes.
struct BlobBytes {
  std::string_view bytes;
};
// One value of a result row, borrowed from the statement that made it: null, a signed integer,
// a double (written null when not finite), a text (invalid UTF-8 written as U+FFFD) or a BLOB.
using CellValue = std::variant<std::monostate, std::int64_t, double, std::string_view, BlobBytes>;

// Writes the row objects of one Query answer for a fixed list of result columns: one member per
// distinct column name, holding the value of the last column of that name, members in byte-wise
// order of the names. The members' keys are escaped once, not once per row.
class RowWriter {
 public:
  explicit RowWriter(const std::vector<std::string>& column_names);
  // Appends one row object to `out`, after a comma unless it is the first; `cells` holds the
  // row's values by column index.
  void write(ResponseBuffer& out, std::span<const CellValue> cells);
  std::uint64_t rows() const { return rows_; }

 private:
  struct Member {
    std::string key;  // "name": (after a comma, but for the first member)
    std::size_t column;
  };
  std::vector<Member> members_;
  std::uint64_t rows_ = 0;
};

struct QueryResult {
  bool success = false;
  ResponseBuffer rows;  // the row objects, comma separated, as a RowWriter wrote them
  std::uint64_t row_count = 0;
  std::optional<std::string> error;
};

struct ExecuteResult {
  bool success = false;
  std::uint64_t rows_affected = 0;
  std::optional<std::int64_t> last_insert_id;
  std::optional<std::string> error;
};

struct TransactionResult {
  bool success = false;
  std::vector<std::uint64_t> results;
  std::optional<std::string> error;
};

struct HealthCheckResult {
  bool healthy = false;
  std::string status;
  std::uint64_t latency_ms = 0;
};

struct DatabaseInfoResult {
  bool success = false;
  std::string database;
  std::uint64_t size_bytes = 0;
  std::uint32_t table_count = 0;
  bool encrypted = false;
  std::optional<std::string> error;
};

struct ErrorResponse {
  std::string code;
  std::string message;
};

using Response = std::variant<QueryResult, ExecuteResult, TransactionResult, HealthCheckResult,
                              DatabaseInfoResult, ErrorResponse>;

// Reads one request body. On failure gives the reader's message (wording ours, with the fixed
// names "type", "internally tagged enum Request", "variant identifier", "struct Operation" and
// the field names where they apply). Keeps no state between calls.
platform::Result<Request, std::string> read_request(std::string_view body);

// Reads request bodies one after another exactly as read_request does, keeping its working lists
// between them: one per connection, so that a stream of requests does not allocate them anew
// each time. Storage grown by an unusually large request is given back after it.
class RequestReader {
 public:
  RequestReader();
  ~RequestReader();
  RequestReader(RequestReader&&) noexcept;
  RequestReader& operator=(RequestReader&&) noexcept;

  platform::Result<Request, std::string> read(std::string_view body);
  // The same for a caller that counted value_bound(body).values already, as `values`: the body
  // is not counted again.
  platform::Result<Request, std::string> read(std::string_view body, std::size_t values);

 private:
  struct Storage;
  std::unique_ptr<Storage> storage_;
};

// Writes a response as compact JSON, capped at `cap` bytes (over_cap() then tells the caller
// not to send it). A QueryResult's rows are taken over, not copied. Cannot fail otherwise.
ResponseBuffer write_response(Response response, std::size_t cap = ResponseBuffer::kNoCap);
// The same into `out`, emptied first and capped at its own cap: a connection writes every answer
// into one buffer.
void write_response(Response response, ResponseBuffer& out);

// The base64 text (RFC 4648, padded, no line breaks) of `bytes`: how a BLOB cell is written.
std::string base64_encode(std::string_view bytes);

// The memory a read request holds: its records, lists and texts, with the allocator's own words
// for each block on the heap.
std::size_t held_bytes(const Request& request);

// What a RequestReader may make while it reads `body`: at most `values` values, counting both ends
// of each list or object, and texts of at most `text_bytes` bytes in all. Never too few, and
// nothing for what the reader never makes: commas, colons and white space, bytes inside texts,
// anything past the outermost value or past the reader's nesting limit. One quick pass, no read.
struct ValueBound {
  std::size_t values = 0;
  std::size_t text_bytes = 0;
};
ValueBound value_bound(std::string_view body);

// The most a RequestReader may hold at once while it reads a body of `bound` (value_bound),
// beside the body itself: its working list and the request it makes. Never less than what the
// read takes.
std::size_t reading_bytes(const ValueBound& bound);

// One line describing a request for the log. Parameter values are never shown, only their count.
std::string debug_text(const Request& request);
std::string debug_text(const Operation& operation);

// The wire form of a double cell: shortest round-trip digits, plain notation for decimal
// exponents -5..15 ("2.0", "0.001"), else "1e+20" / "1.5e-7"; "-0.0"; non-finite gives "null".
std::string format_double(double value);

}  // namespace amberlode
