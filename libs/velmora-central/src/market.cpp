/*
 * Reads and writes the market catalogue and the response that wraps it. Reading goes from response
 * to catalogue to entry lists, and the first error is passed up and ends it. An entry is one flat
 * object that mixes its own four keys with those of the manifest, so its reader sets foreign
 * members aside and replays them into ManifestFields once the object has ended. Writing puts both
 * groups back into one object.
 */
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
    // One entry that does not read fails the whole list, and with it the catalogue.
    if (!entry) return err(std::move(entry).error());
    out.push_back(std::move(*entry));
  }
  return out;
}

}  // namespace

Result<MarketEntry, json::Error> MarketEntry::deserialize(json::Cursor& cursor) {
  if (auto r = cursor.begin_object("struct MarketEntry"); !r) return err(r.error());
  // Keys listed here are taken by the entry and never reach the buffer, so a manifest key with one
  // of these names would not be seen by the manifest reader.
  json::FieldSet own{"published_at", "download_count", "downloadable", "signature"};
  MarketEntry out;
  // Every member that is not the entry's own, in document order, repeats included. The spans
  // point into the cursor's events, which outlive this call.
  std::vector<std::pair<std::string, std::span<const json::Event>>> buffer;
  auto read_own = json::read_members(
      cursor, own,
      [&](std::size_t index) {
        switch (index) {
          case 0:
            return json::store(cursor.read_string(), out.published_at);
          case 1:
            return json::store(cursor.read_u64(), out.download_count);
          case 2:
            return json::store(cursor.read_bool(), out.downloadable);
          default:
            return json::store(cursor.read_optional_string(), out.signature);
        }
      },
      [&](std::string key) -> Result<void, json::Error> {
        // The value is taken as events without looking at its type, so a wrong type in a manifest
        // member shows up only in the replay. With a numeric name followed by a download_count
        // that does not read, the error is about download_count.
        auto value = cursor.take_value();
        if (!value) return err(std::move(value).error());
        buffer.emplace_back(std::move(key), *value);
        return {};
      });
  if (!read_own) return err(std::move(read_own).error());
  // signature may be missing. This runs before the replay, so an entry that lacks both
  // published_at and id is reported for published_at.
  if (auto r = own.require({0, 1, 2}); !r) return err(r.error());

  // Replay the buffered manifest members, in order, into the manifest reader; members that the
  // manifest does not know are dropped unread.
  detail::ManifestFields manifest;
  for (const auto& [key, events] : buffer) {
    if (!manifest.knows(key)) continue;
    // Each buffered value gets a cursor of its own, because the main one has already moved past
    // it. Since the buffer keeps repeats, accept() still refuses a manifest key that occurs twice.
    json::Cursor value(events);
    if (auto r = manifest.accept(key, value); !r) return err(r.error());
  }
  auto read = std::move(manifest).finish();
  if (!read) return err(std::move(read).error());
  out.manifest = std::move(*read);
  return out;
}

void MarketEntry::serialize(json::Writer& w) const {
  w.begin_object();
  detail::write_manifest_members(manifest, w);
  w.key("published_at");
  w.string(published_at);
  w.key("download_count");
  w.u64(download_count);
  w.key("downloadable");
  w.boolean(downloadable);
  // An absent signature is left out altogether, unlike the manifest's optional members, which are
  // written as null.
  if (signature) {
    w.key("signature");
    w.string(*signature);
  }
  w.end_object();
}

Result<MarketCatalog, json::Error> MarketCatalog::deserialize(json::Cursor& cursor) {
  if (auto r = cursor.begin_object("struct MarketCatalog"); !r) return err(r.error());
  json::FieldSet fields{"official", "community", "generated_at"};
  MarketCatalog out;
  auto read = json::read_members(cursor, fields, [&](std::size_t index) {
    switch (index) {
      case 0:
        return json::store(read_entries(cursor), out.official);
      case 1:
        return json::store(read_entries(cursor), out.community);
      default:
        return json::store(cursor.read_string(), out.generated_at);
    }
  });
  if (!read) return err(std::move(read).error());
  // Both lists must be present, though either may be empty.
  if (auto r = fields.require({0, 1, 2}); !r) return err(r.error());
  return out;
}

void MarketCatalog::serialize(json::Writer& w) const {
  w.begin_object();
  w.key("official");
  w.begin_array();
  for (const MarketEntry& e : official) e.serialize(w);
  w.end_array();
  w.key("community");
  w.begin_array();
  for (const MarketEntry& e : community) e.serialize(w);
  w.end_array();
  w.key("generated_at");
  w.string(generated_at);
  w.end_object();
}

namespace {

Result<MarketResponse, json::Error> read_response(json::Cursor& cursor) {
  if (auto r = cursor.begin_object("struct MarketResponse"); !r) return err(r.error());
  json::FieldSet fields{"success", "data", "error"};
  MarketResponse out;
  auto read =
      json::read_members(cursor, fields, [&](std::size_t index) -> Result<void, json::Error> {
        switch (index) {
          case 0:
            return json::store(cursor.read_bool(), out.success);
          case 1:
            // MarketCatalog::deserialize begins by expecting an object, so null is handled first.
            // It has to be consumed as well, or the next key would not be read from the right
            // place.
            if (cursor.peek_is(json::EventKind::Null)) {
              if (auto r = cursor.skip_value(); !r) return r;
              out.data.reset();
              return {};
            }
            return json::store(MarketCatalog::deserialize(cursor), out.data);
          default:
            return json::store(cursor.read_optional_string(), out.error);
        }
      });
  if (!read) return err(std::move(read).error());
  // Only success is required, and it is not compared with the other two: a response with success
  // true and no data is accepted, so callers have to test data themselves.
  if (auto r = fields.require({0}); !r) return err(r.error());
  return out;
}

}  // namespace

Result<MarketResponse, json::Error> MarketResponse::deserialize(std::string_view json) {
  return json::read_document(json, json::DepthRule::ReadValuesOnly, read_response);
}

void MarketResponse::serialize(json::Writer& w) const {
  w.begin_object();
  w.key("success");
  w.boolean(success);
  w.key("data");
  // data and error are written in every response, as null when absent.
  if (data) {
    data->serialize(w);
  } else {
    w.null();
  }
  w.key("error");
  w.optional_string(error);
  w.end_object();
}

}  // namespace velmora
