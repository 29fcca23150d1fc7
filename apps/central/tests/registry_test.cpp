/*
 * Checks where the service registry is kept, how it is saved and read back, and what a missing,
 * damaged or blocked file leads to. The folder follows LOCALAPPDATA, so a test sets that up before
 * it calls load or save. The two calls fail differently: load hands back an empty registry and at
 * most logs a warning, while save returns an error for its caller. A log capture has to exist
 * before the call whose lines it is to hold.
 */
#include "service_manager/registry.h"

#include "test_support.h"

#include <platform/log.h>

#include <scoped_umask.h>

#include <gtest/gtest.h>

namespace central::test {
namespace {

namespace registry = service_manager::registry;

// Builds an entry through the real manifest parser, so it has passed the same reading as a stored
// one. The paths under /srv are only text here, and the fixed date keeps two entries of the same
// id equal.
velmora::InstalledService entry(const std::string& id) {
  auto manifest = velmora::ServiceManifest::deserialize(manifest_json(id));
  EXPECT_TRUE(manifest.ok());
  return velmora::InstalledService{*manifest, "/srv/" + id, "/srv/" + id + "/bin/" + id,
                                   "2026-01-02T03:04:05+00:00", std::nullopt};
}

// Keeps the warnings alone, so that a test can count them exactly whatever is logged at other
// levels.
std::vector<platform::log::Capture::Line> warnings(const platform::log::Capture& capture) {
  std::vector<platform::log::Capture::Line> out;
  for (auto& line : capture.lines()) {
    if (line.level == platform::log::Level::Warn) out.push_back(line);
  }
  return out;
}

// An empty variable is not the same as an unset one: empty still gets the Velmora-ULV folder,
// relative to the current directory, while unset or undecodable gives "./services" without it.
// Paths compare element by element, so the leading "." counts too.
TEST(RegistryTest, ServicesFolderFollowsLocalAppData) {
  struct Case {
    const char* name;
    std::optional<std::string> local_app_data;
    fs::path services;
  } cases[] = {
      {"set", "/home/u/AppData/Local", "/home/u/AppData/Local/Velmora-ULV/services"},
      {"empty", "", "Velmora-ULV/services"},
      {"unset", std::nullopt, "./services"},
      {"not UTF-8", "/tmp/\xff\xfe", "./services"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env("LOCALAPPDATA", c.local_app_data);
    EXPECT_EQ(registry::services_dir(), c.services);
  }
}

// No file yet is the normal first start, so load must log nothing at all, unlike the damaged files
// further down, which each give a warning.
TEST(RegistryTest, MissingFileGivesEmptyRegistrySilentlyAndSaveCreatesIt) {
  LocalAppData local;
  platform::log::Capture capture;
  EXPECT_TRUE(registry::load().services.empty());
  EXPECT_TRUE(capture.lines().empty());

  // Even an empty registry is written out, with its "services" key, a two-space indent and no
  // newline at the end.
  velmora::ServiceRegistryData data;
  ASSERT_TRUE(registry::save(data).ok());
  EXPECT_TRUE(capture.contains("Registre sauvegardé: 0 services"));
  EXPECT_EQ(read_file(local.services() / "registry.json"), "{\n  \"services\": {}\n}");
}

TEST(RegistryTest, SaveThenLoadGivesTheSameEntriesAndLeavesNoTemporaryFile) {
  LocalAppData local;
  velmora::ServiceRegistryData data;
  for (const char* id : {"notes", "agenda", "photos"}) data.services.emplace(id, entry(id));
  platform::log::Capture capture;
  ASSERT_TRUE(registry::save(data).ok());
  EXPECT_TRUE(capture.contains("Registre sauvegardé: 3 services"));
  EXPECT_EQ(registry::load(), data);
  EXPECT_EQ(read_file(local.services() / "registry.json"), *velmora::write_registry(data));
  // Counts whatever is in the folder, under any name: a file used on the way to the final one and
  // left behind would make it 2.
  int files = 0;
  for (auto& item : fs::directory_iterator(local.services())) {
    (void)item;
    ++files;
  }
  EXPECT_EQ(files, 1);

  // Saving again replaces the whole content.
  data.services.erase("agenda");
  ASSERT_TRUE(registry::save(data).ok());
  EXPECT_EQ(registry::load(), data);
}

// Another local account reads neither the registry nor anything else in the per-user folder,
// whatever the umask; a folder left open by an earlier version is tightened at the next save.
TEST(RegistryTest, RegistryAndPerUserFolderAreOwnerOnly) {
  using platform::test_support::mode_of;
  // With a mask of 0000 nothing is taken away from the mode asked for, so 0600 and 0700 can only
  // come from the saving code. 0022 is the common setting, under which a plain 0666 creation would
  // end as 0644.
  for (mode_t mask : {mode_t{0000}, mode_t{0022}}) {
    SCOPED_TRACE(testing::Message() << "umask " << std::oct << mask);
    platform::test_support::ScopedUmask umask(mask);
    LocalAppData local;
    const fs::path folder = local.root() / "Velmora-ULV";
    ASSERT_TRUE(registry::save(velmora::ServiceRegistryData{}).ok());
    EXPECT_EQ(mode_of(folder.c_str()), 0700u);
    EXPECT_EQ(mode_of((local.services() / "registry.json").c_str()), 0600u);

    // A mode given at creation has no effect on what already exists, so opening both up first
    // shows that the second save sets the modes itself.
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    ASSERT_EQ(::chmod((local.services() / "registry.json").c_str(), 0644), 0);
    ASSERT_TRUE(registry::save(velmora::ServiceRegistryData{}).ok());
    EXPECT_EQ(mode_of(folder.c_str()), 0700u);
    EXPECT_EQ(mode_of((local.services() / "registry.json").c_str()), 0600u);
  }
}

// The contents fail at different stages: nothing to parse, a mark before valid JSON, JSON that
// stops midway, a well-formed entry lacking a field, and bytes that are not text. The last counts
// as a failed read rather than a corrupt registry, hence its other prefix. One incomplete entry
// empties the whole registry, not just itself.
TEST(RegistryTest, UnreadableOrCorruptFileWarnsAndGivesEmptyRegistryThenSaveRepairsIt) {
  struct Case {
    const char* name;
    std::string content;
    const char* warning_prefix;
  } cases[] = {
      {"empty file", "", "Registre corrompu, réinitialisation: "},
      {"byte-order mark", "\xEF\xBB\xBF{\"services\": {}}",
       "Registre corrompu, réinitialisation: "},
      {"cut short",
       "{\"services\": {\"notes\": {\"manifest\": ", "Registre corrompu, réinitialisation: "},
      {"entry without installed_at",
       "{\"services\": {\"notes\": {\"manifest\": " + manifest_json("notes") +
           ", \"install_dir\": \"/a\", \"binary_path\": \"/a/b\"}}}",
       "Registre corrompu, réinitialisation: "},
      {"not UTF-8", "{\"services\": {\"\xff\": 1}}",
       "Impossible de lire le registre: stream did not contain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LocalAppData local;
    write_file(local.services() / "registry.json", c.content);
    platform::log::Capture capture;
    EXPECT_TRUE(registry::load().services.empty());
    auto warns = warnings(capture);
    // Must stop the test on a mismatch, as warns[0] is read next.
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_EQ(warns[0].target, "velmora_central::service_manager::registry");
    EXPECT_TRUE(warns[0].message.starts_with(c.warning_prefix)) << warns[0].message;
    // Longer than the prefix means that some cause follows it.
    EXPECT_GT(warns[0].message.size(), std::string_view(c.warning_prefix).size());
    // The file is left alone until the next save, which writes a valid registry.
    EXPECT_EQ(read_file(local.services() / "registry.json"), c.content);
    velmora::ServiceRegistryData data;
    data.services.emplace("notes", entry("notes"));
    ASSERT_TRUE(registry::save(data).ok());
    EXPECT_EQ(registry::load(), data);
  }
}

TEST(RegistryTest, FolderInPlaceOfTheFile) {
  LocalAppData local;
  fs::create_directories(local.services() / "registry.json");
  platform::log::Capture capture;
  EXPECT_TRUE(registry::load().services.empty());
  EXPECT_TRUE(capture.contains("Impossible de lire le registre: Is a directory"));

  velmora::ServiceRegistryData data;
  data.services.emplace("notes", entry("notes"));
  auto saved = registry::save(data);
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error(), "Écriture du registre échouée: Is a directory");
  EXPECT_TRUE(fs::is_directory(local.services() / "registry.json"));
  // Only the folder itself is left: the failed save has cleaned up after itself.
  EXPECT_EQ(std::distance(fs::directory_iterator(local.services()), fs::directory_iterator()), 1);
}

// A plain file where a parent folder is needed fails for root as well, which a folder without
// write permission would not.
TEST(RegistryTest, SaveFailsWhenTheServicesFolderCannotBeCreated) {
  TempDir dir;
  write_file(dir.path() / "file", "x");
  ScopedEnv env("LOCALAPPDATA", (dir.path() / "file").string());
  auto saved = registry::save({});
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error(), "Impossible de créer le répertoire du registre: Not a directory");
}

}  // namespace
}  // namespace central::test
