/*
 * Pins down what the JSON reader accepts, the exact wording of its errors and the text the writer
 * produces. Reader tests either go through a small sample record, which covers the whole path from
 * text to fields, or tokenize the text and walk a cursor over the events by hand. The events are
 * kept in a local that outlives the cursor. Writer tests make a sequence of calls and compare the
 * complete output, so a change of spacing or escaping shows up.
 */
#include <platform/json_reader.h>
#include <platform/json_writer.h>

#include <gtest/gtest.h>

#include <string>

namespace platform::json {
namespace {

// A two-field record, read the way every record reader of the system reads.
struct Point {
  std::string name;
  std::uint64_t size = 0;
  std::optional<std::string> note;
};

// Reads the members in whatever order they come, then checks that the required ones were seen. The
// first fault ends the reading, which is why an early bad field wins over a later syntax error.
Result<Point, Error> read_point_record(Cursor& c) {
  if (auto r = c.begin_object("struct Point"); !r) return err(r.error());
  // The position of a name here is the index the callback receives, so this list, the switch and
  // the require() call must change together.
  FieldSet fields{"name", "size", "note"};
  Point p;
  auto read = read_members(c, fields, [&](std::size_t index) {
    switch (index) {
      case 0:
        return store(c.read_string(), p.name);
      case 1:
        return store(c.read_u64(), p.size);
      // Index 2, the note. Unknown keys are skipped without reaching the callback; otherwise the
      // object under "x" in ReadsValidDocuments would fail here as a string.
      default:
        return store(c.read_optional_string(), p.note);
    }
  });
  if (!read) return err(std::move(read).error());
  // Only name and size are required, and the lowest index is reported first: an empty object
  // complains about `name`. This runs before the check for trailing text, so `{"size": 1} x`
  // reports the missing field.
  if (auto r = fields.require({0, 1}); !r) return err(r.error());
  return p;
}

Result<Point, Error> read_point(std::string_view doc) {
  return read_document(doc, DepthRule::WholeDocument, read_point_record);
}

TEST(JsonReader, RefusesEachBadInputWithItsMessage) {
  struct Case {
    std::string doc;
    std::string message;
  };
  // 128 arrays, one level too many even alone. As the whole document it still gives the type
  // error, because the record reader refuses the first bracket before the depth is reached.
  const std::string deep = std::string(128, '[') + std::string(128, ']');
  const Case cases[] = {
      {R"({"name": "a", "size": })", "syntax error"},
      {"", "EOF while parsing a value"},
      {"\xEF\xBB\xBF{\"name\":\"a\",\"size\":1}", "byte-order mark is not allowed"},
      {R"({"name": "a", "name": "a", "size": 1})", "duplicate field `name`"},
      {R"({"size": 1})", "missing field `name`"},
      {R"({})", "missing field `name`"},
      {R"({"name": null, "size": 1})", "invalid type: null, expected a string"},
      {R"({"name": "a", "size": "1"})", "invalid type: string \"1\", expected u64"},
      {R"({"name": "a", "size": -1})", "invalid value: integer `-1`, expected u64"},
      {R"({"name": "a", "size": 1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"name": "a", "size": 1e3})", "invalid type: floating point `1000.0`, expected u64"},
      {R"({"name": "a", "size": 18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
      {R"([1])", "invalid type: sequence, expected struct Point"},
      {R"({"name": "a", "size": 1} x)", "trailing characters"},
      {"{\"name\": \"\xC3\x28\", \"size\": 1}", ""},  // invalid UTF-8: Boost's own wording
      {R"({"x": )" + deep + "}", "recursion limit exceeded"},
      // The first fault in document order is the one reported, syntax or record.
      {R"({"name": "a", "name": x})", "duplicate field `name`"},
      {R"({"name": 5, x)", "invalid type: integer `5`, expected a string"},
      {R"({"size": 1} x)", "missing field `name`"},
      {deep, "invalid type: sequence, expected struct Point"},
      {R"({"name": x, "size": "1"})", "syntax error"},
      {R"({"x": [1, {"y": ]}, "name": 1})", "syntax error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc.substr(0, 60));
    auto r = read_point(c.doc);
    ASSERT_FALSE(r.ok());
    // An empty expected message means that the input must fail, with any wording.
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().message, c.message);
    }
  }
}

TEST(JsonReader, ReadsValidDocuments) {
  // Covers whitespace around the document, a skipped nested value, the largest u64, an explicit
  // null for the optional field, and escapes that decode to UTF-8 and a newline.
  auto r = read_point(
      " {\"x\": {\"deep\": [1, {\"y\": null}]}, \"size\": 18446744073709551615,"
      " \"note\": null, \"name\": \"caf\\u00e9\\n\"}\r\n\t");
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(r->name, "caf\xC3\xA9\n");
  EXPECT_EQ(r->size, 18446744073709551615ull);
  EXPECT_FALSE(r->note.has_value());
  // An unknown key repeated is skipped, not refused.
  EXPECT_TRUE(read_point(R"({"x": 1, "x": 2, "name": "", "size": 0})").ok());
  // Nesting of exactly the limit is accepted.
  std::string limit = std::string(126, '[') + std::string(126, ']');
  // The 126 arrays sit inside the record's own object, which makes 127 levels.
  EXPECT_TRUE(read_point("{\"x\": " + limit + ", \"name\": \"a\", \"size\": 0}").ok());
}

TEST(JsonReader, SyntaxErrorsCarryTheirPosition) {
  auto r = tokenize("{\n  \"a\": tru\n}");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().line, 2u);
  EXPECT_NE(r.error().display().find("at line 2 column"), std::string::npos);
}

TEST(JsonReader, UnknownEnumTextListsTheAcceptedOnes) {
  auto events = tokenize(R"("Officiel")");
  ASSERT_TRUE(events.ok());
  Cursor c(*events);
  // Differs from the input only in the case of the first letter, so the match is shown to be
  // case-sensitive.
  static constexpr std::string_view kTexts[] = {"officiel", "tiers"};
  auto r = c.read_enum(kTexts);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "unknown variant `Officiel`, expected one of `officiel`, `tiers`");
}

TEST(JsonReader, TakenValuesReplayIntoAnotherCursor) {
  auto events = tokenize(R"({"a": {"b": [1, 2.5, "x"]}, "c": 3})");
  ASSERT_TRUE(events.ok());
  Cursor c(*events);
  ASSERT_TRUE(c.begin_object("map").ok());
  ASSERT_EQ(**c.next_key(), "a");
  auto taken = c.take_value();
  ASSERT_TRUE(taken.ok());
  // The eight events are the object's start, the key "b", the array's start, its three elements,
  // the array's end and the object's end.
  EXPECT_EQ(taken->size(), 8u);
  Events copy(taken->begin(), taken->end());
  Cursor replay(copy);
  ASSERT_TRUE(replay.begin_object("map").ok());
  EXPECT_EQ(**replay.next_key(), "b");
  // Taking the value moved the first cursor past all of it, and the replay does not disturb that
  // position.
  ASSERT_EQ(**c.next_key(), "c");
  EXPECT_EQ(*c.read_u64(), 3u);
}

TEST(JsonReader, DepthRuleDecidesWhetherSkippedValuesCount) {
  const std::string deep = std::string(150, '[') + std::string(150, ']');
  const std::string doc = "{\"skipped\": " + deep + ", \"kept\": " + deep + "}";
  // Without an explicit rule the whole document counts, so tokenizing already fails on the value
  // that would be skipped.
  EXPECT_EQ(tokenize(doc).error().message, "recursion limit exceeded");
  auto events = tokenize(doc, DepthRule::ReadValuesOnly);
  ASSERT_TRUE(events.ok());
  Cursor c(*events);
  ASSERT_TRUE(c.begin_object("map").ok());
  ASSERT_EQ(**c.next_key(), "skipped");
  EXPECT_TRUE(c.skip_value().ok());
  ASSERT_EQ(**c.next_key(), "kept");
  auto taken = c.take_value();
  // The same 150 levels that skip_value() passed over are refused once the value is taken.
  ASSERT_FALSE(taken.ok());
  EXPECT_EQ(taken.error().message, "recursion limit exceeded");
  // Reading container by container counts the same way.
  const std::string nested = std::string(128, '[') + std::string(128, ']');
  auto many = tokenize(nested, DepthRule::ReadValuesOnly);
  ASSERT_TRUE(many.ok());
  Cursor r(*many);
  Result<void, Error> last;
  // Stops at the first refusal. The result starts out ok, which lets the loop begin, and the limit
  // must strike by the 128th array at the latest.
  for (int i = 0; i < 128 && last.ok(); ++i) last = r.begin_array("a sequence");
  ASSERT_FALSE(last.ok());
  EXPECT_EQ(last.error().message, "recursion limit exceeded");
}

TEST(JsonReader, DoublesAreReadExactly) {
  // Includes the smallest normal and the largest finite double, and 2^53 + 1, which lies halfway
  // between two doubles and has to round to the even one, 9007199254740992.
  for (const char* text : {"0.1", "2.2250738585072014e-308", "1.7976931348623157e308", "-0.0",
                           "9007199254740993.0", "0.30000000000000004"}) {
    SCOPED_TRACE(text);
    auto events = tokenize(text);
    ASSERT_TRUE(events.ok());
    Cursor c(*events);
    EXPECT_EQ(*c.read_f64(), std::strtod(text, nullptr));
  }
}

TEST(JsonWriter, PrettyLayout) {
  Writer w(Writer::Style::Pretty);
  w.begin_object();
  w.key("id");
  w.string("a\"b\\c\x01\t/é");
  w.key("empty");
  // Empty lists and objects stay on one line even in the pretty style.
  w.string_list({});
  w.key("list");
  w.string_list({"x", "y"});
  w.key("obj");
  w.begin_object();
  w.end_object();
  w.key("n");
  w.optional_string(std::nullopt);
  w.key("size");
  w.u64(18446744073709551615ull);
  w.end_object();
  EXPECT_EQ(w.text(),
            "{\n"
            "  \"id\": \"a\\\"b\\\\c\\u0001\\t/é\",\n"
            "  \"empty\": [],\n"
            "  \"list\": [\n"
            "    \"x\",\n"
            "    \"y\"\n"
            "  ],\n"
            "  \"obj\": {},\n"
            "  \"n\": null,\n"
            "  \"size\": 18446744073709551615\n"
            "}");
}

TEST(JsonWriter, CompactLayout) {
  Writer w;
  w.begin_array();
  w.i64(-3);
  w.boolean(true);
  w.begin_object();
  w.key("k");
  // The text goes out as given, so the ".0" survives.
  w.raw_number("2.0");
  w.end_object();
  w.end_array();
  EXPECT_EQ(w.text(), R"([-3,true,{"k":2.0}])");
}

}  // namespace
}  // namespace platform::json
