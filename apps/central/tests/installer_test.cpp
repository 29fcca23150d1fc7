/*
 * Runs the service installer against archives built in memory and checks what it leaves behind. A
 * test assembles a package with ZipWriter, hands its bytes and a registry to an install call, then
 * compares the returned id or error text, the tree under the services folder, the registry entries
 * and sometimes the captured log. LocalAppData supplies the services folder, so it has to exist
 * before the installer runs, and loops that share one clear the folder between cases. Failed
 * installs must leave the registry empty and the disk as it was, while uninstall and scan start
 * from folders and entries prepared beforehand.
 */
#include "service_manager/installer.h"

#include "service_manager/registry.h"
#include "test_support.h"

#include <platform/log.h>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <regex>
#include <stop_token>
#include <thread>

namespace central::test {
namespace {

namespace installer = service_manager::installer;
using platform::zip::kMethodBzip2;
using platform::zip::kMethodDeflate;
using platform::zip::kMethodLzma;
using platform::zip::kMethodStored;
using platform::zip::kMethodXz;
using platform::zip::kMethodZstd;

// The manifest goes in first, so it is entry 0 and the files follow in the order given, from entry
// 1.
std::string package(const std::string& manifest,
                    const std::vector<std::pair<std::string, std::string>>& files = {}) {
  ZipWriter zip;
  zip.add("service.manifest.json", manifest);
  for (const auto& [name, content] : files) zip.add(name, content);
  return zip.finish();
}

// Uses lstat, so a symbolic link reports its own mode and not that of its target. The result still
// holds the file type bits; callers mask with 0777 for permissions, or 07777 to see setuid, setgid
// and sticky as well.
std::uint32_t mode_of(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode;
}

// Every path below `root`, relative, sorted.
std::vector<std::string> tree(const fs::path& root) {
  // The error_code overloads make a root that does not exist give an empty list instead of an
  // exception. Folder links are not entered, as the iterator does not follow them by default.
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    out.push_back(fs::relative(it->path(), root).string());
  }
  // Directory order is unspecified, so only a sorted list can be compared with a literal. The
  // order is by byte: ".vsp-install" comes before "bin", and a folder comes before its content.
  std::sort(out.begin(), out.end());
  return out;
}

// File modes are compared exactly, so each test runs under a known umask and gives the previous
// one back.
class InstallerTest : public ::testing::Test {
 protected:
  // umask returns the mask it replaces, which is the only way to learn the old one. With 022, a
  // file created with 0777 ends up as 0755. The mask belongs to the whole process, hence the
  // restore in the destructor.
  InstallerTest() : previous_umask_(::umask(022)) {}
  ~InstallerTest() override { ::umask(previous_umask_); }

 private:
  mode_t previous_umask_;
};

// Covers refusals decided from the archive and its manifest alone. As the services folder must not
// exist afterwards, these checks have to run before the installer creates its first folder.
TEST_F(InstallerTest, RefusedPackagesLeaveNothingOnDisk) {
  ZipWriter no_manifest;
  no_manifest.add("readme.txt", "hello");
  ZipWriter nested;
  nested.add("sub/service.manifest.json", manifest_json("notes"));
  ZipWriter encrypted;
  EntryOptions enc;
  // Only the manifest entry is flagged as encrypted. The expected text is the one for an absent
  // manifest, so a manifest that cannot be opened is not reported separately.
  enc.encrypted_flag = true;
  encrypted.add("service.manifest.json", manifest_json("notes"), enc);

  std::string no_min_version = manifest_json("notes");
  // Cuts one field out of the valid manifest. The pattern must match the exact spacing and value
  // that manifest_json writes; otherwise nothing is removed, the package installs and the case
  // fails.
  no_min_version =
      std::regex_replace(no_min_version, std::regex(", \"min_central_version\": \"0.1.0\""), "");

  struct Case {
    const char* name;
    std::string bytes;
    std::string expected;  // exact text, or a prefix when it ends with "…"
  } cases[] = {
      {"empty bytes", "", "Package .vsp invalide (pas une archive ZIP) : archive ZIP illisible"},
      {"not a zip", "PK not really a zip archive at all",
       "Package .vsp invalide (pas une archive ZIP) : archive ZIP illisible"},
      {"no manifest", no_manifest.finish(), "service.manifest.json manquant dans le package"},
      {"manifest in a subfolder", nested.finish(),
       "service.manifest.json manquant dans le package"},
      {"manifest cannot be opened", encrypted.finish(),
       "service.manifest.json manquant dans le package"},
      {"manifest not UTF-8", package("{\"id\": \"\xff\"}"),
       "Lecture du manifeste échouée : UTF-8 invalide"},
      {"manifest lacks min_central_version", package(no_min_version),
       "Manifeste JSON invalide : champ « min_central_version » manquant"},
      {"manifest is not JSON", package("{id: notes}"),
       "Manifeste JSON invalide : JSON invalide ligne 1 colonne 2"},
      {"id with a space", package(manifest_json("my notes")),
       "Manifeste invalide : identifiant invalide : 'my notes' (alphanumérique, _ ou - "
       "uniquement, max 64 car.)"},
      {"empty developer",
       package(std::regex_replace(manifest_json("notes"), std::regex("Velmora"), "")),
       "Manifeste invalide : champ requis manquant : developer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder and registry for each case, so a leftover can only come from the package under
    // test.
    LocalAppData local;
    velmora::ServiceRegistryData registry;
    auto result = installer::install_package(c.bytes, registry);
    // ASSERT leaves the whole test function, so a package that is wrongly accepted also ends the
    // remaining cases. The checks below read error(), which needs a failed result.
    ASSERT_FALSE(result.ok());
    std::string expected = c.expected;
    if (expected.ends_with("…")) {
      expected.resize(expected.size() - std::string("…").size());
      EXPECT_TRUE(result.error().starts_with(expected)) << result.error();
      EXPECT_GT(result.error().size(), expected.size());
    } else {
      EXPECT_EQ(result.error(), expected);
    }
    EXPECT_TRUE(registry.services.empty());
    EXPECT_FALSE(fs::exists(local.services())) << "something was created";
  }
}

// The name is joined to bin/ later, so it must be one path component. The four backslashes in the
// source are two in the JSON text and a single one once parsed. The empty name is refused too,
// rather than replaced by the default.
TEST_F(InstallerTest, BinaryNameMustBeAPlainFileName) {
  for (const char* name : {"../evil", "bin/x", "a\\\\b", "c:x", "..", ".", ""}) {
    SCOPED_TRACE(name);
    LocalAppData local;
    velmora::ServiceRegistryData registry;
    auto result = installer::install_package(
        package(manifest_json("notes", "1.0.0", std::string(",\"binary_name\": \"") + name + "\"")),
        registry);
    ASSERT_FALSE(result.ok());
    EXPECT_TRUE(result.error().starts_with("Manifeste invalide : binary_name invalide : '"))
        << result.error();
    EXPECT_FALSE(fs::exists(local.services()));
  }
  EXPECT_TRUE(installer::is_plain_file_name("notes.exe"));
  // Leading dots are allowed: only the complete names "." and ".." are refused.
  EXPECT_TRUE(installer::is_plain_file_name("..notes"));
  // The explicit length of 3 keeps the NUL and the "b" in the view. Built from the pointer alone,
  // it would stop at "a", which is an acceptable name.
  EXPECT_FALSE(installer::is_plain_file_name(std::string_view("a\0b", 3)));
}

TEST_F(InstallerTest, InstallsFilesFoldersAndPrettyManifest) {
  LocalAppData local;
  ZipWriter zip;
  // The unknown key must not prevent the installation, and it does not reach the disk: the
  // manifest read back below is compared with one parsed without that key.
  zip.add("service.manifest.json", manifest_json("notes", "1.2.0", ", \"unknown\": [1, 2]"));
  zip.add_directory("bin/");
  EntryOptions binary;
  binary.unix_mode = 0100644;  // no execute bit in the package
  zip.add("bin/notes.exe", "#!/bin/sh\n", binary);
  zip.add("readme.txt", "read me", with_method(kMethodStored));
  zip.add("share\\doc\\guide.txt", "guide");  // a backslash separates too
  // "." components are dropped, so this lands in share/notes.txt, in the same folder as the entry
  // written with backslashes.
  zip.add("./share/./notes.txt", "dots");
  // No file lies below this folder, so only the directory entry itself can cause it and its parent
  // "empty" to be created.
  zip.add_directory("empty/folder/");
  velmora::ServiceRegistryData registry;
  // Has to be alive before the install call, because the log checks at the end look for lines
  // written during it.
  platform::log::Capture capture;
  auto id = installer::install_package(zip.finish(), registry);
  ASSERT_TRUE(id.ok()) << id.error();
  EXPECT_EQ(*id, "notes");

  fs::path dir = local.services() / "notes";
  // ".vsp-install" and "data" are in no package entry; the installation adds them itself. The
  // exact comparison also catches any extra file.
  EXPECT_EQ(tree(dir), (std::vector<std::string>{".vsp-install", "bin", "bin/notes.exe", "data",
                                                 "empty", "empty/folder", "readme.txt",
                                                 "service.manifest.json", "share", "share/doc",
                                                 "share/doc/guide.txt", "share/notes.txt"}));
  EXPECT_EQ(read_file(dir / "bin/notes.exe"), "#!/bin/sh\n");
  // The package gave the binary 0644. The installer adds the execute bits, as the service could
  // not be started without them.
  EXPECT_EQ(mode_of(dir / "bin/notes.exe") & 0777, 0755u);
  EXPECT_EQ(read_file(dir / "readme.txt"), "read me");
  EXPECT_EQ(read_file(dir / "share/doc/guide.txt"), "guide");
  auto manifest = velmora::ServiceManifest::deserialize(manifest_json("notes", "1.2.0"));
  // The file on disk is the parsed manifest written out again, not a copy of the bytes in the
  // package.
  EXPECT_EQ(read_file(dir / "service.manifest.json"), velmora::to_pretty_json(*manifest));

  ASSERT_EQ(registry.services.size(), 1u);
  const auto& entry = registry.services.at("notes");
  EXPECT_EQ(entry.manifest, *manifest);
  EXPECT_EQ(entry.install_dir, dir);
  EXPECT_EQ(entry.binary_path, dir / "bin" / "notes.exe");
  // The time must be in UTC with a numeric offset. The fraction may be absent or have 3, 6 or 9
  // digits; 4 digits would fail.
  EXPECT_TRUE(std::regex_match(
      entry.installed_at,
      std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")))
      << entry.installed_at;
  // A first installation sets only installed_at.
  EXPECT_FALSE(entry.updated_at.has_value());
  EXPECT_TRUE(capture.contains("Installation du service 'notes' v1.2.0 dans " + dir.string()));
  EXPECT_TRUE(capture.contains("Service 'notes' installé avec succès"));
}

// What decides between file and folder is the name: without a trailing slash the entry is a file,
// even if its attributes say otherwise. If the attributes won, bin/notes.exe would become a folder
// and the service would have no binary.
TEST_F(InstallerTest, AnEntryNamedAsAFileIsAFileWhateverItsFolderAttributes) {
  EntryOptions dos_folder;
  dos_folder.folder_attribute = true;
  EntryOptions unix_folder;
  // 040000 is the Unix type for a directory and 0755 its permissions.
  unix_folder.unix_mode = 040755;
  struct Case {
    const char* name;
    EntryOptions options;
  } cases[] = {{"MS-DOS folder attribute", dos_folder}, {"Unix folder mode", unix_folder}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LocalAppData local;
    fs::path binary = local.services() / "notes/bin/notes.exe";
    ZipWriter zip;
    zip.add("service.manifest.json", manifest_json("notes"));
    zip.add("bin/notes.exe", "#!/bin/sh\n", c.options);
    velmora::ServiceRegistryData registry;
    auto id = installer::install_package(zip.finish(), registry);
    ASSERT_TRUE(id.ok()) << id.error();
    EXPECT_TRUE(fs::is_regular_file(binary));
    EXPECT_EQ(read_file(binary), "#!/bin/sh\n");

    // Its bytes are checked as well: a damaged copy stops the installation and replaces nothing.
    EntryOptions damaged = c.options;
    // Overrides the checksum stored for the entry, so it no longer matches the content. The text
    // "damaged" also differs from the installed script, which lets the last check tell the old
    // file from a replaced one.
    damaged.crc = 0x12345678;
    ZipWriter bad;
    bad.add("service.manifest.json", manifest_json("notes"));
    bad.add("bin/notes.exe", "damaged", damaged);
    auto result = installer::install_package(bad.finish(), registry);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(),
              "Lecture de 'bin/notes.exe' échouée : données de l'archive endommagées");
    EXPECT_EQ(read_file(binary), "#!/bin/sh\n");
  }
}

// Packs the same text once per method and names each file after its method number, so a mismatch
// points at the decoder concerned.
TEST_F(InstallerTest, EveryCompressionMethodIsExtracted) {
  LocalAppData local;
  std::string text;
  // The numbers jump about (0, 919, 838, ...) and repeat after 1000 lines, which gives the
  // compressors both variety and long repeats. The largest product, 3999 * 7919, is about 31.7
  // million and fits an int.
  for (int i = 0; i < 4000; ++i) text += "ligne " + std::to_string(i * 7919 % 1000) + "\n";
  ZipWriter zip;
  // A binary_name given in the manifest is used as it stands: the recorded path ends in "run",
  // with no ".exe" added.
  zip.add("service.manifest.json", manifest_json("methods", "1", ", \"binary_name\": \"run\""));
  std::uint16_t methods[] = {kMethodStored, kMethodDeflate, kMethodBzip2,
                             kMethodLzma,   kMethodZstd,    kMethodXz};
  for (auto m : methods) zip.add("files/" + std::to_string(m) + ".txt", text, with_method(m));
  velmora::ServiceRegistryData registry;
  auto id = installer::install_package(zip.finish(), registry);
  ASSERT_TRUE(id.ok()) << id.error();
  for (auto m : methods) {
    SCOPED_TRACE(m);
    EXPECT_EQ(read_file(local.services() / "methods/files" / (std::to_string(m) + ".txt")), text);
  }
  // No binary in the package: the path is still recorded.
  EXPECT_EQ(registry.services.at("methods").binary_path, local.services() / "methods/bin/run");
}

// A name that is absolute, has a drive or stream colon, or contains a ".." component is dropped
// without failing the package. "ok/.." would stay inside the service folder, yet it is skipped as
// well because of its "..".
TEST_F(InstallerTest, NamesThatCouldLeaveTheServiceFolderAreSkipped) {
  LocalAppData local;
  ZipWriter zip;
  zip.add("service.manifest.json", manifest_json("notes"));
  const char* hostile[] = {"../evil.txt",
                           "C:/evil.txt",
                           "/evil.txt",
                           "sub/../../evil.txt",
                           "\\evil.txt",
                           "..\\evil.txt",
                           "sub\\..\\..\\evil.txt",
                           "\\\\server\\share\\evil.txt",
                           "//evil.txt",
                           "ok/..",
                           "evil.txt:stream"};
  for (const char* name : hostile) zip.add(name, "evil");
  // The length of 12 counts the NUL: 3 + 1 + 8. Without it the name would end at "nul" and the
  // case would test an ordinary file.
  zip.add(std::string("nul\0evil.txt", 12), "evil");
  // Comes after all the refused names, so its presence shows that extraction carried on past them.
  zip.add("kept.txt", "kept");
  velmora::ServiceRegistryData registry;
  platform::log::Capture capture;
  auto id = installer::install_package(zip.finish(), registry);
  ASSERT_TRUE(id.ok()) << id.error();
  // Lists from the root above the services folder, so a file that climbed one or two levels would
  // appear. Folders such as "sub" or "ok" must not be left behind either.
  EXPECT_EQ(tree(local.root()),
            (std::vector<std::string>{
                "Velmora-ULV", "Velmora-ULV/services", "Velmora-ULV/services/notes",
                "Velmora-ULV/services/notes/.vsp-install", "Velmora-ULV/services/notes/bin",
                "Velmora-ULV/services/notes/data", "Velmora-ULV/services/notes/kept.txt",
                "Velmora-ULV/services/notes/service.manifest.json"}));
  for (const auto& line : capture.lines()) {
    EXPECT_EQ(line.message.find("evil"), std::string::npos) << "skipped without a message";
  }
}

// Only regular files and folders may come out of a package. Other types are skipped and the
// installation still succeeds; for regular files the permission bits are kept, but not setuid or
// setgid.
TEST_F(InstallerTest, LinksAndSpecialFilesAreNotCreatedAndSpecialBitsAreDropped) {
  LocalAppData local;
  TempDir outside;
  ZipWriter zip;
  zip.add("service.manifest.json", manifest_json("notes"));
  zip.add_symlink("link", outside.path().string());
  // Sits where the service binary belongs. If it were created, starting the service would run the
  // link's target. The expected tree has an empty "bin" instead.
  zip.add_symlink("bin/notes.exe", "/bin/sh");
  EntryOptions fifo;
  fifo.method = kMethodStored;
  // 010000 is the type for a FIFO, with permissions 0644.
  fifo.unix_mode = 010644;
  zip.add("fifo", "", fifo);
  EntryOptions device;
  device.method = kMethodStored;
  // 020000 is the type for a character device, with permissions 0644.
  device.unix_mode = 020644;
  zip.add("device", "", device);
  EntryOptions setuid;
  // 0100000 marks a regular file, 06000 is setuid plus setgid, and 0755 the permissions. After the
  // install only 0755 may remain under the mask 07777.
  setuid.unix_mode = 0106755;
  zip.add("tool", "x", setuid);
  EntryOptions private_file;
  private_file.unix_mode = 0100600;
  zip.add("secret", "x", private_file);
  velmora::ServiceRegistryData registry;
  ASSERT_TRUE(installer::install_package(zip.finish(), registry).ok());

  fs::path dir = local.services() / "notes";
  EXPECT_EQ(tree(dir), (std::vector<std::string>{".vsp-install", "bin", "data", "secret",
                                                 "service.manifest.json", "tool"}));
  EXPECT_EQ(mode_of(dir / "tool") & 07777, 0755u);
  // A restrictive mode is kept: the installer does not widen 0600 to the usual 0644.
  EXPECT_EQ(mode_of(dir / "secret") & 07777, 0600u);
}

// The links are already on disk before the install, so checking entry names is not enough; the
// writing step itself must refuse to pass through a link. The three attempts put one in place of a
// file, a subfolder and the service folder.
TEST_F(InstallerTest, ExistingLinksAreNeverFollowed) {
  LocalAppData local;
  TempDir outside;
  write_file(outside.path() / "target.txt", "untouched");
  fs::path dir = local.services() / "notes";
  fs::create_directories(dir);
  fs::create_symlink(outside.path() / "target.txt", dir / "readme.txt");
  fs::create_symlink(outside.path(), dir / "docs");

  // A link in place of a file is replaced by the file; the link's target is untouched.
  velmora::ServiceRegistryData registry;
  // The "docs" link is present here too, but this package has no entry below it, so it does not
  // get in the way.
  ASSERT_TRUE(
      installer::install_package(package(manifest_json("notes"), {{"readme.txt", "new"}}), registry)
          .ok());
  EXPECT_FALSE(fs::is_symlink(dir / "readme.txt"));
  EXPECT_EQ(read_file(dir / "readme.txt"), "new");
  EXPECT_EQ(read_file(outside.path() / "target.txt"), "untouched");

  // A link in place of a folder is not entered.
  auto through = installer::install_package(
      package(manifest_json("notes"), {{"docs/planted.txt", "evil"}}), registry);
  ASSERT_FALSE(through.ok());
  // Only the start is compared, since the end of the message is the reason for the failed write.
  EXPECT_TRUE(through.error().starts_with("Écriture de '" + (dir / "docs/planted.txt").string() +
                                          "' échouée : "))
      << through.error();
  EXPECT_FALSE(fs::exists(outside.path() / "planted.txt"));

  // A link in place of the service folder itself is not entered either.
  fs::create_symlink(outside.path(), local.services() / "agenda");
  auto root = installer::install_package(
      package(manifest_json("agenda"), {{"planted.txt", "evil"}}), registry);
  ASSERT_FALSE(root.ok());
  EXPECT_TRUE(root.error().starts_with("Impossible de créer " +
                                       (local.services() / "agenda").string() + ": "))
      << root.error();
  // Covers all three attempts at once: nothing was added to the folder the links point to.
  EXPECT_EQ(tree(outside.path()), std::vector<std::string>{"target.txt"});
}

// Each case damages the third entry in a different way. By then first.txt has been extracted, so
// there is something to undo, and bad.txt already exists on disk, so there is something to
// preserve.
TEST_F(InstallerTest, DamagedEntriesStopTheInstallationWithTheirTexts) {
  LocalAppData local;
  EntryOptions bad_crc;
  bad_crc.crc = 0x12345678;
  EntryOptions encrypted;
  encrypted.encrypted_flag = true;
  EntryOptions huge;
  huge.method = kMethodStored;
  huge.size = ~0ull;  // a declared size of 2^64 - 1

  struct Case {
    const char* name;
    EntryOptions options;
    std::string expected;
  } cases[] = {
      {"bad CRC", bad_crc, "Lecture de 'bad.txt' échouée : données de l'archive endommagées"},
      {"encrypted", encrypted, "Erreur lecture archive index 2: fichier chiffré dans l'archive"},
      {"declared size 2^64-1", huge,
       "Lecture de 'bad.txt' échouée : fichier trop volumineux dans l'archive"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path dir = local.services() / "notes";
    // The cases share one services folder, so the previous one is cleared before the old bad.txt
    // is written.
    fs::remove_all(dir);
    write_file(dir / "bad.txt", "previous content");
    ZipWriter zip;
    zip.add("service.manifest.json", manifest_json("notes"));
    zip.add("first.txt", "first");
    zip.add("bad.txt", "payload of the damaged entry", c.options);
    zip.add("last.txt", "last");
    velmora::ServiceRegistryData registry;
    auto result = installer::install_package(zip.finish(), registry);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), c.expected);
    EXPECT_TRUE(registry.services.empty());
    // The folder is as it was: what the installation wrote before the damaged entry is gone.
    EXPECT_EQ(read_file(dir / "bad.txt"), "previous content");
    // Not only first.txt must be gone, but also the manifest and the folders that an installation
    // adds.
    EXPECT_EQ(tree(dir), std::vector<std::string>{"bad.txt"});
  }
}

TEST_F(InstallerTest, AStopRequestEndsTheExtractionAndPutsTheFolderBack) {
  LocalAppData local;
  ZipWriter zip;
  zip.add("service.manifest.json", manifest_json("notes"));
  zip.add("first.txt", "new first");
  // Many large entries (zeros, small once compressed): the extraction cannot end before the stop.
  EntryOptions zstd;
  zstd.method = kMethodZstd;
  // 32 MiB per entry, and 32 entries, make 1 GiB to extract from a small archive.
  const std::string zeros(32u << 20, '\0');
  for (int i = 0; i < 32; ++i) zip.add("blobs/" + std::to_string(i) + ".bin", zeros, zstd);
  const std::string bytes = zip.finish();

  // Before hands over a token that is already stopped, so the install must notice it at the start.
  // During stops it after first.txt was replaced, so the old content has to be brought back.
  enum class When { Before, During };
  for (When when : {When::Before, When::During}) {
    SCOPED_TRACE(when == When::Before ? "requested before" : "requested during");
    fs::path dir = local.services() / "notes";
    fs::remove_all(dir);
    write_file(dir / "first.txt", "previous first");
    write_file(dir / "data" / "kept.txt", "kept");
    // Taken before the install so that the whole tree, including the user's file in data, can be
    // compared after the rollback.
    const auto before = tree(dir);

    std::stop_source stop;
    if (when == When::Before) stop.request_stop();
    // Asks for the stop once the first entry has replaced the previous file.
    std::jthread watcher([&, dir](std::stop_token own) {
      while (!own.stop_requested() && read_file(dir / "first.txt") != "new first") {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      stop.request_stop();
    });
    velmora::ServiceRegistryData registry;
    auto result =
        installer::install_package(bytes, installer::record_in(registry), stop.get_token());
    // Ends the polling in case the awaited content was never seen; without it, join could wait
    // forever. Joining before the checks also keeps the thread from reading the folder meanwhile.
    watcher.request_stop();
    watcher.join();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), installer::kInterrupted);
    EXPECT_TRUE(registry.services.empty());
    EXPECT_EQ(read_file(dir / "first.txt"), "previous first");
    EXPECT_EQ(tree(dir), before);
  }
}

TEST_F(InstallerTest, SizeAndCountCapsStopAZipBomb) {
  LocalAppData local;
  std::string zeros(8 << 20, '\0');
  ZipWriter zip;
  zip.add("service.manifest.json", manifest_json("notes"));
  zip.add("small.bin", std::string(600 << 10, 'a'));
  zip.add("bomb.bin", zeros, with_method(kMethodDeflate));
  std::string bytes = zip.finish();
  // Over 8 MiB of content fits in less than 100 KiB, so the size of the package gives no warning.
  // The limits have to apply to the extracted bytes.
  ASSERT_LT(bytes.size(), 100u << 10);
  auto archive = platform::zip::Reader::open_memory(bytes);
  ASSERT_TRUE(archive.ok());

  // The limits are, in order, bytes per entry, bytes in total and number of entries. Each case
  // tightens one and leaves the others wide. With an entry cap of 1 MiB, small.bin (600 KiB)
  // passes and bomb.bin (8 MiB) does not; with a count of 2, the third entry, index 2, is refused.
  struct Case {
    const char* name;
    installer::Limits limits;
    std::string prefix;
  } cases[] = {
      {"entry cap", {1 << 20, 1ull << 30, 100}, "Lecture de 'bomb.bin' échouée : "},
      {"total cap", {1ull << 30, 1 << 20, 100}, "Lecture de 'bomb.bin' échouée : "},
      {"entry count cap", {1ull << 30, 1ull << 30, 2}, "Erreur lecture archive index 2: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(local.services());
    velmora::ServiceRegistryData registry;
    auto result = installer::install_archive(*archive, registry, c.limits);
    ASSERT_FALSE(result.ok());
    EXPECT_TRUE(result.error().starts_with(c.prefix)) << result.error();
    EXPECT_FALSE(fs::exists(local.services() / "notes/bomb.bin"));
  }
  velmora::ServiceRegistryData registry;
  // The same archive installs under wider limits: 8 MiB is below 16, the total is below 32, and a
  // count of 3 still admits exactly three entries. This shows that the failures above came from
  // the limits and not from the archive.
  EXPECT_TRUE(installer::install_archive(*archive, registry, {16 << 20, 32 << 20, 3}).ok());
  EXPECT_EQ(fs::file_size(local.services() / "notes/bomb.bin"), zeros.size());
}

// An update writes over the files it brings and deletes nothing else. Both old.txt, which the new
// package no longer has, and the user's data stay, while the registry keeps one entry per id.
TEST_F(InstallerTest, InstallingAgainReplacesTheEntryAndKeepsOtherFiles) {
  LocalAppData local;
  velmora::ServiceRegistryData registry;
  ASSERT_TRUE(
      installer::install_package(
          package(manifest_json("notes", "1.0.0"), {{"a.txt", "v1"}, {"old.txt", "old"}}), registry)
          .ok());
  write_file(local.services() / "notes/data/user.db", "user data");
  ASSERT_TRUE(installer::install_package(
                  package(manifest_json("notes", "1.1.0"), {{"a.txt", "v2"}}), registry)
                  .ok());
  ASSERT_EQ(registry.services.size(), 1u);
  EXPECT_EQ(registry.services.at("notes").manifest.version, "1.1.0");
  EXPECT_EQ(read_file(local.services() / "notes/a.txt"), "v2");
  EXPECT_EQ(read_file(local.services() / "notes/old.txt"), "old");
  EXPECT_EQ(read_file(local.services() / "notes/data/user.db"), "user data");
}

TEST_F(InstallerTest, UninstallRemovesTheEntryAndItsFolder) {
  LocalAppData local;
  velmora::ServiceRegistryData registry;
  ASSERT_TRUE(installer::install_package(package(manifest_json("notes")), registry).ok());
  ASSERT_TRUE(installer::install_package(package(manifest_json("agenda")), registry).ok());
  fs::path dir = local.services() / "notes";

  // An unknown id is an error and must leave the other entries alone.
  auto unknown = installer::uninstall("photos", registry);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error(), "Service 'photos' non trouvé dans le registre");
  EXPECT_EQ(registry.services.size(), 2u);

  platform::log::Capture capture;
  ASSERT_TRUE(installer::uninstall("notes", registry).ok());
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_FALSE(registry.services.contains("notes"));
  EXPECT_TRUE(capture.contains("Désinstallation du service 'notes' depuis " + dir.string()));
  EXPECT_TRUE(capture.contains("Service 'notes' désinstallé"));

  // A folder already deleted by hand is no error.
  fs::remove_all(local.services() / "agenda");
  ASSERT_TRUE(installer::uninstall("agenda", registry).ok());
  EXPECT_TRUE(capture.contains("Service 'agenda' désinstallé"));
}

// install_dir comes from the registry and may hold any path, so it is checked before anything is
// deleted. The entry goes in every case, even when the folder is refused, and the error then asks
// for manual removal.
TEST_F(InstallerTest, UninstallDeletesOnlyADirectChildOfTheServicesFolder) {
  LocalAppData local;
  TempDir outside;
  write_file(outside.path() / "keep/file.txt", "keep");
  fs::create_directories(local.services());
  fs::create_symlink(outside.path() / "keep", local.services() / "linked");

  auto manifest = *velmora::ServiceManifest::deserialize(manifest_json("x"));
  struct Case {
    const char* name;
    fs::path install_dir;
    // True only for the link: it is itself a direct child of the services folder, so it can be
    // removed, but its target must stay.
    bool deleted_ok;
  } cases[] = {
      {"folder elsewhere", outside.path() / "keep", false},
      {"the services folder itself", local.services(), false},
      {"a parent reference", local.services() / "..", false},
      {"a link to a folder elsewhere", local.services() / "linked", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    velmora::ServiceRegistryData registry;
    registry.services.emplace(
        "x", velmora::InstalledService{manifest, c.install_dir, c.install_dir / "bin/x", "", {}});
    auto result = installer::uninstall("x", registry);
    EXPECT_TRUE(registry.services.empty());
    EXPECT_EQ(result.ok(), c.deleted_ok);
    if (!result.ok()) {
      EXPECT_EQ(result.error(), "Suppression de " + c.install_dir.string() +
                                    " échouée : le dossier n'est pas directement dans le "
                                    "répertoire des services. Supprimez manuellement.");
    }
    EXPECT_EQ(read_file(outside.path() / "keep/file.txt"), "keep");
    EXPECT_TRUE(fs::exists(local.services()));
  }
  // symlink_status looks at the link itself. A plain exists on the path would follow it and answer
  // for the target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(local.services() / "linked")));
}

// Scan picks up folders that are on disk but not in the registry. One is usable if it is a real
// folder, has a readable manifest, a plain binary name and an existing binary, and its id is not
// yet registered.
TEST_F(InstallerTest, ScanRegistersOnlyUsableUnknownFolders) {
  LocalAppData local;
  auto make = [&](const std::string& folder, const std::string& manifest, bool with_binary,
                  const std::string& binary = "") {
    fs::path dir = local.services() / folder;
    write_file(dir / "service.manifest.json", manifest);
    if (with_binary) write_file(dir / "bin" / binary, "x");
  };
  make("good", manifest_json("good"), true, "good.exe");
  // The entry is keyed by the id in the manifest, not by the folder name, so this one appears as
  // "other-id".
  make("renamed", manifest_json("other-id", "1", ", \"binary_name\": \"run\""), true, "run");
  make("no-binary", manifest_json("no-binary"), false);
  make("bad-json", "{not json", true, "bad-json.exe");
  make("bad-binary-name", manifest_json("bbn", "1", ", \"binary_name\": \"../../x\""), true, "x");
  make("known", manifest_json("known"), true, "known.exe");
  make("twin-a", manifest_json("twin"), true, "twin.exe");
  make("twin-b", manifest_json("twin"), true, "twin.exe");
  make("invalid-id", manifest_json("has space"), true, "has space.exe");  // not validated
  // No binary_name: the id names the executable, and this one would reach out of bin/ to a file
  // that exists.
  make("id-with-separators", manifest_json("../../outside"), true, "unused");
  write_file(local.services() / "outside.exe", "x");
  write_file(local.services() / "loose-file", "x");
  // A link in place of a service folder, to a usable one outside: its target is never read.
  TempDir outside;
  write_file(outside.path() / "service.manifest.json", manifest_json("elsewhere"));
  write_file(outside.path() / "bin" / "elsewhere.exe", "x");
  fs::create_directory_symlink(outside.path(), local.services() / "linked");

  velmora::ServiceRegistryData registry;
  auto known_manifest = *velmora::ServiceManifest::deserialize(manifest_json("known"));
  // The made-up paths and the time "t" would be lost if scan overwrote an entry that is already
  // known.
  registry.services.emplace("known",
                            velmora::InstalledService{known_manifest, "/k", "/k/b", "t", {}});

  std::string first_twin;
  // Both twins are valid and the first one met wins. The order of a directory is unspecified, so
  // the expected winner is read from the disk with the same kind of walk instead of being fixed in
  // the test.
  for (auto& item : fs::directory_iterator(local.services())) {
    std::string n = item.path().filename().string();
    if (n.starts_with("twin-")) {
      first_twin = n;
      break;
    }
  }
  platform::log::Capture capture;
  service_manager::installer::scan(registry);

  std::vector<std::string> ids;
  for (const auto& [id, e] : registry.services) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"good", "has space", "known", "other-id", "twin"}));
  const auto& good = registry.services.at("good");
  EXPECT_EQ(good.install_dir, local.services() / "good");
  EXPECT_EQ(good.binary_path, local.services() / "good/bin/good.exe");
  // Scan cannot know when the service was installed, so the time stays empty.
  EXPECT_EQ(good.installed_at, "");
  EXPECT_EQ(registry.services.at("other-id").install_dir, local.services() / "renamed");
  EXPECT_EQ(registry.services.at("twin").install_dir, local.services() / first_twin);
  EXPECT_EQ(registry.services.at("known").installed_at, "t");
  // One line for each new entry: good, other-id, twin and has space. Known and rejected folders
  // are passed over without a message.
  EXPECT_EQ(capture.lines().size(), 4u);
  EXPECT_TRUE(capture.contains("Service détecté par scan : 'good' dans " +
                               (local.services() / "good").string()));
}

// On a first start there may be no services folder. Scan must treat that as empty and not create
// it.
TEST_F(InstallerTest, ScanWithoutServicesFolderDoesNothing) {
  LocalAppData local;
  velmora::ServiceRegistryData registry;
  installer::scan(registry);
  EXPECT_TRUE(registry.services.empty());
  EXPECT_FALSE(fs::exists(local.services()));
}

}  // namespace
}  // namespace central::test
