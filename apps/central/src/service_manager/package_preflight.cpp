/*
 * Screens a package held in memory before installation, reading the manifest first and the disk
 * space second, so a wrong package is reported ahead of a full disk. What cannot be read counts as
 * a pass: only a proven mismatch or shortage gives an error. Byte sums saturate instead of
 * wrapping, and the same size formatter serves both figures of the shortage message.
 */
#include "service_manager/package_preflight.h"

#include "service_manager/installer.h"

#include <platform/zip_reader.h>
#include <velmora/manifest.h>

#include <fmt/format.h>
#include <sys/statvfs.h>

#include <limits>
#include <optional>
#include <system_error>

namespace central::service_manager::package_preflight {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Comparing with kMax - b, which cannot underflow, detects the overflow before it happens.
std::uint64_t add(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }

// `bytes` in tenths of `unit`, rounded half up.
std::uint64_t tenths(std::uint64_t bytes, std::uint64_t unit) {
  const std::uint64_t tenth = unit / 10;
  // Rounding on the remainder avoids adding half a tenth to bytes, which could overflow near the
  // maximum.
  return bytes / tenth + (bytes % tenth >= tenth / 2 ? 1 : 0);
}

// "1 234,5": thousands apart by a no-break space, as French writes them.
std::string decimal_text(std::uint64_t tenths_value) {
  std::string whole = std::to_string(tenths_value / 10);
  // Goes from right to left so that an insertion never shifts the positions still to come: 1234567
  // is split at 4, then at 1.
  for (std::size_t i = whole.size(); i > 3; i -= 3) whole.insert(i - 3, "\u00a0");
  return fmt::format("{},{}", whole, tenths_value % 10);
}

std::optional<velmora::ServiceManifest> read_manifest(const platform::zip::Reader& archive) {
  auto index = archive.find("service.manifest.json");
  if (!index) return std::nullopt;
  auto text = archive.read_all(*index, installer::kMaxManifestSize);
  if (!text) return std::nullopt;
  auto manifest = velmora::ServiceManifest::deserialize(*text);
  if (!manifest) return std::nullopt;
  return std::move(*manifest);
}

}  // namespace

std::string size_text(std::uint64_t bytes) {
  constexpr std::uint64_t kKo = 1000, kMo = 1000 * kKo, kGo = 1000 * kMo;
  // The limit is 10 000 tenths, or 1 000 units: 999 949 bytes give 9 999 and stay "999,9 Ko",
  // while 999 950 round to 10 000 and move on to "1,0 Mo".
  if (std::uint64_t ko = tenths(bytes, kKo); ko < 10'000) return decimal_text(ko) + " Ko";
  if (std::uint64_t mo = tenths(bytes, kMo); mo < 10'000) return decimal_text(mo) + " Mo";
  return decimal_text(tenths(bytes, kGo)) + " Go";
}

std::uint64_t required_space(std::uint64_t unpacked) {
  // The tenth is rounded up: 11 bytes reserve 2 more.
  return add(add(unpacked, unpacked / 10 + (unpacked % 10 != 0 ? 1 : 0)), kSpareBytes);
}

std::optional<std::uint64_t> free_space(const fs::path& folder) {
  fs::path probe = folder.empty() ? fs::path(".") : folder;
  std::error_code ec;
  while (!fs::exists(probe, ec)) {
    if (!probe.has_relative_path()) break;
    // A relative path runs out of parents and ends at the current folder: "a/b", "a", then ".".
    probe = probe.has_parent_path() && probe.parent_path() != probe ? probe.parent_path()
                                                                    : fs::path(".");
  }
  struct statvfs st;
  if (::statvfs(probe.c_str(), &st) != 0) return std::nullopt;
  // Widened before multiplying; f_bavail counts blocks of f_frsize bytes.
  return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

platform::Result<void, std::string> check(std::string_view bytes, std::string_view id,
                                          std::string_view version, const fs::path& services_dir) {
  auto archive = platform::zip::Reader::open_memory(bytes);
  if (!archive) return {};
  if (auto manifest = read_manifest(*archive)) {
    if (manifest->id != id) {
      return platform::err(
          fmt::format("Paquet non vérifié : identifiant {} au lieu de {}", manifest->id, id));
    }
    if (manifest->version != version) {
      return platform::err(
          fmt::format("Paquet non vérifié : version {} au lieu de {}", manifest->version, version));
    }
  }
  std::uint64_t unpacked = 0;
  for (const platform::zip::Entry& entry : archive->entries()) unpacked = add(unpacked, entry.size);
  const std::uint64_t required = required_space(unpacked);
  auto free = free_space(services_dir);
  // Exactly the required space is enough.
  if (free && *free < required) {
    return platform::err(fmt::format("Espace disque insuffisant : {} requis, {} disponibles",
                                     size_text(required), size_text(*free)));
  }
  return {};
}

}  // namespace central::service_manager::package_preflight
