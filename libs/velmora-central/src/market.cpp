#include <velmora/market.h>

#include "manifest_fields.h"

#include <span>
#include <utility>

namespace velmora {

namespace json = platform::json;
using platform::err;
using platform::Result;

namespace {

Result<std::vector<MarketEntry>, json::Error> read_entries(json::Cursor& cursor) {
  if (auto r = cursor.begin_array("a sequence"); !r) return err(r.error());
  std::vector<MarketEntry> out;
  while (!cursor.end_array()) {
    auto entry = MarketEntry::deserialize(cursor);
    if (!entry) return err(std::move(entry).error());
    out.push_back(std::move(*entry));
  }
  return out;
}

}  // namespace

Result<MarketEntry, json::Error> MarketEntry::deserialize(json::Cursor& cursor) {
  if (auto r = cursor.begin_object("struct MarketEntry"); !r) return err(r.error());
  json::FieldSet own{"published_at", "download_count", "downloadable"};
  MarketEntry out;
  // Every member that is not the entry's own, in document order, repeats included. The spans
  // point into the cursor's events, which outlive this call.
  std::vector<std::pair<std::string, std::span<const json::Event>>> buffer;
  for (;;) {
    auto key = cursor.next_key();
    if (!key) return err(std::move(key).error());
    if (!*key) break;
    auto index = own.find(**key);
    if (!index) {
      auto value = cursor.take_value();
      if (!value) return err(std::move(value).error());
      buffer.emplace_back(std::move(**key), *value);
      continue;
    }
    if (auto r = own.mark(*index); !r) return err(r.error());
    switch (*index) {
      case 0: {
        auto text = cursor.read_string();
        if (!text) return err(std::move(text).error());
        out.published_at = std::move(*text);
        break;
      }
      case 1: {
        auto count = cursor.read_u64();
        if (!count) return err(std::move(count).error());
        out.download_count = *count;
        break;
      }
      default: {
        auto flag = cursor.read_bool();
        if (!flag) return err(std::move(flag).error());
        out.downloadable = *flag;
        break;
      }
    }
  }
  if (auto r = own.require({0, 1, 2}); !r) return err(r.error());

  // Replay the buffered manifest members, in order, into the manifest reader; members that the
  // manifest does not know are dropped unread.
  detail::ManifestFields manifest;
  for (const auto& [key, events] : buffer) {
    if (!manifest.knows(key)) continue;
    json::Cursor value(events);
    if (auto r = manifest.accept(key, value); !r) return err(r.error());
  }
  auto read = std::move(manifest).finish();
  if (!read) return err(std::move(read).error());
  out.manifest = std::move(*read);
  return out;
}

Result<MarketCatalog, json::Error> MarketCatalog::deserialize(json::Cursor& cursor) {
  if (auto r = cursor.begin_object("struct MarketCatalog"); !r) return err(r.error());
  json::FieldSet fields{"official", "community", "generated_at"};
  MarketCatalog out;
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
    if (*index == 2) {
      auto text = cursor.read_string();
      if (!text) return err(std::move(text).error());
      out.generated_at = std::move(*text);
      continue;
    }
    auto entries = read_entries(cursor);
    if (!entries) return err(std::move(entries).error());
    (*index == 0 ? out.official : out.community) = std::move(*entries);
  }
  if (auto r = fields.require({0, 1, 2}); !r) return err(r.error());
  return out;
}

Result<MarketResponse, json::Error> MarketResponse::deserialize(std::string_view json) {
  auto events = json::tokenize(json, json::DepthRule::ReadValuesOnly);
  if (!events) return err(std::move(events).error());
  json::Cursor cursor(*events);
  if (auto r = cursor.begin_object("struct MarketResponse"); !r) return err(r.error());
  json::FieldSet fields{"success", "data", "error"};
  MarketResponse out;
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
        auto flag = cursor.read_bool();
        if (!flag) return err(std::move(flag).error());
        out.success = *flag;
        break;
      }
      case 1: {
        if (cursor.peek_is(json::EventKind::Null)) {
          if (auto r = cursor.skip_value(); !r) return err(r.error());
          out.data.reset();
          break;
        }
        auto catalog = MarketCatalog::deserialize(cursor);
        if (!catalog) return err(std::move(catalog).error());
        out.data = std::move(*catalog);
        break;
      }
      default: {
        auto text = cursor.read_optional_string();
        if (!text) return err(std::move(text).error());
        out.error = std::move(*text);
        break;
      }
    }
  }
  if (auto r = fields.require({0}); !r) return err(r.error());
  return out;
}

}  // namespace velmora
