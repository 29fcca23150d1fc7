#include <amberlode/protocol.h>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <cmath>
#include <limits>

namespace amberlode {
namespace {

TEST(ReadRequest, AcceptsEachKind) {
  struct Case {
    std::string body;
    Request expected;
  };
  const Case cases[] = {
      {R"({"type":"Query","operator_id":"a","database":"b","sql":"SELECT 1","params":[]})",
       QueryRequest{"a", "b", "SELECT 1", {}}},
      // "type" last, unknown keys (of other variants too) skipped, repeated unknown keys allowed.
      {R"( {"operator_id":"a","intent":1,"operations":{},"x":1,"x":[{"y":2}],"database":"b",)"
       R"("sql":"s","params":["1","\u00e9"],"type":"Query"} )",
       QueryRequest{"a", "b", "s", {"1", "\xc3\xa9"}}},
      {R"({"type":"Execute","operator_id":"a","database":"b","sql":"s","params":[],"intent":""})",
       ExecuteRequest{"a", "b", "s", {}, ""}},
      {R"({"type":"Transaction","operator_id":"a","database":"b","operations":[)"
       R"({"params":["p"],"sql":"s1","other":null},{"sql":"s2","params":[]}],"intent":"i"})",
       TransactionRequest{"a", "b", {{"s1", {"p"}}, {"s2", {}}}, "i"}},
      {R"({"type":"HealthCheck"})", HealthCheckRequest{}},
      {R"({"type":"HealthCheck","database":null})", HealthCheckRequest{}},
      {R"({"type":"HealthCheck","database":"db","extra":true})", HealthCheckRequest{"db"}},
      {R"({"type":"DatabaseInfo","operator_id":"a","database":"b"})",
       DatabaseInfoRequest{"a", "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = read_request(c.body);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(*r == c.expected);
  }
}

// A connection reads all its requests with one reader: nothing of a body, whether it was read,
// refused half way or grew the reader's lists, may show in the next one.
TEST(ReadRequest, OneReaderReadsBodiesInTurn) {
  std::string many = R"({"type":"Query","operator_id":"a","database":"b","sql":"s","params":[)";
  for (int i = 0; i < 1000; ++i) many += (i ? ",\"" : "\"") + std::to_string(i) + "\"";
  many += "]}";
  const std::string bodies[] = {
      R"({"type":"Transaction","operator_id":"a","database":"b","operations":[)"
      R"({"params":["p"],"sql":"s1"},{"sql":"s2","params":[]}],"intent":"i"})",
      R"({"type":"Execute","operator_id":"x","database":"y","sql":"t","params":["1"]})",
      R"({"type":"Query","database":"b","sql":"s","params":[]})",
      many,
      R"({"type":"Execute","operator_id":"x","database":"y","sql":"t","params":[],"intent":"")"
      R"(,"operator_id":"z"})",
      R"({"type":"Query","operator_id":"a","database":"b","sql":"s","params":["only"]})",
      R"({"type":"HealthCheck"})",
  };
  RequestReader reader;
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body.substr(0, 80));
    auto fresh = read_request(body);
    auto reused = reader.read(body);
    ASSERT_EQ(reused.ok(), fresh.ok());
    if (fresh.ok()) {
      EXPECT_TRUE(*reused == *fresh);
    } else {
      EXPECT_EQ(reused.error(), fresh.error());
    }
  }
}

TEST(ReadRequest, RefusesMalformedBodies) {
  struct Case {
    std::string body;
    std::string fragment;  // a text the message must hold
  };
  std::string deep(128, '[');
  deep += std::string(128, ']');
  std::string deep_ok =
      R"({"type":"HealthCheck","x":)" + std::string(126, '[') + std::string(126, ']') + "}";
  ASSERT_TRUE(read_request(deep_ok).ok()) << "127 levels are allowed";
  std::string too_deep =
      R"({"type":"HealthCheck","x":)" + std::string(127, '[') + std::string(127, ']') + "}";
  const Case cases[] = {
      {"", ""},
      {"   ", ""},
      {"{", ""},
      {"\xEF\xBB\xBF{\"type\":\"HealthCheck\"}", ""},
      {"{\"type\":\"HealthCheck\",\"x\":\"\xff\"}", ""},
      {too_deep, ""},
      {deep, "internally tagged enum Request"},
      {R"("Query")", "internally tagged enum Request"},
      {"42", "internally tagged enum Request"},
      {"null", "internally tagged enum Request"},
      {R"({"operator_id":"a"})", "missing field `type`"},
      {R"({"type":"HealthCheck","type":"HealthCheck"})", "duplicate field `type`"},
      {R"({"type":5})", "variant identifier"},
      {R"({"type":"query"})",
       "unknown variant `query`, expected one of `Query`, `Execute`, `Transaction`, "
       "`HealthCheck`, `DatabaseInfo`"},
      {R"({"type":"Query","operator_id":"a","database":"b","sql":"s"})", "missing field `params`"},
      {R"({"type":"Query","operator_id":"a","database":"b","sql":"s","params":null})", "sequence"},
      {R"({"type":"Query","operator_id":"a","database":"b","sql":"s","params":[1]})", "string"},
      {R"({"type":"Query","operator_id":"a","database":"b","sql":"s","params":[true]})", "string"},
      {R"({"type":"Query","operator_id":"a","database":"b","sql":"s","params":[null]})", "string"},
      {R"({"type":"Query","operator_id":"a","operator_id":"a","database":"b"})",
       "duplicate field `operator_id`"},
      {R"({"type":"Execute","operator_id":"a","database":"b","sql":"s","params":[]})",
       "missing field `intent`"},
      {R"({"type":"Execute","operator_id":"a","database":"b","sql":"s","params":[],"intent":null})",
       "string"},
      {R"({"type":"Transaction","operator_id":"a","database":"b","operations":[1],"intent":""})",
       "struct Operation"},
      {R"({"type":"Transaction","operator_id":"a","database":"b","operations":[{"sql":"s"}],)"
       R"("intent":""})",
       "missing field `params`"},
      {R"({"type":"HealthCheck","database":5})", "string"},
      {R"({"type":"DatabaseInfo","database":"b"})", "missing field `operator_id`"},
      {R"({"type":"HealthCheck"} {"type":"HealthCheck"})", "trailing"},
      // A field fault is reported before what follows the value.
      {R"({"type":"DatabaseInfo"} x)", "missing field `operator_id`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 80));
    auto r = read_request(c.body);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find(c.fragment), std::string::npos) << r.error();
  }
}

// The rows of one answer, written the way the dispatcher writes them: b, a, B and ab as the
// result columns, a second "a" column replacing the first.
ResponseBuffer sample_rows() {
  RowWriter writer({"b", "a", "B", "ab", "a"});
  ResponseBuffer rows;
  const CellValue cells[] = {std::int64_t{-3}, std::string_view("first"), 2.0, std::monostate{},
                             std::string_view("x\n\"\\\x01\x7f/\xc3\xa9")};
  writer.write(rows, cells);
  const CellValue more[] = {std::int64_t{0}, std::string_view("hidden"),
                            std::numeric_limits<double>::infinity(),
                            BlobBytes{std::string_view("\x00\xff\xfe", 3)},
                            std::string_view("a\xff"
                                             "b")};
  writer.write(rows, more);
  return rows;
}

// The values and text bytes of a parsed document as the reader makes them: one per scalar and per
// key, two per list or object.
void count_values(const boost::json::value& v, ValueBound& out) {
  if (v.is_object()) {
    out.values += 2;
    for (const auto& [key, member] : v.as_object()) {
      out.values += 1;
      out.text_bytes += key.size();
      count_values(member, out);
    }
  } else if (v.is_array()) {
    out.values += 2;
    for (const auto& item : v.as_array()) count_values(item, out);
  } else {
    out.values += 1;
    if (v.is_string()) out.text_bytes += v.as_string().size();
  }
}

// The bound on what reading a body makes is never below what a read makes, whatever the body
// holds: nested lists, escapes (a quote, a backslash before the closing quote), numbers and
// literals side by side.
TEST(ValueBound, NeverBelowWhatTheReadMakes) {
  const std::string bodies[] = {
      R"({"type":"Query","operator_id":"a","database":"b","sql":"SELECT 1","params":[]})",
      R"({"type":"Transaction","operations":[{"sql":"s","params":["x","y"]},{"sql":"t"}]})",
      R"({"type":"Query","params":["a\"b","c\\","\u00e9,:[{","",""],"n":[1,-2.5e3,true,null,false]})",
      R"({"a":[[[],[[]]],{"b":{"c":[{}]}}],"d":"]}"})",
  };
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body);
    ValueBound made;
    count_values(boost::json::parse(body), made);
    const ValueBound bound = value_bound(body);
    EXPECT_GE(bound.values, made.values);
    EXPECT_GE(bound.text_bytes, made.text_bytes);
  }
}

// What the reader never makes claims nothing: commas, colons and white space between values,
// bytes inside texts however structural they look, anything past the outermost value, past a
// separator or a value out of place or past the nesting the reader accepts. A body of 10 MiB of
// commas bounds at a few values, not millions.
TEST(ValueBound, ClaimsNothingForWhatIsNeverRead) {
  const std::string head = R"({"type":"Query","params":[)";
  struct Case {
    const char* name;
    std::string body;
    std::size_t most_values;
    std::size_t text_bytes;
  };
  const Case cases[] = {
      // "type", "Query" and "params": 15 bytes of texts.
      {"commas", head + std::string(10 << 20, ','), 32, 15},
      {"colons and white space", head + std::string(1 << 20, ':') + std::string(1 << 20, ' '), 32,
       15},
      {"brackets inside a text", head + "\"" + std::string(1 << 20, '[') + "\"]}", 32,
       15 + (1 << 20)},
      // Ten bytes with an escape: read in parts, it may take twice that.
      {"an escaped quote does not end a text", head + R"("\"[[[[,,,,")" + "]}", 32, 15 + 2 * 10},
      {"past a separator out of place", head + R"("a",,"bcd")" + std::string(1 << 20, '"'), 32,
       15 + 1},
      {"past a value right after a value", head + R"("a" "bcd",[][][])" + std::string(1 << 20, '['),
       32, 15 + 1},
      {"past the outermost value", R"({"type":"Query"})" + std::string(1 << 20, '['), 32, 9},
      {"past the nesting limit", std::string(2'000'000, '{'), 16 + 2 * 128, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ValueBound bound = value_bound(c.body);
    EXPECT_LE(bound.values, c.most_values);
    EXPECT_EQ(bound.text_bytes, c.text_bytes);
    EXPECT_LE(reading_bytes(bound), c.text_bytes + (std::size_t{64} << 10));
  }
}

TEST(WriteResponse, ExactJson) {
  struct Case {
    Response response;
    std::string json;
  };
  Case cases[] = {
      {QueryResult{true, {}, 0, std::nullopt},
       R"({"type":"QueryResult","success":true,"rows":[],"row_count":0,"error":null})"},
      {QueryResult{true, sample_rows(), 2, std::nullopt},
       "{\"type\":\"QueryResult\",\"success\":true,\"rows\":[{\"B\":2.0,\"a\":\"x\\n\\\"\\\\\\u0001"
       "\x7f/\xc3\xa9\",\"ab\":null,\"b\":-3},{\"B\":null,\"a\":\"a\xef\xbf\xbd"
       "b\",\"ab\":\"AP/+\",\"b\":0}],\"row_count\":2,\"error\":null}"},
      {QueryResult{false, {}, 0, "bad \"sql\""},
       R"({"type":"QueryResult","success":false,"rows":[],"row_count":0,"error":"bad \"sql\""})"},
      {ExecuteResult{true, 1, std::nullopt, std::nullopt},
       R"({"type":"ExecuteResult","success":true,"rows_affected":1,"last_insert_id":null,"error":null})"},
      {ExecuteResult{true, 0, -7, std::nullopt},
       R"({"type":"ExecuteResult","success":true,"rows_affected":0,"last_insert_id":-7,"error":null})"},
      {TransactionResult{false, {}, "e"},
       R"({"type":"TransactionResult","success":false,"results":[],"error":"e"})"},
      {TransactionResult{true, {1, 2}, std::nullopt},
       R"({"type":"TransactionResult","success":true,"results":[1,2],"error":null})"},
      {HealthCheckResult{true, "ok", 3},
       R"({"type":"HealthCheckResult","healthy":true,"status":"ok","latency_ms":3})"},
      {DatabaseInfoResult{true, "d", 4096, 1, false, std::nullopt},
       R"({"type":"DatabaseInfoResult","success":true,"database":"d","size_bytes":4096,)"
       R"("table_count":1,"encrypted":false,"error":null})"},
      {ErrorResponse{"PERMISSION_DENIED", "Unknown operator: x"},
       R"({"type":"Error","code":"PERMISSION_DENIED","message":"Unknown operator: x"})"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.json);
    ResponseBuffer out = write_response(std::move(c.response));
    EXPECT_FALSE(out.over_cap());
    EXPECT_EQ(out.size(), c.json.size());
    EXPECT_EQ(out.str(), c.json);
  }
}

// A large answer is kept in chunks that are never moved or copied whole, and the rows are taken
// over by the response rather than copied into it.
TEST(ResponseBuffer, LargeBodiesAreChunkedAndSplicedWhole) {
  const std::string blob(3 * 300'000, 'z');  // "zzz" is "enp6" in base64: 1.2 MB of text
  RowWriter writer({"v"});
  ResponseBuffer rows;
  for (int i = 0; i < 3; ++i) {
    const CellValue cells[] = {BlobBytes{blob}};
    writer.write(rows, cells);
  }
  ASSERT_GT(rows.chunks().size(), 1u);
  const char* first_chunk = rows.chunks()[1].data();
  ResponseBuffer out = write_response(QueryResult{true, std::move(rows), 3, std::nullopt});
  std::string row = R"({"v":")";
  for (int i = 0; i < 300'000; ++i) row += "enp6";
  row += R"("})";
  EXPECT_EQ(out.str(), R"({"type":"QueryResult","success":true,"rows":[)" + row + "," + row + "," +
                           row + R"(],"row_count":3,"error":null})");
  EXPECT_EQ(out.size(), out.str().size());
  bool spliced = false;
  for (const auto& chunk : out.chunks()) spliced |= chunk.data() == first_chunk;
  EXPECT_TRUE(spliced) << "the rows' chunks were copied";
}

// Past its cap a body keeps counting but stops keeping: the caller sees it over the cap, and a
// response holding over-cap rows is over its cap too.
TEST(ResponseBuffer, OverTheCapNothingMoreIsKept) {
  ResponseBuffer small(8);
  small.append("12345678");
  EXPECT_FALSE(small.over_cap());
  small.push_back('9');
  EXPECT_TRUE(small.over_cap());
  EXPECT_EQ(small.size(), 9u);
  EXPECT_EQ(small.str(), "12345678");
  small.append("0");
  EXPECT_EQ(small.str(), "12345678");

  RowWriter writer({"n"});
  ResponseBuffer rows(40);
  const CellValue cells[] = {std::int64_t{12345}};
  while (!rows.over_cap()) writer.write(rows, cells);
  ResponseBuffer out = write_response(QueryResult{true, std::move(rows), writer.rows(), {}}, 40);
  EXPECT_TRUE(out.over_cap());
  EXPECT_GT(out.size(), 40u);
  EXPECT_FALSE(write_response(QueryResult{true, {}, 0, {}}, 80).over_cap());

  // A connection writes its next answer into the same buffer: nothing of the refused one stays.
  write_response(ErrorResponse{"E", ""}, out);  // 40 bytes: just within the cap
  EXPECT_FALSE(out.over_cap());
  EXPECT_EQ(out.str(), R"({"type":"Error","code":"E","message":""})");
  EXPECT_EQ(out.size(), out.str().size());
}

TEST(Base64, Padding) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},        {"f", "Zg=="},          {"fo", "Zm8="},
      {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}, {std::string("\x00\xff\xfe", 3), "AP/+"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(base64_encode(in), out);
}

TEST(FormatDouble, ShortestRoundTripWithFixedExponentRange) {
  const std::pair<double, std::string> cases[] = {
      {2.0, "2.0"},
      {0.001, "0.001"},
      {1e20, "1e+20"},
      {1.5e-7, "1.5e-7"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {123.456, "123.456"},
      {1e-5, "0.00001"},
      {1.25e-6, "1.25e-6"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {123456789012345680.0, "1.2345678901234568e+17"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
      {std::nan(""), "null"},
  };
  for (const auto& [value, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(format_double(value), text);
  }
}

TEST(DebugText, ShowsFieldsInOrderAndOnlyCountsParameters) {
  EXPECT_EQ(debug_text(Request{TransactionRequest{"op", "db", {{"SELECT \"x\"", {}}}, "why"}}),
            R"(Transaction { operator_id: "op", database: "db", operations: [Operation { )"
            R"(sql: "SELECT \"x\"", params: <0 values> }], intent: "why" })");
  std::string text = debug_text(Request{QueryRequest{"op", "db", "s\n\x01", {"secret-value"}}});
  EXPECT_EQ(text,
            R"(Query { operator_id: "op", database: "db", sql: "s\n\u{1}", params: <1 value> })");
  EXPECT_EQ(text.find("secret"), std::string::npos);
  EXPECT_EQ(debug_text(Request{HealthCheckRequest{}}), "HealthCheck { database: None }");
  EXPECT_EQ(debug_text(Request{HealthCheckRequest{"d"}}), R"(HealthCheck { database: Some("d") })");
}

}  // namespace
}  // namespace amberlode
