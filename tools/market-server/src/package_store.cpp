/*
 * Turns a folder of .vsp archives into packages held in memory and the catalogue that lists them.
 * load reads each file whole, checks its manifest, hashes its bytes and sorts the result, and
 * catalog relies on that order to pick the newest versions. catalog copies each manifest into an
 * entry and applies the checksum, signature and label steps in a fixed order, then catalog_answer
 * makes the JSON text. find_listed takes off the label that catalog added and leaves the search to
 * find, so a listed name leads back to its package.
 */
#include "package_store.h"

#include <platform/digest.h>
#include <platform/json_writer.h>
#include <platform/log.h>
#include <platform/time.h>
#include <platform/zip_reader.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>

namespace market_server {

namespace fs = std::filesystem;
namespace log = platform::log;

namespace {

// 1,048,576 bytes, the limit given to read_all for the manifest, since a small compressed entry
// can unpack to a very large text.
constexpr std::uint64_t kMaxManifestSize = 1u << 20;

// Binary mode matters because the checksum and size are taken from these bytes. An empty file
// gives an empty string, not nullopt: the failure that inserting nothing sets is on `s`, not on
// `in`.
std::optional<std::string> read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(s).str();
}

// The package's manifest, or why it has none.
platform::Result<velmora::ServiceManifest, std::string> read_manifest(std::string_view bytes) {
  // Each step needs the one before it, and the text of the first failure becomes the reason in
  // load's warning.
  auto archive = platform::zip::Reader::open_memory(bytes);
  if (!archive) return platform::err(archive.error().display());
  auto index = archive->find("service.manifest.json");
  if (!index) return platform::err(std::string("no service.manifest.json"));
  auto text = archive->read_all(*index, kMaxManifestSize);
  if (!text) return platform::err(text.error().display());
  auto manifest = velmora::ServiceManifest::deserialize(*text);
  if (!manifest) return platform::err(manifest.error().display());
  if (auto valid = manifest->validate(); !valid) return platform::err(valid.error().display());
  return std::move(*manifest);
}

// Falls back to the current time when the file's own cannot be read, so a package is not lost over
// its date.
std::string modified_at(const fs::path& path) {
  std::error_code ec;
  auto time = fs::last_write_time(path, ec);
  if (ec) return platform::now_rfc3339();
  // The file clock may count from another epoch than the system clock, so the time is converted
  // before it is formatted.
  return platform::rfc3339_utc(std::chrono::time_point_cast<std::chrono::system_clock::duration>(
      std::chrono::file_clock::to_sys(time)));
}

}  // namespace

platform::Result<PackageStore, std::string> PackageStore::load(const fs::path& folder) {
  std::error_code ec;
  std::vector<fs::path> files;
  for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    // The extension is compared exactly, so "a.VSP" is passed over, as is a folder named "a.vsp".
    if (it->path().extension() == ".vsp" && it->is_regular_file()) files.push_back(it->path());
  }
  // A failed step also ends the loop, so only `ec` tells a complete listing from a broken one.
  if (ec) return platform::err(folder.string() + ": " + ec.message());
  // Directories are listed in no set order. Sorting decides which of two duplicates is kept: a.vsp
  // wins over b.vsp.
  std::sort(files.begin(), files.end());

  PackageStore store;
  for (const fs::path& file : files) {
    auto bytes = read_bytes(file);
    if (!bytes) {
      log::warn(kLogTarget, "{}: unreadable, skipped", log::escape_control(file.string()));
      continue;
    }
    auto manifest = read_manifest(*bytes);
    if (!manifest) {
      log::warn(kLogTarget, "{}: {}, skipped", log::escape_control(file.string()),
                log::escape_control(manifest.error()));
      continue;
    }
    // find goes through the whole list, so it works here although the packages are not sorted yet.
    if (store.find(manifest->id, manifest->version) != nullptr) {
      log::warn(kLogTarget, "{}: {} {} already loaded, skipped", log::escape_control(file.string()),
                manifest->id, log::escape_control(manifest->version));
      continue;
    }
    // Hashed before the package is built, because the bytes are moved away there.
    std::string checksum = platform::sha256_hex(*bytes);
    store.packages_.push_back(
        Package{std::move(*manifest), std::move(*bytes), std::move(checksum), modified_at(file)});
  }
  // Versions compare as text, so "1.9.0" comes before "1.10.0": at the third character '9' is
  // greater than '1'.
  std::sort(store.packages_.begin(), store.packages_.end(), [](const Package& a, const Package& b) {
    if (a.manifest.id != b.manifest.id) return a.manifest.id < b.manifest.id;
    return a.manifest.version > b.manifest.version;
  });
  return store;
}

// The pointer leads into the store's own list and is good only while that list lives unchanged.
const Package* PackageStore::find(std::string_view id, std::string_view version) const {
  auto it = std::find_if(packages_.begin(), packages_.end(), [&](const Package& p) {
    return p.manifest.id == id && p.manifest.version == version;
  });
  return it == packages_.end() ? nullptr : &*it;
}

const Package* PackageStore::find_listed(std::string_view id, std::string_view version,
                                         Mislabel mislabel) const {
  // A reference to the parameter, so the cut below changes what find receives. With
  // Mislabel::Version, "1.0.0-bis" finds version 1.0.0, while plain "1.0.0" finds nothing because
  // it is not listed.
  std::string_view& listed = mislabel == Mislabel::Id ? id : version;
  if (mislabel != Mislabel::None) {
    if (!listed.ends_with(kMislabel)) return nullptr;
    listed.remove_suffix(kMislabel.size());
  }
  return find(id, version);
}

velmora::MarketCatalog PackageStore::catalog(bool newest_only, ChecksumMode checksums,
                                             Mislabel mislabel,
                                             const platform::ed25519::SigningKey* signer,
                                             const Signatures* signatures,
                                             std::string generated_at) const {
  velmora::MarketCatalog out;
  out.generated_at = std::move(generated_at);
  const std::string* previous_id = nullptr;
  for (const Package& p : packages_) {
    // Packages are sorted newest first within an id.
    if (newest_only && previous_id != nullptr && *previous_id == p.manifest.id) continue;
    previous_id = &p.manifest.id;
    velmora::MarketEntry entry{p.manifest, p.published_at, 0, true};
    entry.manifest.package_size = p.bytes.size();
    // Picks the checksum that gets signed. Tampered starts from the real one, so that the
    // signature belongs to the unchanged package. Wrong hashes the bytes plus an "x", which gives
    // a well-formed checksum that does not fit the package. Without a checksum, both signature
    // branches below are passed over.
    switch (checksums) {
      case ChecksumMode::Real:
      case ChecksumMode::Tampered:
        entry.manifest.checksum = p.checksum;
        break;
      case ChecksumMode::Wrong:
        entry.manifest.checksum = platform::sha256_hex(p.bytes + "x");
        break;
      default:
        entry.manifest.checksum.reset();
    }
    if (signer != nullptr && entry.manifest.checksum) {
      entry.signature = signer->sign_base64(*entry.manifest.checksum);
    } else if (signatures != nullptr && entry.manifest.checksum) {
      if (auto it = signatures->find(*entry.manifest.checksum); it != signatures->end()) {
        entry.signature = it->second;
      }
    }
    // Signed before: the served body no longer matches what was signed.
    if (checksums == ChecksumMode::Tampered) {
      entry.manifest.checksum = platform::sha256_hex(p.bytes + "x");
    }
    // Only the entry's copy is renamed; previous_id points at the stored id, so the newest-only
    // test still compares real ids.
    if (mislabel == Mislabel::Id) entry.manifest.id += kMislabel;
    if (mislabel == Mislabel::Version) entry.manifest.version += kMislabel;
    // Any source other than Tiers goes to the official list.
    auto& list = p.manifest.source == velmora::ServiceSource::Tiers ? out.community : out.official;
    list.push_back(std::move(entry));
  }
  return out;
}

std::string catalog_answer(const velmora::MarketCatalog& catalog) {
  velmora::MarketResponse answer{true, catalog, std::nullopt};
  platform::json::Writer writer;
  answer.serialize(writer);
  return writer.take();
}

}  // namespace market_server
