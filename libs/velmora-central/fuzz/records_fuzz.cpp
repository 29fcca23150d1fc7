// libFuzzer target for the record readers: a manifest, a registry and a market answer are read
// from the same input. Whatever reads must write back to a text that reads to the same record.
// Built and run by scripts/fuzz.
#include <velmora/installed_service.h>
#include <velmora/manifest.h>
#include <velmora/market.h>

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto manifest = velmora::ServiceManifest::deserialize(text)) {
    auto again = velmora::ServiceManifest::deserialize(velmora::to_pretty_json(*manifest));
    if (!again || !(*again == *manifest)) std::abort();
    (void)manifest->validate();
  }

  if (auto registry = velmora::read_registry(text)) {
    if (auto written = velmora::write_registry(*registry)) {
      auto again = velmora::read_registry(*written);
      if (!again || !(*again == *registry)) std::abort();
    }
  }

  if (auto answer = velmora::MarketResponse::deserialize(text)) {
    platform::json::Writer writer;
    answer->serialize(writer);
    auto again = velmora::MarketResponse::deserialize(writer.text());
    if (!again || !(*again == *answer)) std::abort();
  }
  return 0;
}
