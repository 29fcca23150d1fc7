// The market server's catalogue answer: the envelope MarketResponse, the catalogue MarketCatalog
// and its entries MarketEntry (a manifest whose keys stand at the entry's top level beside three
// keys of its own, and the publisher's signature). The hub reads them; the market server in tools/
// writes them. Pure readers and writers: safe from any thread.
#pragma once

#include <velmora/manifest.h>

#include <platform/json_reader.h>
#include <platform/json_writer.h>
#include <platform/result.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

struct MarketEntry {
  ServiceManifest manifest;  // from the entry's manifest keys; never validated
  std::string published_at;  // kept as sent
  std::uint64_t download_count = 0;
  bool downloadable = false;
  // Base64 of the publisher's Ed25519 signature of the checksum text; absent key and null both
  // give none.
  std::optional<std::string> signature;
  bool operator==(const MarketEntry&) const = default;

  // Reads one entry object at the cursor. The entry's own keys are taken while the object is
  // read; every other key is buffered with its value and the manifest is read from the buffer
  // once the own keys are known to be complete, so a manifest fault is reported last.
  static platform::Result<MarketEntry, platform::json::Error> deserialize(
      platform::json::Cursor& cursor);
  // One object: the eighteen manifest keys, then published_at, download_count, downloadable,
  // and signature when there is one.
  void serialize(platform::json::Writer& writer) const;
};

struct MarketCatalog {
  std::vector<MarketEntry> official;
  std::vector<MarketEntry> community;
  std::string generated_at;  // kept as sent
  bool operator==(const MarketCatalog&) const = default;

  static platform::Result<MarketCatalog, platform::json::Error> deserialize(
      platform::json::Cursor& cursor);
  void serialize(platform::json::Writer& writer) const;
};

// The envelope of the answer.
struct MarketResponse {
  bool success = false;
  std::optional<MarketCatalog> data;  // absent key and null both give none
  std::optional<std::string> error;   // absent key and null both give none
  bool operator==(const MarketResponse&) const = default;

  // Reads the whole body of the answer: exactly one JSON object, white space around it.
  static platform::Result<MarketResponse, platform::json::Error> deserialize(std::string_view json);
  // success, data, error in that order; none as null.
  void serialize(platform::json::Writer& writer) const;
};

}  // namespace velmora
