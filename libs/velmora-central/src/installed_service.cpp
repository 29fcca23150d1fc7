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
  json::FieldSet fields{"manifest", "install_dir", "binary_path", "installed_at", "updated_at"};
  InstalledService out;
  for (;;) {
    auto key = cursor.next_key();
    if (!key) return err(std::move(key).error());
    if (!*key) break;
    auto index = fields.find(**key);
    if (!index) {
      if (auto r = cursor.skip_value(); !r) return err(r.error());
      continue;
    }
    if (auto r = fields.mark(*index); !r) return err(r.error());
    switch (*index) {
      case 0: {
        auto manifest = detail::read_manifest(cursor);
        if (!manifest) return err(std::move(manifest).error());
        out.manifest = std::move(*manifest);
        break;
      }
      case 1:
      case 2: {
        auto text = cursor.read_string();
        if (!text) return err(std::move(text).error());
        (*index == 1 ? out.install_dir : out.binary_path) = std::filesystem::path(std::move(*text));
        break;
      }
      case 3: {
        auto text = cursor.read_string();
        if (!text) return err(std::move(text).error());
        out.installed_at = std::move(*text);
        break;
      }
      default: {
        auto text = cursor.read_optional_string();
        if (!text) return err(std::move(text).error());
        out.updated_at = std::move(*text);
        break;
      }
    }
  }
  if (auto r = fields.require({0, 1, 2, 3}); !r) return err(r.error());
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
    if (!write_path(w, service.install_dir)) return err(std::string(kInvalidPath));
    w.key("binary_path");
    if (!write_path(w, service.binary_path)) return err(std::string(kInvalidPath));
    w.key("installed_at");
    w.string(service.installed_at);
    w.key("updated_at");
    w.optional_string(service.updated_at);
    w.end_object();
  }
  w.end_object();
  w.end_object();
  return w.take();
}

Result<ServiceRegistryData, json::Error> read_registry(std::string_view text) {
  // Values under unknown keys are skipped whatever their depth; only what is read counts.
  auto events = json::tokenize(text, json::DepthRule::ReadValuesOnly);
  if (!events) return err(std::move(events).error());
  json::Cursor cursor(*events);
  if (auto r = cursor.begin_object("struct ServiceRegistryData"); !r) return err(r.error());
  json::FieldSet fields{"services"};
  ServiceRegistryData out;
  for (;;) {
    auto key = cursor.next_key();
    if (!key) return err(std::move(key).error());
    if (!*key) break;
    if (**key != "services") {
      if (auto r = cursor.skip_value(); !r) return err(r.error());
      continue;
    }
    if (auto r = fields.mark(0); !r) return err(r.error());
    if (auto r = cursor.begin_object("a map"); !r) return err(r.error());
    for (;;) {
      auto id = cursor.next_key();
      if (!id) return err(std::move(id).error());
      if (!*id) break;
      auto service = read_installed(cursor);
      if (!service) return err(std::move(service).error());
      // The later of two entries with the same id wins.
      out.services.insert_or_assign(std::move(**id), std::move(*service));
    }
  }
  if (auto r = fields.require({0}); !r) return err(r.error());
  return out;
}

}  // namespace velmora
