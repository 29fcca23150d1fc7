// The JSON bodies carried by the service's frames: the tagged `Request` a client sends and the
// tagged `Response` it gets back, with the reader, the writer and the one-line debug text.
// Requests are read strictly (exact keys, duplicates refused, nesting at most 127, valid UTF-8);
// responses are written compactly with fields in fixed order and row keys in byte order.
// Pure functions of their arguments: safe from any thread.
#pragma once

#include <platform/result.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace amberlode {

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

// null, a signed integer, a finite double or a text.
using CellValue = std::variant<std::monostate, std::int64_t, double, std::string>;
// Column name to value; std::string's ordering is byte-wise, so iteration gives the wire order.
using Row = std::map<std::string, CellValue>;

struct QueryResult {
  bool success = false;
  std::vector<Row> rows;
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

// Writes a response as compact JSON. Cannot fail.
std::string write_response(const Response& response);

// One line describing a request for the log. Parameter values are never shown, only their count.
std::string debug_text(const Request& request);
std::string debug_text(const Operation& operation);

// The wire form of a double cell: shortest round-trip digits, plain notation for decimal
// exponents -5..15 ("2.0", "0.001"), else "1e+20" / "1.5e-7"; "-0.0"; non-finite gives "null".
std::string format_double(double value);

}  // namespace amberlode
