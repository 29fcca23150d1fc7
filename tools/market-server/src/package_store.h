// The market server's packages: every .vsp file of one folder, read once at start-up. Each
// package's manifest is read from the archive with the core library's reader and validated; its
// checksum (SHA-256, 64 lower-case hex digits) and size come from the file's real bytes. The
// catalogue answer is built from them. Immutable once loaded: safe from any thread.
#pragma once

#include <velmora/manifest.h>
#include <velmora/market.h>

#include "signatures.h"

#include <platform/result.h>
#include <platform/signature.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace market_server {

inline constexpr const char* kLogTarget = "market_server";

struct Package {
  velmora::ServiceManifest manifest;
  std::string bytes;
  std::string checksum;      // SHA-256 of `bytes`
  std::string published_at;  // the file's modification time, RFC 3339
};

// What the catalogue publishes as checksums; the faults are for the hub's tests. Tampered: the
// package is served with one byte more and listed with that body's checksum, under the signature
// of the real one (a package changed by someone without the key).
enum class ChecksumMode { Real, Wrong, Missing, Tampered };

// Faults for the hub's tests: every entry listed under another id or version than its package's
// manifest holds (the listed one with kMislabel after it); the package route takes the listed
// names.
enum class Mislabel { None, Id, Version };
inline constexpr std::string_view kMislabel = "-bis";

class PackageStore {
 public:
  // Reads every "*.vsp" file of `folder` in name order. A file that cannot be read, is not a zip
  // archive or holds no valid manifest is skipped with a warning, as is a second package with
  // the same id and version. Fails only when the folder cannot be listed.
  static platform::Result<PackageStore, std::string> load(const std::filesystem::path& folder);

  const std::vector<Package>& packages() const { return packages_; }
  // The package with exactly this id and version.
  const Package* find(std::string_view id, std::string_view version) const;
  // The package the catalogue lists under this id and version.
  const Package* find_listed(std::string_view id, std::string_view version,
                             Mislabel mislabel) const;

  // The catalogue: official (source "officiel") and community ("tiers") lists, each by id and,
  // within an id, newest version first (versions compared byte by byte, as the hub does). With
  // `newest_only`, one entry per id. Every entry is downloadable, with its package's size, and
  // carries `signer`'s signature of its checksum text when there is a signer and a checksum;
  // without a signer, the one `signatures` holds for that checksum, if any.
  velmora::MarketCatalog catalog(bool newest_only, ChecksumMode checksums, Mislabel mislabel,
                                 const platform::ed25519::SigningKey* signer,
                                 const Signatures* signatures, std::string generated_at) const;

 private:
  std::vector<Package> packages_;  // sorted by id, then version descending
};

// The JSON text of a successful answer carrying `catalog`.
std::string catalog_answer(const velmora::MarketCatalog& catalog);

}  // namespace market_server
