/*
 * Checks the JSON form of the installed-service registry in both directions. Writing is compared
 * with exact text, reading is tried on documents that must load or must fail with a given message,
 * and a round trip ties the two together. The writing tests start from a filled struct, while the
 * reading tests paste documents together from small JSON pieces, so that one key can be dropped,
 * repeated or spoiled at a time.
 */
#include <velmora/installed_service.h>

#include <gtest/gtest.h>

#include <string>

namespace velmora {
namespace {

// Holds just the keys the reader insists on; optional ones such as tags and platforms are left
// out. Tests edit this text by position: they insert a key right after the opening brace, and they
// replace the first "notes", which is the id because the name is capitalised.
const std::string kManifest =
    R"({"id": "notes", "name": "Notes", "description": "d", "icon": "i", "version": "1.0.0",)"
    R"( "service_type": "interne_ulv", "source": "officiel", "developer": "dev",)"
    R"( "min_central_version": "0.1.0"})";

// The argument extra has two uses. "-installed_at" leaves that key out, and text without a leading
// minus is appended as further members, so passing "x": 1 gives an entry ending in , "x": 1}.
// Additions go at the end, so offsets found in a plain entry() also fit one with extra members.
std::string entry(const std::string& extra = "", const std::string& manifest = kManifest) {
  std::string out = R"({"manifest": )" + manifest +
                    R"(, "install_dir": "/srv/notes", "binary_path": "/srv/notes/bin/notes.exe")";
  if (extra != "-installed_at") out += R"(, "installed_at": "2026-01-02T03:04:05+00:00")";
  if (!extra.empty() && extra[0] != '-') out += ", " + extra;
  return out + "}";
}

InstalledService sample() {
  InstalledService s;
  s.manifest.id = "notes";
  s.manifest.name = "Notes";
  s.manifest.description = "d";
  s.manifest.icon = "i";
  s.manifest.version = "1.0.0";
  s.manifest.developer = "dev";
  s.manifest.min_central_version = "0.1.0";
  s.manifest.tags = {"a"};
  s.install_dir = "/srv/services/notes";
  // The quotes inside the file name make the writer escape them; each must appear as \" in the
  // JSON.
  s.binary_path = "/srv/services/notes/bin/notes \"x\".exe";
  // The time is kept as text, so the fraction .120 must come out with its final zero.
  s.installed_at = "2026-01-02T03:04:05.120+00:00";
  return s;
}

TEST(RegistryWriting, EmptyRegistryIsThreeLines) {
  auto text = write_registry(ServiceRegistryData{});
  ASSERT_TRUE(text);
  // An empty map stays on one line as {}, and no line break follows the last brace.
  EXPECT_EQ(*text, "{\n  \"services\": {}\n}");
}

TEST(RegistryWriting, OneEntryPrettyText) {
  ServiceRegistryData registry;
  registry.services["notes"] = sample();
  auto text = write_registry(registry);
  ASSERT_TRUE(text) << text.error();
  // Pins key order, the indent of two spaces and the treatment of empty values: an empty list is
  // written as [], and an absent optional value as null instead of being dropped. The key
  // fingerprinted is the exception and does not appear when it is false.
  const std::string expected = R"({
  "services": {
    "notes": {
      "manifest": {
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
        "tags": [
          "a"
        ],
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
      },
      "install_dir": "/srv/services/notes",
      "binary_path": "/srv/services/notes/bin/notes \"x\".exe",
      "installed_at": "2026-01-02T03:04:05.120+00:00",
      "updated_at": null
    }
  }
})";
  EXPECT_EQ(*text, expected);
}

TEST(RegistryWriting, SeveralEntriesReadBackEqual) {
  ServiceRegistryData registry;
  registry.services["notes"] = sample();
  InstalledService other = sample();
  other.manifest.id = "agenda";
  // An empty time has to survive the round trip as an empty string.
  other.installed_at = "";
  other.updated_at = "2026-02-01T00:00:00+00:00";
  other.fingerprinted = true;
  registry.services["agenda"] = other;
  auto text = write_registry(registry);
  ASSERT_TRUE(text) << text.error();
  // Only the entry installed with a fingerprint carries the key.
  EXPECT_EQ(text->find("\"fingerprinted\": true"), text->rfind("\"fingerprinted\""));
  // If the key were never written, both searches above would give npos and compare equal, so this
  // line is what proves that it is there.
  EXPECT_NE(text->find("\"fingerprinted\": true"), std::string::npos);
  auto back = read_registry(*text);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back, registry);
}

TEST(RegistryWriting, PathThatIsNotUtf8FailsWhole) {
  ServiceRegistryData registry;
  registry.services["notes"] = sample();
  // JSON text is Unicode and has no form for the byte FF in a path. The writer gives an error for
  // the whole registry instead of leaving the entry out or altering its path.
  registry.services["notes"].binary_path = std::filesystem::path("/srv/\xFF/notes");
  auto text = write_registry(registry);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), "path contains invalid UTF-8 characters");
}

TEST(RegistryReading, Rules) {
  struct Case {
    const char* name;
    std::string json;
    std::string error;  // part of the message; empty when the document reads
  };
  // Deeper than the nesting limit: fine where it is skipped.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  // Unknown keys are skipped at each level, while a repeated known key is an error. When several
  // required keys are missing, the message names the first in field order: manifest before
  // installed_at. In the number case, the 12 characters replaced are /srv/notes with both quotes;
  // the closing quote makes the search match install_dir and not the longer binary_path.
  const Case cases[] = {
      {"empty services", R"({"services": {}})", ""},
      {"unknown top-level key", R"({"version": [1, {"a": null}], "services": {}})", ""},
      {"services missing", R"({"other": {}})", "missing field `services`"},
      {"services twice", R"({"services": {}, "services": {}})", "duplicate field `services`"},
      {"services null", R"({"services": null})", "invalid type: null"},
      {"array document", R"([{}])", "expected struct ServiceRegistryData"},
      {"entry without installed_at",
       R"({"services": {"a": )" + entry() + R"(, "notes": )" + entry("-installed_at") + "}}",
       "missing field `installed_at`"},
      {"entry without manifest and installed_at",
       R"({"services": {"notes": {"install_dir": "x", "binary_path": "y"}}})",
       "missing field `manifest`"},
      {"entry as array", R"({"services": {"notes": []}})", "expected struct InstalledService"},
      {"fingerprinted as text",
       R"({"services": {"notes": )" + entry(R"("fingerprinted": "1")") + "}}",
       "invalid type: string"},
      {"entry key twice", R"({"services": {"notes": )" + entry(R"("install_dir": "z")") + "}}",
       "duplicate field `install_dir`"},
      {"path as number",
       R"({"services": {"notes": )" +
           entry(R"("x": 1)").replace(entry().find("\"/srv/notes\""), 12, "5") + "}}",
       "invalid type: integer `5`, expected a string"},
      {"unknown entry key", R"({"services": {"notes": )" + entry(R"("extra": {"a": []})") + "}}",
       ""},
      {"deep value under unknown keys",
       R"({"x": )" + deep + R"(, "services": {"notes": )" + entry(R"("extra": )" + deep) + "}}",
       ""},
      {"deep value under an unknown manifest key",
       R"({"services": {"notes": )" +
           entry("", std::string(kManifest).insert(1, R"("x": )" + deep + ", ")) + "}}",
       ""},
      {"manifest missing a key",
       R"({"services": {"notes": )" + entry("", R"({"id": "notes"})") + "}}",
       "missing field `name`"},
      {"trailing characters", R"({"services": {}} {})", "trailing characters"},
      // Faults are reported in document order, a syntax fault like any other.
      {"bad entry before a syntax fault", R"({"services": {"notes": {"installed_at": 5}}, "x": })",
       "invalid type: integer `5`, expected a string"},
      {"missing key before trailing characters", R"({"other": {}} {})", "missing field `services`"},
      {"syntax fault inside an entry before its missing keys",
       R"({"services": {"notes": {"install_dir": "x" "binary_path": "y"}}})", "syntax error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = read_registry(c.json);
    if (c.error.empty()) {
      EXPECT_TRUE(read) << read.error().display();
    } else {
      // This has to leave the test on failure, because the next line asks for the error of a read
      // that would have succeeded. The cases after it are then not run.
      ASSERT_FALSE(read);
      EXPECT_NE(read.error().display().find(c.error), std::string::npos) << read.error().display();
    }
  }
}

TEST(RegistryReading, EntriesAsFileGivesThem) {
  const std::string odd_manifest =
      std::string(kManifest).replace(kManifest.find("notes"), 5, "a b");
  // The id "notes" appears twice with another entry between. Unlike a repeated field, this is
  // accepted, since the ids are keys of a map. The replacement covers the 10 characters of
  // /srv/notes and keeps the closing quote, which again picks out install_dir.
  auto read = read_registry(
      R"({"services": {"notes": )" + entry() + R"(, "other": )" +
      entry(R"("updated_at": "2026-03-03T00:00:00+00:00")", odd_manifest) + R"(, "notes": )" +
      entry(R"("updated_at": null)").replace(entry().find("/srv/notes\""), 10, "/srv/later") +
      "}}");
  ASSERT_TRUE(read) << read.error().display();
  ASSERT_EQ(read->services.size(), 2u);
  // The later of two entries with the same id is kept.
  EXPECT_EQ(read->services.at("notes").install_dir, std::filesystem::path("/srv/later"));
  // A null updated_at reads as absent, just like a missing key.
  EXPECT_FALSE(read->services.at("notes").updated_at);
  // Kept under its own key, with a manifest that would not pass validation.
  const InstalledService& other = read->services.at("other");
  EXPECT_EQ(other.manifest.id, "a b");
  EXPECT_EQ(other.updated_at, std::optional<std::string>("2026-03-03T00:00:00+00:00"));
  EXPECT_EQ(other.installed_at, "2026-01-02T03:04:05+00:00");
}

TEST(RegistryReading, EmptyInstalledAtIsKept) {
  std::string doc = R"({"services": {"notes": )" + entry() + "}}";
  // The time is 25 characters long, so this leaves "installed_at": "" in the document. The key is
  // still present, which is why the read succeeds where a missing key fails.
  doc.replace(doc.find("2026-01-02T03:04:05+00:00"), 25, "");
  auto read = read_registry(doc);
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(read->services.at("notes").installed_at, "");
  auto text = write_registry(*read);
  ASSERT_TRUE(text);
  // The empty time is written back as an empty string and not as null, while updated_at, which the
  // document did not have, is written as null.
  EXPECT_NE(text->find("\"installed_at\": \"\","), std::string::npos);
  EXPECT_NE(text->find("\"updated_at\": null"), std::string::npos);
}

}  // namespace
}  // namespace velmora
