// The service manifest: the record that describes one installable service, with its JSON reading
// (strict, see platform/json_reader.h), its JSON writing (all eighteen keys in declared order) and
// the installer's check `validate`. The record is a plain value; every function here is pure and
// safe from any thread.
#pragma once

#include <platform/json_reader.h>
#include <platform/json_writer.h>
#include <platform/result.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

enum class ServiceType { InterneUlv, SurfaceWeb, InterUlv };
enum class ServiceSource { Officiel, Tiers };
enum class ExecutionMode { Standalone, Background };
enum class ServicePermission { Lattis, Storage, Identity, Accounting, Calendar, Notifications };

// The JSON texts of the enumerations ("interne_ulv", "officiel", "standalone", "lattis"…).
std::string_view to_text(ServiceType value);
std::string_view to_text(ServiceSource value);
std::string_view to_text(ExecutionMode value);
std::string_view to_text(ServicePermission value);

// Executable file names per platform; read and written only as the value of `platforms`.
struct PlatformBinaries {
  std::optional<std::string> windows_x64, linux_x64, macos_arm64;
  bool operator==(const PlatformBinaries&) const = default;
};

// The error of `ServiceManifest::validate`. `value` is the key of the empty field (MissingField),
// the whole id (InvalidId) or the JSON reader's message (Json).
struct ManifestError {
  enum class Kind { MissingField, InvalidId, Json } kind;
  std::string value;
  // "champ requis manquant : id", "identifiant invalide : 'a b' (…)", "erreur de parsing JSON : …"
  std::string display() const;
};

struct ServiceManifest {
  std::string id, name, description, icon, version;
  ServiceType service_type = ServiceType::InterneUlv;
  ServiceSource source = ServiceSource::Officiel;
  std::string developer, min_central_version;
  std::vector<std::string> dependencies;
  std::vector<ServicePermission> permissions;
  std::vector<std::string> tags;
  std::optional<std::string> homepage, checksum;
  std::optional<std::uint64_t> package_size;
  ExecutionMode execution_mode = ExecutionMode::Standalone;
  std::optional<std::string> binary_name;
  PlatformBinaries platforms;

  bool operator==(const ServiceManifest&) const = default;

  // Reads one manifest document: exactly one JSON object, known keys by exact name, unknown keys
  // skipped, a repeated key refused, the first missing required key named in declared order.
  // Never returns a partial manifest.
  static platform::Result<ServiceManifest, platform::json::Error> deserialize(
      std::string_view json);
  // Writes the manifest as one object with all eighteen keys in declared order (absent optional
  // values as null). The layout is the writer's.
  void serialize(platform::json::Writer& writer) const;
  // The installer's checks, in order: id not empty, id at most 64 bytes of [A-Za-z0-9_-], name,
  // version and developer not empty. The first failure decides.
  platform::Result<void, ManifestError> validate() const;
};

// The indented form written to service.manifest.json (two spaces, no final line feed).
std::string to_pretty_json(const ServiceManifest& manifest);

namespace detail {
// Reads a manifest object at the cursor's place (used by the registry reader).
platform::Result<ServiceManifest, platform::json::Error> read_manifest(
    platform::json::Cursor& cursor);
// Writes the eighteen members without the braces around them (the market entry adds its own).
void write_manifest_members(const ServiceManifest& manifest, platform::json::Writer& writer);
}  // namespace detail

}  // namespace velmora
