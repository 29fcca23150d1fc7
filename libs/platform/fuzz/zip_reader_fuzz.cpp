// libFuzzer target for the zip reader: opens the input as an archive, checks and extracts every
// entry under a small limit. Built and run by scripts/fuzz; its seeds are the test archives.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/zip_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto reader = platform::zip::Reader::open_memory(
      std::string_view(reinterpret_cast<const char*>(data), size));
  if (!reader) return 0;
  constexpr std::uint64_t kLimit = 4u << 20;
  for (std::size_t i = 0; i < reader->entries().size() && i < 256; ++i) {
    const auto& entry = reader->entries()[i];
    (void)entry.is_directory();
    (void)entry.is_symlink();
    (void)entry.is_special();
    (void)reader->check(i);
    std::uint64_t seen = 0;
    auto r = reader->extract(
        i,
        [&](std::string_view chunk) {
          seen += chunk.size();
          return true;
        },
        kLimit);
    // The limit and the declared size hold whatever the input.
    if (seen > kLimit || seen > entry.size) __builtin_trap();
    if (r && seen != entry.size) __builtin_trap();
  }
  return 0;
}
