// The checks a verified package passes before an installation stops or writes anything: its
// manifest names the service and version that were asked for, and the services folder's file
// system has room for it. Also the French size texts the hub shows ("12,4 Mo"). Pure reads of
// the package and one statvfs call: safe from any thread, blocking.
#pragma once

#include <platform/result.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace central::service_manager::package_preflight {

// Room kept free beyond the unpacked size: a tenth of it, plus this.
inline constexpr std::uint64_t kSpareBytes = 16ull << 20;

// Decimal units with one decimal and a comma: "512,0 Ko" below 1 Mo, "12,4 Mo", "1,2 Go" from
// 1 000 Mo; the unit is chosen after rounding, so 999 999 bytes read "1,0 Mo".
std::string size_text(std::uint64_t bytes);

// What must be free to unpack entries of `unpacked` bytes in all: that, a tenth of it and
// kSpareBytes (saturating).
std::uint64_t required_space(std::uint64_t unpacked);

// Bytes an unprivileged writer may still use on the file system of `folder`, or of its nearest
// existing parent when it does not exist yet; none when that cannot be read.
std::optional<std::uint64_t> free_space(const std::filesystem::path& folder);

// Checks the package in `bytes` against the id and version asked for, then the room on the file
// system of `services_dir`. Errors: "Paquet non vérifié : identifiant <manifest id> au lieu de
// <id>", "Paquet non vérifié : version <manifest version> au lieu de <version>", "Espace disque
// insuffisant : <requis> requis, <libre> disponibles". A package that is no zip archive or whose
// manifest cannot be read passes what it cannot be checked for: the installer refuses it with
// its own text before writing anything.
platform::Result<void, std::string> check(std::string_view bytes, std::string_view id,
                                          std::string_view version,
                                          const std::filesystem::path& services_dir);

}  // namespace central::service_manager::package_preflight
