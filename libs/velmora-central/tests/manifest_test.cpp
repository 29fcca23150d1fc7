/*
 * Checks how a ServiceManifest is read from JSON, written to it and validated. The reading tests
 * join fragments to a shared set of required keys with doc() and look at the values or at part of
 * the error message; the writing tests compare whole texts, or read the text back and compare
 * manifests. Reading and validating are separate steps: deserialize() decides on syntax, types,
 * repeated and missing keys, while validate() looks at the contents of id, name, version and
 * developer.
 */
#include <velmora/manifest.h>

#include <gtest/gtest.h>

#include <string>

namespace velmora {
namespace {

// The nine keys that must be present, without braces so that doc() can add more. Some cases edit
// the resulting text by position or by search: id has to stay first, with the value notes, and
// source has to stay officiel, or those edits hit other characters.
const std::string kRequired =
    R"("id": "notes", "name": "Notes", "description": "d", "icon": "i", "version": "1.0.0",)"
    R"( "service_type": "interne_ulv", "source": "officiel", "developer": "dev",)"
    R"( "min_central_version": "0.1.0")";

// Puts extra after the required keys. The comma is left out for an empty extra, since a trailing
// comma would be a syntax fault. Extra goes in unchecked, so a case can use it to repeat a key or
// to break the syntax.
std::string doc(const std::string& extra) {
  return "{" + kRequired + (extra.empty() ? "" : ", " + extra) + "}";
}

// Leaves tags, checksum and two of the platforms unset, so the written text shows set and unset
// values side by side. Each call builds a new object, which makes it usable as the expected value
// too.
ServiceManifest full_manifest() {
  ServiceManifest m;
  m.id = "notes";
  m.name = "Notes \"rapides\"";
  m.description = "a/b\\c\n\t\x01 été";
  m.icon = "📝";
  m.version = "1.2.0";
  m.service_type = ServiceType::InterUlv;
  m.source = ServiceSource::Tiers;
  m.developer = "Atelier Lune";
  m.min_central_version = "0.3.0";
  m.dependencies = {"amberlode"};
  m.permissions = {ServicePermission::Storage, ServicePermission::Notifications};
  m.homepage = "https://example.org/notes";
  // The largest 64-bit unsigned value, 2^64 - 1. A path through double would turn it into 2^64, so
  // the exact digits show that the number stays an integer.
  m.package_size = 18446744073709551615ull;
  m.execution_mode = ExecutionMode::Background;
  m.binary_name = "notes.exe";
  m.platforms.windows_x64 = "notes.exe";
  return m;
}

TEST(ManifestWriting, FullManifestPrettyText) {
  // Compared character by character: the key order, two spaces per level, [] for an empty list,
  // null for an absent value and no newline at the end are all part of the expectation.
  const std::string expected = R"({
  "id": "notes",
  "name": "Notes \"rapides\"",
  "description": "a/b\\c\n\t\u0001 été",
  "icon": "📝",
  "version": "1.2.0",
  "service_type": "inter_ulv",
  "source": "tiers",
  "developer": "Atelier Lune",
  "min_central_version": "0.3.0",
  "dependencies": [
    "amberlode"
  ],
  "permissions": [
    "storage",
    "notifications"
  ],
  "tags": [],
  "homepage": "https://example.org/notes",
  "checksum": null,
  "package_size": 18446744073709551615,
  "execution_mode": "background",
  "binary_name": "notes.exe",
  "platforms": {
    "windows_x64": "notes.exe",
    "linux_x64": null,
    "macos_arm64": null
  }
})";
  EXPECT_EQ(to_pretty_json(full_manifest()), expected);
}

// Writing the smallest accepted document again turns the reader's defaults into visible keys.
TEST(ManifestWriting, RequiredKeysOnlyWriteEveryKeyWithDefaults) {
  auto read = ServiceManifest::deserialize(doc(""));
  ASSERT_TRUE(read) << read.error().display();
  const std::string expected = R"({
  "id": "notes",
  "name": "Notes",
  "description": "d",
  "icon": "i",
  "version": "1.0.0",
  "service_type": "interne_ulv",
  "source": "officiel",
  "developer": "dev",
  "min_central_version": "0.1.0",
  "dependencies": [],
  "permissions": [],
  "tags": [],
  "homepage": null,
  "checksum": null,
  "package_size": null,
  "execution_mode": "standalone",
  "binary_name": null,
  "platforms": {
    "windows_x64": null,
    "linux_x64": null,
    "macos_arm64": null
  }
})";
  EXPECT_EQ(to_pretty_json(*read), expected);
}

TEST(ManifestWriting, CompactTextReadsBackEqual) {
  platform::json::Writer writer;
  full_manifest().serialize(writer);
  auto back = ServiceManifest::deserialize(writer.text());
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back, full_manifest());
  auto pretty = ServiceManifest::deserialize(to_pretty_json(full_manifest()));
  ASSERT_TRUE(pretty) << pretty.error().display();
  EXPECT_EQ(*pretty, full_manifest());
}

TEST(ManifestReading, DefaultsOfAbsentKeys) {
  auto m = ServiceManifest::deserialize(doc(""));
  ASSERT_TRUE(m) << m.error().display();
  EXPECT_TRUE(m->dependencies.empty());
  EXPECT_TRUE(m->permissions.empty());
  EXPECT_TRUE(m->tags.empty());
  // Each operand tests presence, not value: a package_size of 0 would count as present and fail
  // here.
  EXPECT_FALSE(m->homepage || m->checksum || m->package_size || m->binary_name);
  EXPECT_EQ(m->execution_mode, ExecutionMode::Standalone);
  EXPECT_EQ(m->platforms, PlatformBinaries{});
}

TEST(ManifestReading, ValuesAsRead) {
  // Unknown keys are passed over whatever their value holds, at the top level and within
  // platforms. ID is one of them because keys are matched with case, so its number is neither a
  // type fault nor a repeat of id.
  auto m = ServiceManifest::deserialize(
      doc(R"("homepage": null, "checksum": "", "package_size": 0, "tags": ["a", "a"],)"
          R"( "platforms": {"windows_x64": "w.exe", "other": [1, {"x": null}]},)"
          R"( "extra": {"deep": [[], {}]}, "ID": 3)"));
  ASSERT_TRUE(m) << m.error().display();
  EXPECT_FALSE(m->homepage);
  EXPECT_EQ(m->checksum, std::optional<std::string>(""));  // empty is not absent
  EXPECT_EQ(m->package_size, std::optional<std::uint64_t>(0));
  EXPECT_EQ(m->tags, (std::vector<std::string>{"a", "a"}));
  EXPECT_EQ(m->platforms.windows_x64, std::optional<std::string>("w.exe"));
  EXPECT_FALSE(m->platforms.linux_x64 || m->platforms.macos_arm64);
  EXPECT_EQ(m->id, "notes");
}

struct ReadCase {
  const char* name;
  std::string json;
  // A part of the expected message ("*": the reader's own wording); empty when the document reads.
  std::string error;
};

TEST(ManifestReading, Rules) {
  // Deeper than the nesting limit: fine where it is skipped.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  // Three cases edit the text in place. Offset 1 is just past the brace, and "id": "notes" is 13
  // characters long, so replace(1, 13, ...) swaps the whole member, while replace(1, 4, ...) swaps
  // only the quoted key. Missing keys can be known only at the closing brace, so a bad value met
  // earlier is reported instead, but a missing key still comes before stray characters after the
  // brace.
  const ReadCase cases[] = {
      {"required keys only", doc(""), ""},
      {"white space around the value", " \t\r\n" + doc("") + "\n ", ""},
      {"other character after the value", doc("") + " x", "trailing characters"},
      {"byte-order mark", "\xEF\xBB\xBF" + doc(""), "byte-order mark"},
      {"malformed", "{\"id\": ", "*"},
      {"array document", "[]", "invalid type: sequence, expected struct ServiceManifest"},
      {"string document", "\"x\"", "expected struct ServiceManifest"},
      {"null dependencies", doc(R"("dependencies": null)"),
       "invalid type: null, expected a sequence"},
      {"number in tags", doc(R"("tags": ["a", 1])"),
       "invalid type: integer `1`, expected a string"},
      {"null execution_mode", doc(R"("execution_mode": null)"), "invalid type: null"},
      {"null platforms", doc(R"("platforms": null)"),
       "invalid type: null, expected struct PlatformBinaries"},
      {"array platforms", doc(R"("platforms": ["a"])"), "expected struct PlatformBinaries"},
      {"empty platforms", doc(R"("platforms": {})"), ""},
      {"deep value under an unknown key", doc(R"("x": )" + deep), ""},
      {"deep value under an unknown key of platforms", doc(R"("platforms": {"x": )" + deep + "}"),
       ""},
      {"platforms key repeated", doc(R"("platforms": {"linux_x64": "a", "linux_x64": "a"})"),
       "duplicate field `linux_x64`"},
      {"number in platforms", doc(R"("platforms": {"macos_arm64": 1})"), "expected a string"},
      {"tags twice with equal values", doc(R"("tags": [], "tags": [])"), "duplicate field `tags`"},
      {"optional key twice", doc(R"("homepage": null, "homepage": null)"),
       "duplicate field `homepage`"},
      {"required key twice", doc(R"("id": "notes")"), "duplicate field `id`"},
      {"null text", doc(R"("homepage": "h")").replace(1, 13, R"("id": null  )"),
       "invalid type: null, expected a string"},
      {"source in another case", doc("").replace(doc("").find("officiel"), 8, "Officiel"),
       "unknown variant `Officiel`"},
      {"unknown permission", doc(R"("permissions": ["storage", "camera"])"),
       "unknown variant `camera`"},
      {"package_size max", doc(R"("package_size": 18446744073709551615)"), ""},
      {"package_size null", doc(R"("package_size": null)"), ""},
      {"package_size negative", doc(R"("package_size": -1)"), "u64"},
      {"package_size fraction", doc(R"("package_size": 1.5)"), "u64"},
      {"package_size exponent", doc(R"("package_size": 1e3)"), "u64"},
      {"package_size too large", doc(R"("package_size": 18446744073709551616)"), "u64"},
      {"package_size as text", doc(R"("package_size": "1")"), "u64"},
      {"icon and developer missing",
       R"({"id": "a", "name": "n", "description": "d", "version": "1", "service_type": "inter_ulv",)"
       R"( "source": "tiers", "min_central_version": "0"})",
       "missing field `icon`"},
      {"bad value before the missing keys",
       R"({"id": "a", "name": "n", "description": "d", "version": "1", "service_type": "web",)"
       R"( "source": "tiers", "min_central_version": "0"})",
       "unknown variant `web`"},
      {"keys are case-sensitive", doc("").replace(1, 4, "\"ID\""), "missing field `id`"},
      // Faults are reported in document order, a syntax fault like any other.
      {"repeated key before a syntax fault", doc(R"("tags": [], "tags": ] )"),
       "duplicate field `tags`"},
      {"bad value before a syntax fault", doc(R"("package_size": -1, ,)"),
       "invalid value: integer `-1`, expected u64"},
      {"missing key before trailing characters", R"({"id": "a"} x)", "missing field `name`"},
      {"syntax fault before a bad value", R"({"id": "a", "x": [1 2], "icon": 5})", "syntax error"},
      {"invalid UTF-8 in a text",
       doc(R"("homepage": "a)"
           "\xC3\x28"
           R"(")"),
       "*"},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = ServiceManifest::deserialize(c.json);
    if (c.error.empty()) {
      // The streamed part runs only when the expectation fails, so error() is asked only of a
      // result that holds one.
      EXPECT_TRUE(read) << read.error().display();
    } else {
      // ASSERT_FALSE leaves the whole test, so a document that wrongly reads hides the cases after
      // it; a wrong message only marks its own case.
      ASSERT_FALSE(read);
      if (c.error != "*") {
        EXPECT_NE(read.error().display().find(c.error), std::string::npos)
            << read.error().display();
      }
    }
  }
}

// validate() stops at the first fault, going through id, name, version and developer. The cases
// prove the order by leaving later members empty as well: with name, version and developer all
// empty, name is the one reported.
TEST(ManifestValidation, ChecksInOrder) {
  struct Case {
    const char* name;
    std::string id, name_field, version, developer;
    // No kind means the manifest must pass, and display is then not looked at. Otherwise the whole
    // message is compared, not a part of it as in ReadCase.
    std::optional<ManifestError::Kind> kind;
    std::string display;
  };
  using K = ManifestError::Kind;
  const std::string hint = "' (alphanumérique, _ ou - uniquement, max 64 car.)";
  // The length limit is tested on both sides: 64 characters pass and 65 fail. A name only has to
  // be non-empty, as a single space passes, and an empty id is a missing field rather than an
  // invalid one.
  const Case cases[] = {
      {"64 allowed characters", std::string(64, 'a'), "n", "1", "d", std::nullopt, ""},
      {"65 characters", std::string(65, 'a'), "n", "1", "d", K::InvalidId,
       "identifiant invalide : '" + std::string(65, 'a') + hint},
      {"hyphen only", "-", "n", "1", "d", std::nullopt, ""},
      {"underscore only", "_", "n", "1", "d", std::nullopt, ""},
      {"digit only", "0", "n", "1", "d", std::nullopt, ""},
      {"mixed", "Az09_-", "n", "1", "d", std::nullopt, ""},
      {"space", "a b", "n", "1", "d", K::InvalidId, "identifiant invalide : 'a b" + hint},
      {"dot", "a.b", "n", "1", "d", K::InvalidId, "identifiant invalide : 'a.b" + hint},
      {"slash", "a/b", "n", "1", "d", K::InvalidId, "identifiant invalide : 'a/b" + hint},
      {"accented", "é", "n", "1", "d", K::InvalidId, "identifiant invalide : 'é" + hint},
      {"empty id before empty name", "", "", "1", "d", K::MissingField,
       "champ requis manquant : id"},
      {"bad id before empty name", "a b", "", "", "", K::InvalidId,
       "identifiant invalide : 'a b" + hint},
      {"empty name", "a", "", "", "", K::MissingField, "champ requis manquant : name"},
      {"name of one space", "a", " ", "1", "d", std::nullopt, ""},
      {"empty version", "a", "n", "", "", K::MissingField, "champ requis manquant : version"},
      {"empty developer", "a", "n", "1", "", K::MissingField, "champ requis manquant : developer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceManifest m;  // description, icon and min_central_version stay empty: not checked
    m.id = c.id;
    m.name = c.name_field;
    m.version = c.version;
    m.developer = c.developer;
    auto result = m.validate();
    if (!c.kind) {
      EXPECT_TRUE(result) << result.error().display();
      continue;
    }
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, *c.kind);
    EXPECT_EQ(result.error().display(), c.display);
  }
  // No manifest in the table leads to the Json kind, so its wording is checked on an error built
  // by hand.
  EXPECT_EQ((ManifestError{ManifestError::Kind::Json, "missing field `id`"}.display()),
            "erreur de parsing JSON : missing field `id`");
}

}  // namespace
}  // namespace velmora
