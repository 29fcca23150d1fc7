// The records of the installed-services registry (registry.json): one InstalledService per
// service, keyed by service id in ServiceRegistryData, with their pretty JSON writing and strict
// reading. Pure transformations over values: they touch no file and are safe from any thread.
#pragma once

#include <velmora/manifest.h>

#include <platform/json_reader.h>
#include <platform/result.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace velmora {

struct InstalledService {
  ServiceManifest manifest;
  std::filesystem::path install_dir, binary_path;
  std::string installed_at;  // RFC 3339 in UTC; empty for an entry found by the folder scan
  std::optional<std::string> updated_at;
  // Installed by a hub that records the install folder's fingerprint, so a folder without one
  // has lost it; false for a folder installed before (key "fingerprinted", written only when
  // true: older hubs skip it, and their entries read as false).
  bool fingerprinted = false;
  bool operator==(const InstalledService&) const = default;
};

// The whole content of registry.json. The map has no defined order: nothing may rely on it.
struct ServiceRegistryData {
  std::unordered_map<std::string, InstalledService> services;
  bool operator==(const ServiceRegistryData&) const = default;
};

// The pretty text of the registry (two-space indent, no final line feed), or
// "path contains invalid UTF-8 characters" when a path's text is not valid UTF-8.
platform::Result<std::string, std::string> write_registry(const ServiceRegistryData& registry);
// Reads a registry document; the later of two entries with the same service id wins. Manifests are
// read but not validated.
platform::Result<ServiceRegistryData, platform::json::Error> read_registry(std::string_view json);

}  // namespace velmora
