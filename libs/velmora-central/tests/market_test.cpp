/*
 * Checks reading and writing of the market's answer, which nests as response, catalogue, two lists
 * of entries, and in each entry the manifest's keys beside the entry's own. entry() and answer()
 * build the documents from the inside out, so a case changes one fragment and leaves the rest
 * valid. Reading an entry takes two steps: its own keys are handled first, and the manifest part
 * is held back until the entry has ended. That order decides which of several faults is reported
 * and which values count towards the nesting limit.
 */
#include <velmora/market.h>

#include <gtest/gtest.h>

#include <string>

namespace velmora {
namespace {

// The nine required manifest keys, without braces or a comma at the end, so that entry() can go on
// from them.
const std::string kManifestKeys =
    R"("id": "notes", "name": "Notes", "description": "d", "icon": "i", "version": "1.2.0",)"
    R"( "service_type": "surface_web", "source": "tiers", "developer": "dev",)"
    R"( "min_central_version": "0.1.0")";
// The three keys an entry must have beside its manifest; signature is optional and so not here.
const std::string kOwnKeys =
    R"("published_at": "2026-01-01", "download_count": 7, "downloadable": true)";

// Joins the manifest's keys, the entry's own and then extra. Passing own replaces all three
// defaults, so a case leaves a key out by listing the others. A key given again in extra, such as
// download_count, becomes the second occurrence and so a repeat.
std::string entry(const std::string& extra = "", const std::string& own = kOwnKeys) {
  std::string out = "{" + kManifestKeys;
  if (!own.empty()) out += ", " + own;
  if (!extra.empty()) out += ", " + extra;
  return out + "}";
}

// Takes the contents of the two lists, not the lists themselves: entries separated by commas, or
// an empty text for []. The rest is a successful answer with null as its error.
std::string answer(const std::string& official, const std::string& community = "") {
  return R"({"success": true, "data": {"official": [)" + official + R"(], "community": [)" +
         community + R"(], "generated_at": "now"}, "error": null})";
}

TEST(MarketReading, FullAnswer) {
  auto read = MarketResponse::deserialize(
      answer(entry(R"("checksum": "abc", "package_size": 18446744073709551615, "x": [1])") + ", " +
                 entry("", R"("downloadable": false, "download_count": 0, "published_at": "",)"
                           R"( "signature": null)"),
             entry("", R"("published_at": "", "download_count": 1, "downloadable": true,)"
                       R"( "signature": "c2ln")")));
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_TRUE(read->success);
  EXPECT_FALSE(read->error);
  ASSERT_TRUE(read->data);
  const MarketCatalog& catalog = *read->data;
  EXPECT_EQ(catalog.generated_at, "now");
  ASSERT_EQ(catalog.official.size(), 2u);
  ASSERT_EQ(catalog.community.size(), 1u);
  const MarketEntry& first = catalog.official[0];
  EXPECT_EQ(first.manifest.id, "notes");
  EXPECT_EQ(first.manifest.version, "1.2.0");
  EXPECT_EQ(first.manifest.service_type, ServiceType::SurfaceWeb);
  EXPECT_EQ(first.manifest.checksum, std::optional<std::string>("abc"));
  // Also shows that holding back the manifest part keeps large numbers exact; through a double
  // this one would become 2^64.
  EXPECT_EQ(first.manifest.package_size, std::optional<std::uint64_t>(18446744073709551615ull));
  EXPECT_EQ(first.published_at, "2026-01-01");
  EXPECT_EQ(first.download_count, 7u);
  EXPECT_TRUE(first.downloadable);
  EXPECT_FALSE(catalog.official[1].downloadable);
  EXPECT_EQ(catalog.official[1].download_count, 0u);
  // An entry's signature: absent and null both give none; a text is kept as sent.
  EXPECT_FALSE(first.signature);
  EXPECT_FALSE(catalog.official[1].signature);
  EXPECT_EQ(catalog.community[0].signature, std::optional<std::string>("c2ln"));
  // The same service in both lists gives two entries.
  EXPECT_EQ(catalog.community[0].manifest.id, "notes");
}

TEST(MarketReading, Rules) {
  struct Case {
    const char* name;
    std::string json;
    std::string error;  // part of the message; empty when the answer reads
  };
  // Within one entry a syntax fault beats a manifest fault, even one that stands earlier: with
  // daemon followed by [1 2], the text fails before the manifest part is looked at. A syntax fault
  // in the next entry comes too late, since the first entry's manifest has been read by then.
  // Repeats are faults only for known keys, so x may stand twice. One bad entry fails the whole
  // answer, as the second official entry without downloadable shows.
  const Case cases[] = {
      {"only success false", R"({"success": false})", ""},
      {"only data null", R"({"data": null})", "missing field `success`"},
      {"success as number", R"({"success": 1})", "invalid type: integer `1`, expected a boolean"},
      {"success as text", R"({"success": "true"})", "expected a boolean"},
      {"success twice", R"({"success": true, "success": true})", "duplicate field `success`"},
      {"error as number", R"({"success": false, "error": 3})", "expected a string"},
      {"data as text", R"({"success": true, "data": "x"})",
       "invalid type: string \"x\", expected struct MarketCatalog"},
      {"data twice", R"({"success": true, "data": null, "data": null})", "duplicate field `data`"},
      {"unknown key of the answer", R"({"success": true, "meta": {"a": [1, 2]}})", ""},
      {"array answer", R"([true, null, null])", "expected struct MarketResponse"},
      {"trailing characters", R"({"success": true} x)", "trailing characters"},
      {"catalog without generated_at",
       R"({"success": true, "data": {"official": [], "community": []}})",
       "missing field `generated_at`"},
      {"catalog without official", R"({"success": true, "data": {"generated_at": ""}})",
       "missing field `official`"},
      {"official null",
       R"({"success": true, "data": {"official": null, "community": [], "generated_at": ""}})",
       "invalid type: null, expected a sequence"},
      {"empty lists", answer(""), ""},
      {"entry without downloadable",
       answer(entry() + ", " + entry("", R"("published_at": "", "download_count": 1)"), entry()),
       "missing field `downloadable`"},
      {"published_at null", answer(entry("", R"("published_at": null)")),
       "invalid type: null, expected a string"},
      {"download_count max",
       answer(entry("", R"("published_at": "", "download_count": 18446744073709551615,)"
                        R"( "downloadable": true)")),
       ""},
      {"download_count too large",
       answer(entry("", R"("published_at": "", "download_count": 18446744073709551616)")), "u64"},
      {"download_count negative", answer(entry("", R"("download_count": -1)")), "u64"},
      {"download_count with fraction", answer(entry("", R"("download_count": 3.0)")), "u64"},
      {"download_count twice", answer(entry(R"("download_count": 7)")),
       "duplicate field `download_count`"},
      {"manifest key twice", answer(entry(R"("id": "notes")")), "duplicate field `id`"},
      {"unknown key twice", answer(entry(R"("x": 1, "x": {"y": null})")), ""},
      {"key repeated inside platforms",
       answer(entry(R"("platforms": {"windows_x64": "a.exe", "windows_x64": "a.exe"})")),
       "duplicate field `windows_x64`"},
      {"platforms null", answer(entry(R"("platforms": null)")),
       "invalid type: null, expected struct PlatformBinaries"},
      {"package_size negative in an entry", answer(entry(R"("package_size": -1)")), "u64"},
      {"package_size with fraction in an entry", answer(entry(R"("package_size": 1.0)")), "u64"},
      {"unknown enumeration text", answer(entry(R"("execution_mode": "daemon")")),
       "unknown variant `daemon`"},
      {"manifest key missing",
       answer(R"({"id": "a", "published_at": "", "download_count": 1, "downloadable": true})"),
       "missing field `name`"},
      // The entry's own keys are checked before its manifest part is read.
      {"own key missing and manifest faulty",
       answer(entry(R"("service_type": "web", "id": "x")",
                    R"("published_at": "", "download_count": 1)")),
       "missing field `downloadable`"},
      {"bad own value and manifest faulty",
       answer(entry(R"("service_type": "web")", R"("published_at": 5)")),
       "invalid type: integer `5`, expected a string"},
      {"entry as array", answer(R"(["notes"])"),
       "invalid type: sequence, expected struct MarketEntry"},
      // Faults are reported in document order, a syntax fault like any other.
      {"manifest fault of one entry before a syntax fault in the next",
       answer(entry(R"("execution_mode": "daemon")") + R"(, {"id": "b", "name": })"),
       "unknown variant `daemon`"},
      {"syntax fault inside the entry whose manifest part is faulty",
       answer(entry(R"("execution_mode": "daemon", "x": [1 2])")), "syntax error"},
      {"repeated key of the answer before a syntax fault", R"({"success": true, "success": tru)",
       "duplicate field `success`"},
      {"missing catalog key before trailing characters",
       R"({"success": true, "data": {"official": [], "community": []}} x)",
       "missing field `generated_at`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = MarketResponse::deserialize(c.json);
    if (c.error.empty()) {
      EXPECT_TRUE(read) << read.error().display();
    } else {
      ASSERT_FALSE(read);
      EXPECT_NE(read.error().display().find(c.error), std::string::npos) << read.error().display();
    }
  }
}

// The levels add up as answer 1, data 2, official 3, entry 4. Arrays nested 123 deep then end at 4
// + 123 = 127 and read, while 124 of them give 128 and fail.
TEST(MarketReading, EveryValueInsideAnEntryCountsTowardsTheNestingLimit) {
  // The entry stands at depth 4; 124 more levels pass the limit of 127, 123 reach it.
  std::string deep = std::string(124, '[') + std::string(124, ']');
  EXPECT_FALSE(MarketResponse::deserialize(answer(entry(R"("x": )" + deep))));
  std::string shallow = std::string(123, '[') + std::string(123, ']');
  auto read = MarketResponse::deserialize(answer(entry(R"("x": )" + shallow)));
  EXPECT_TRUE(read) << read.error().display();
  // Under `platforms` (depth 5) of an entry, an unknown key's value counts as well.
  deep = std::string(123, '[') + std::string(123, ']');
  // Platforms takes one level more, so the bound moves down by one: 5 + 122 = 127 reads, 5 + 123 =
  // 128 does not.
  EXPECT_FALSE(MarketResponse::deserialize(answer(entry(R"("platforms": {"y": )" + deep + "}"))));
  shallow = std::string(122, '[') + std::string(122, ']');
  read = MarketResponse::deserialize(answer(entry(R"("platforms": {"y": )" + shallow + "}")));
  EXPECT_TRUE(read) << read.error().display();
}

TEST(MarketReading, SkippedValuesDoNotCountTowardsTheNestingLimit) {
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  // Under an unknown key of the answer or of the catalogue the value is skipped whole.
  std::string doc = answer(entry());
  // Position 1 is just after the opening brace; the comma at the end of the inserted text leads on
  // to success.
  doc.insert(1, R"("x": )" + deep + ", ");
  auto read = MarketResponse::deserialize(doc);
  EXPECT_TRUE(read) << read.error().display();
  // Built afresh, so that only the catalogue holds the deep value this time.
  doc = answer(entry());
  // The first key of the catalogue is official, so the new member lands inside data and not in the
  // answer around it.
  doc.insert(doc.find("\"official\""), R"("x": )" + deep + ", ");
  read = MarketResponse::deserialize(doc);
  EXPECT_TRUE(read) << read.error().display();
  // The same value under an unknown key of an entry is kept for the manifest reader, so counts.
  read = MarketResponse::deserialize(answer(entry(R"("x": )" + deep)));
  ASSERT_FALSE(read);
  // The exact message tells this failure from a syntax fault, which a plain check for failure
  // would not.
  EXPECT_EQ(read.error().message, "recursion limit exceeded");
}

// The second document also has its keys in another order, which must not matter: data and error
// may come before success.
TEST(MarketReading, NullAndAbsentDataAreTheSame) {
  auto absent = MarketResponse::deserialize(R"({"success": true, "error": "e"})");
  auto null = MarketResponse::deserialize(R"({"error": "e", "data": null, "success": true})");
  ASSERT_TRUE(absent);
  ASSERT_TRUE(null);
  EXPECT_EQ(*absent, *null);
  EXPECT_FALSE(absent->data);
  EXPECT_EQ(absent->error, std::optional<std::string>("e"));
}

TEST(MarketWriting, WrittenAnswerReadsBackEqual) {
  MarketEntry full;
  full.manifest.id = "plenvo";
  full.manifest.name = "Plenvo \"cal\"";
  full.manifest.version = "0.2.0";
  full.manifest.service_type = ServiceType::InterUlv;
  full.manifest.source = ServiceSource::Tiers;
  full.manifest.developer = "Velmora";
  full.manifest.permissions = {ServicePermission::Storage, ServicePermission::Calendar};
  full.manifest.tags = {"a", "b"};
  full.manifest.checksum = std::string(64, 'a');
  full.manifest.package_size = 18446744073709551615ull;
  full.manifest.binary_name = "sample-service";
  full.manifest.platforms.linux_x64 = "sample-service";
  full.published_at = "2026-01-01T00:00:00+00:00";
  full.download_count = 3;
  full.downloadable = true;
  full.signature = std::string(86, 'A') + "==";
  MarketEntry bare;  // every optional value absent, every text empty
  // Filled by position: success, data, error, and inside the catalogue official, community,
  // generated_at. Reordering those members would change or break this line.
  MarketResponse answer{true, MarketCatalog{{full, bare}, {bare}, "now"}, std::nullopt};
  MarketResponse refusal{false, std::nullopt, "maintenance"};
  // The default response has neither data nor error, so the loop covers an answer with a
  // catalogue, one with only an error, and one with nothing but success.
  for (const MarketResponse& original : {answer, refusal, MarketResponse{}}) {
    // A new Writer each time, so that one answer's text does not follow another's.
    platform::json::Writer writer;
    original.serialize(writer);
    auto read = MarketResponse::deserialize(writer.text());
    ASSERT_TRUE(read) << read.error().display() << "\n" << writer.text();
    EXPECT_EQ(*read, original) << writer.text();
  }
}

// Proves the flat layout: the manifest has no object of its own, its keys come first with
// platforms last, and the entry's own follow. An absent signature is left out altogether, while
// the manifest's absent values are written as null; that is why the text has to end at
// downloadable.
TEST(MarketWriting, EntryKeysStandAtTheTopLevelInOrder) {
  MarketEntry entry;
  entry.manifest.id = "x";
  platform::json::Writer writer;
  entry.serialize(writer);
  const std::string& text = writer.text();
  EXPECT_TRUE(text.starts_with(R"({"id":"x","name":"",)")) << text;
  EXPECT_TRUE(text.ends_with(R"("platforms":{"windows_x64":null,"linux_x64":null,)"
                             R"("macos_arm64":null},"published_at":"","download_count":0,)"
                             R"("downloadable":false})"))
      << text;
}

}  // namespace
}  // namespace velmora
