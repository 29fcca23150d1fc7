// Manifest reading one member at a time, shared by the manifest document reader and the market
// entry reader (which replays buffered members into it). Not for callers outside the library.
#pragma once

#include <velmora/manifest.h>

#include <platform/json_reader.h>

namespace velmora::detail {

class ManifestFields {
 public:
  ManifestFields();
  // True for one of the eighteen manifest keys.
  bool knows(std::string_view key) const;
  // Reads the value of member `key` from `value` (skipping it for an unknown key); a known key met
  // a second time is refused before its value is read.
  platform::Result<void, platform::json::Error> accept(std::string_view key,
                                                       platform::json::Cursor& value);
  // Names the first missing required key in declared order, else gives the manifest.
  platform::Result<ServiceManifest, platform::json::Error> finish() &&;

 private:
  platform::json::FieldSet fields_;
  ServiceManifest manifest_;
};

}  // namespace velmora::detail
