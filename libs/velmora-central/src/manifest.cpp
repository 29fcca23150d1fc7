/*
 * Reads, checks and writes service manifests. The reader feeds one member at a time into
 * ManifestFields, which dispatches on the key's position, collects the values in a ServiceManifest
 * and looks for missing required keys only in finish(). Enum values are read as an index into the
 * text tables below, and the writer uses the same tables the other way round. Parsing and
 * validation are separate steps: a manifest that parses can still have an empty name or a
 * malformed id, which validate() reports.
 */
#include <velmora/manifest.h>

#include "manifest_fields.h"

#include <array>

namespace velmora {

namespace json = platform::json;
using platform::err;
using platform::Result;

namespace {

// In this and the next three tables, a text's position is the numeric value of its enumerator:
// reading casts the index to the enum, and to_text indexes with the enum. Reordering a table or
// its enum alone would change meanings without a compile error.
constexpr std::array<std::string_view, 3> kServiceTypes = {"interne_ulv", "surface_web",
                                                           "inter_ulv"};
constexpr std::array<std::string_view, 2> kSources = {"officiel", "tiers"};
constexpr std::array<std::string_view, 2> kModes = {"standalone", "background"};
constexpr std::array<std::string_view, 6> kPermissions = {
    "lattis", "storage", "identity", "accounting", "calendar", "notifications"};

// Positions of the keys in the list of the ManifestFields constructor. accept() casts the found
// index to Field, so both lists must keep the same order. kPermissionsField has its longer name
// because kPermissions is the text table.
enum Field : std::size_t {
  kId,
  kName,
  kDescription,
  kIcon,
  kVersion,
  kServiceType,
  kSource,
  kDeveloper,
  kMinCentralVersion,
  kDependencies,
  kPermissionsField,
  kTags,
  kHomepage,
  kChecksum,
  kPackageSize,
  kExecutionMode,
  kBinaryName,
  kPlatforms,
};

// Stores a value read after converting it (an enum from its index).
template <typename T, typename F>
Result<void, json::Error> assign(Result<T, json::Error> read, F&& store) {
  // A failed read returns before `store` runs, so the target member keeps its earlier value.
  if (!read) return err(std::move(read).error());
  store(std::move(*read));
  return {};
}

Result<PlatformBinaries, json::Error> read_platforms(json::Cursor& cursor) {
  if (auto r = cursor.begin_object("struct PlatformBinaries"); !r) return err(r.error());
  json::FieldSet fields{"windows_x64", "linux_x64", "macos_arm64"};
  PlatformBinaries out;
  // Slot i receives the value of key i, so this array follows the order of `fields`.
  std::optional<std::string>* slots[] = {&out.windows_x64, &out.linux_x64, &out.macos_arm64};
  auto read = json::read_members(cursor, fields, [&](std::size_t index) {
    return json::store(cursor.read_optional_string(), *slots[index]);
  });
  if (!read) return err(std::move(read).error());
  // There is no require() call, so an object that names no platform is accepted.
  return out;
}

Result<std::vector<ServicePermission>, json::Error> read_permissions(json::Cursor& cursor) {
  if (auto r = cursor.begin_array("a sequence"); !r) return err(r.error());
  std::vector<ServicePermission> out;
  while (!cursor.end_array()) {
    // One entry that cannot be read fails the whole list instead of being dropped. Accepted
    // entries keep their order, and repeats are kept too.
    auto index = cursor.read_enum(kPermissions);
    if (!index) return err(std::move(index).error());
    out.push_back(static_cast<ServicePermission>(*index));
  }
  return out;
}

// Spells out ASCII ranges, so the result does not depend on the locale. An accented letter fails,
// since in UTF-8 it consists of bytes outside these ranges.
bool is_id_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

}  // namespace

std::string_view to_text(ServiceType value) {
  return kServiceTypes[static_cast<std::size_t>(value)];
}
std::string_view to_text(ServiceSource value) { return kSources[static_cast<std::size_t>(value)]; }
std::string_view to_text(ExecutionMode value) { return kModes[static_cast<std::size_t>(value)]; }
std::string_view to_text(ServicePermission value) {
  return kPermissions[static_cast<std::size_t>(value)];
}

std::string ManifestError::display() const {
  // What `value` holds depends on the kind: validate() puts the field name there for MissingField
  // and the whole rejected id for InvalidId.
  switch (kind) {
    case Kind::MissingField:
      return "champ requis manquant : " + value;
    case Kind::InvalidId:
      return "identifiant invalide : '" + value +
             "' (alphanumérique, _ ou - uniquement, max 64 car.)";
    case Kind::Json:
    default:
      return "erreur de parsing JSON : " + value;
  }
}

namespace detail {

ManifestFields::ManifestFields()
    : fields_{"id",
              "name",
              "description",
              "icon",
              "version",
              "service_type",
              "source",
              "developer",
              "min_central_version",
              "dependencies",
              "permissions",
              "tags",
              "homepage",
              "checksum",
              "package_size",
              "execution_mode",
              "binary_name",
              "platforms"} {}

// Lets a caller test a key without consuming a value or marking the key as seen.
bool ManifestFields::knows(std::string_view key) const { return fields_.find(key).has_value(); }

Result<void, json::Error> ManifestFields::accept(std::string_view key, json::Cursor& value) {
  auto index = fields_.find(key);
  // The unknown value still has to be consumed, or the caller's next next_key() would start on it
  // instead of on the following member.
  if (!index) return value.skip_value();
  // A repeated key is refused before its value is looked at.
  if (auto r = fields_.mark(*index); !r) return r;
  ServiceManifest& m = manifest_;
  // These helpers bind the shared steps to `value`, so that each case below names only its target
  // member.
  auto set_text = [&](std::string& slot) { return json::store(value.read_string(), slot); };
  auto set_optional = [&](std::optional<std::string>& slot) {
    return json::store(value.read_optional_string(), slot);
  };
  auto set_list = [&](std::vector<std::string>& slot) {
    return json::store(value.read_string_list(), slot);
  };
  switch (static_cast<Field>(*index)) {
    case kId:
      return set_text(m.id);
    case kName:
      return set_text(m.name);
    case kDescription:
      return set_text(m.description);
    case kIcon:
      return set_text(m.icon);
    case kVersion:
      return set_text(m.version);
    case kServiceType:
      return assign(value.read_enum(kServiceTypes),
                    [&](std::size_t i) { m.service_type = static_cast<ServiceType>(i); });
    case kSource:
      return assign(value.read_enum(kSources),
                    [&](std::size_t i) { m.source = static_cast<ServiceSource>(i); });
    case kDeveloper:
      return set_text(m.developer);
    case kMinCentralVersion:
      return set_text(m.min_central_version);
    case kDependencies:
      return set_list(m.dependencies);
    case kPermissionsField:
      return json::store(read_permissions(value), m.permissions);
    case kTags:
      return set_list(m.tags);
    case kHomepage:
      return set_optional(m.homepage);
    case kChecksum:
      return set_optional(m.checksum);
    case kPackageSize:
      return json::store(value.read_optional_u64(), m.package_size);
    case kExecutionMode:
      return assign(value.read_enum(kModes),
                    [&](std::size_t i) { m.execution_mode = static_cast<ExecutionMode>(i); });
    case kBinaryName:
      return set_optional(m.binary_name);
    // The default label shares the last case so that every path returns a result.
    case kPlatforms:
    default:
      return json::store(read_platforms(value), m.platforms);
  }
}

Result<ServiceManifest, json::Error> ManifestFields::finish() && {
  // Nine of the eighteen keys are required; the others, from dependencies to platforms, may be
  // missing and keep the value a new ServiceManifest gives them. Required means present only: an
  // empty name passes here and is caught by validate().
  if (auto r = fields_.require({kId, kName, kDescription, kIcon, kVersion, kServiceType, kSource,
                                kDeveloper, kMinCentralVersion});
      !r) {
    return err(r.error());
  }
  // The manifest is a member, not a local, so without the move it would be copied. This empties
  // the object, which is why finish() can be called only on an rvalue.
  return std::move(manifest_);
}

Result<ServiceManifest, json::Error> read_manifest(json::Cursor& cursor) {
  if (auto r = cursor.begin_object("struct ServiceManifest"); !r) return err(r.error());
  ManifestFields fields;
  for (;;) {
    auto key = cursor.next_key();
    if (!key) return err(std::move(key).error());
    // The end of the object; the required keys can be judged only now, since members may come in
    // any order.
    if (!*key) break;
    if (auto r = fields.accept(**key, cursor); !r) return err(r.error());
  }
  return std::move(fields).finish();
}

}  // namespace detail

Result<ServiceManifest, json::Error> ServiceManifest::deserialize(std::string_view json) {
  // Values under unknown keys are skipped whatever their depth; only what is read counts.
  return json::read_document(json, json::DepthRule::ReadValuesOnly, detail::read_manifest);
}

void ServiceManifest::serialize(json::Writer& w) const {
  w.begin_object();
  // Only the braces are added here. MarketEntry::serialize writes the same members inside its own
  // object, next to the entry's keys.
  detail::write_manifest_members(*this, w);
  w.end_object();
}

namespace detail {

void write_manifest_members(const ServiceManifest& m, json::Writer& w) {
  // The binding has to name every member of ServiceManifest in declaration order. A field added to
  // the struct therefore stops this from compiling until it is handled here as well.
  const auto& [id, name, description, icon, version, service_type, source, developer,
               min_central_version, dependencies, permissions, tags, homepage, checksum,
               package_size, execution_mode, binary_name, platforms] = m;
  w.key("id");
  w.string(id);
  w.key("name");
  w.string(name);
  w.key("description");
  w.string(description);
  w.key("icon");
  w.string(icon);
  w.key("version");
  w.string(version);
  w.key("service_type");
  w.string(to_text(service_type));
  w.key("source");
  w.string(to_text(source));
  w.key("developer");
  w.string(developer);
  w.key("min_central_version");
  w.string(min_central_version);
  w.key("dependencies");
  w.string_list(dependencies);
  w.key("permissions");
  w.begin_array();
  for (ServicePermission p : permissions) w.string(to_text(p));
  w.end_array();
  w.key("tags");
  w.string_list(tags);
  w.key("homepage");
  w.optional_string(homepage);
  w.key("checksum");
  w.optional_string(checksum);
  w.key("package_size");
  // A missing size is written as null rather than left out, so the key is present in every written
  // manifest.
  if (package_size) {
    w.u64(*package_size);
  } else {
    w.null();
  }
  w.key("execution_mode");
  w.string(to_text(execution_mode));
  w.key("binary_name");
  w.optional_string(binary_name);
  w.key("platforms");
  w.begin_object();
  w.key("windows_x64");
  w.optional_string(platforms.windows_x64);
  w.key("linux_x64");
  w.optional_string(platforms.linux_x64);
  w.key("macos_arm64");
  w.optional_string(platforms.macos_arm64);
  w.end_object();
}

}  // namespace detail

// Reports only the first problem, in the order id, name, version, developer. Other fields that may
// be empty, such as description, are not checked.
Result<void, ManifestError> ServiceManifest::validate() const {
  using Kind = ManifestError::Kind;
  if (id.empty()) return err(ManifestError{Kind::MissingField, "id"});
  // The size is in bytes: 64 passes and 65 is refused. Checking it first also bounds the loop
  // below.
  if (id.size() > 64) return err(ManifestError{Kind::InvalidId, id});
  for (char c : id) {
    if (!is_id_char(c)) return err(ManifestError{Kind::InvalidId, id});
  }
  if (name.empty()) return err(ManifestError{Kind::MissingField, "name"});
  if (version.empty()) return err(ManifestError{Kind::MissingField, "version"});
  if (developer.empty()) return err(ManifestError{Kind::MissingField, "developer"});
  return {};
}

std::string to_pretty_json(const ServiceManifest& manifest) {
  json::Writer writer(json::Writer::Style::Pretty);
  manifest.serialize(writer);
  return writer.take();
}

}  // namespace velmora
