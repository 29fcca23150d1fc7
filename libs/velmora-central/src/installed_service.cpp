/*
 * Converts the registry of installed services between its in-memory map and JSON text. Reading
 * goes from read_registry through the services map to one record per id, and hands the nested
 * manifest to the shared manifest reader on the same cursor, so each reader has to consume exactly
 * its own value. Writing walks the map and gives up with a message at the first path that is not
 * valid UTF-8, so a caller gets a whole document or none.
 */
#include <velmora/installed_service.h>

#include <platform/json_writer.h>
#include <platform/unicode.h>

namespace velmora {

namespace json = platform::json;
using platform::err;
using platform::Result;

namespace {

constexpr std::string_view kInvalidPath = "path contains invalid UTF-8 characters";

Result<InstalledService, json::Error> read_installed(json::Cursor& cursor) {
  if (auto r = cursor.begin_object("struct InstalledService"); !r) return err(r.error());
  json::FieldSet fields{"manifest",     "install_dir", "binary_path",
                        "installed_at", "updated_at",  "fingerprinted"};
  InstalledService out;
  auto read = json::read_members(cursor, fields, [&](std::size_t index) {
    // The index is the key's position in `fields`, so the key list, these cases and the numbers
    // given to require() have to change together.
    switch (index) {
      case 0:
        return json::store(detail::read_manifest(cursor), out.manifest);
      case 1:
        return json::store(cursor.read_string(), out.install_dir);
      case 2:
        return json::store(cursor.read_string(), out.binary_path);
      case 3:
        return json::store(cursor.read_string(), out.installed_at);
      case 4:
        return json::store(cursor.read_optional_string(), out.updated_at);
      default:
        return json::store(cursor.read_bool(), out.fingerprinted);
    }
  });
  if (!read) return err(std::move(read).error());
  // updated_at may be missing, and so may fingerprinted, which write_registry leaves out when it
  // is false.
  if (auto r = fields.require({0, 1, 2, 3}); !r) return err(r.error());
  return out;
}

Result<ServiceRegistryData, json::Error> read_services(json::Cursor& cursor) {
  if (auto r = cursor.begin_object("struct ServiceRegistryData"); !r) return err(r.error());
  json::FieldSet fields{"services"};
  ServiceRegistryData out;
  auto read = json::read_members(cursor, fields, [&](std::size_t) -> Result<void, json::Error> {
    if (auto r = cursor.begin_object("a map"); !r) return r;
    for (;;) {
      auto id = cursor.next_key();
      if (!id) return err(std::move(id).error());
      // A key result without a key marks the end of the map, so an empty map gives an empty
      // registry, not an error.
      if (!*id) return {};
      auto service = read_installed(cursor);
      if (!service) return err(std::move(service).error());
      // The later of two entries with the same id wins.
      out.services.insert_or_assign(std::move(**id), std::move(*service));
    }
  });
  if (!read) return err(std::move(read).error());
  if (auto r = fields.require({0}); !r) return err(r.error());
  return out;
}

// Paths are written in their native text; one that is not valid UTF-8 cannot go into JSON.
bool write_path(json::Writer& w, const std::filesystem::path& path) {
  const std::string& text = path.native();
  if (!platform::unicode::is_valid_utf8(text)) return false;
  w.string(text);
  return true;
}

}  // namespace

Result<std::string, std::string> write_registry(const ServiceRegistryData& registry) {
  json::Writer w(json::Writer::Style::Pretty);
  w.begin_object();
  w.key("services");
  w.begin_object();
  for (const auto& [id, service] : registry.services) {
    w.key(id);
    w.begin_object();
    w.key("manifest");
    service.manifest.serialize(w);
    w.key("install_dir");
    // The key is already in the writer when a path is refused; returning here discards the
    // half-built text with the local writer.
    if (!write_path(w, service.install_dir)) return err(std::string(kInvalidPath));
    w.key("binary_path");
    if (!write_path(w, service.binary_path)) return err(std::string(kInvalidPath));
    w.key("installed_at");
    w.string(service.installed_at);
    w.key("updated_at");
    w.optional_string(service.updated_at);
    // Written only when true; a false flag is expressed by the missing key.
    if (service.fingerprinted) {
      w.key("fingerprinted");
      w.boolean(true);
    }
    w.end_object();
  }
  w.end_object();
  w.end_object();
  return w.take();
}

Result<ServiceRegistryData, json::Error> read_registry(std::string_view text) {
  // Values under unknown keys are skipped whatever their depth; only what is read counts.
  return json::read_document(text, json::DepthRule::ReadValuesOnly, read_services);
}

}  // namespace velmora
