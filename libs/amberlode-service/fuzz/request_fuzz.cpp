// libFuzzer target for the frame and request readers: the input is read as one request body,
// then fed through the frame decoder in pieces whose size the first byte chooses, each complete
// frame read as a request. Built and run by scripts/fuzz.
#include <amberlode/frame.h>
#include <amberlode/protocol.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (auto request = amberlode::read_request(input); request.ok()) {
    (void)amberlode::debug_text(*request);
  }

  if (size == 0) return 0;
  std::size_t piece = static_cast<std::size_t>(data[0] % 16) + 1;
  amberlode::FrameDecoder decoder;
  std::string_view rest = input.substr(1);
  while (!rest.empty()) {
    std::size_t n = rest.size() < piece ? rest.size() : piece;
    decoder.append(rest.substr(0, n));
    rest.remove_prefix(n);
    for (;;) {
      auto frame = decoder.next();
      if (!frame.ok() || !frame->has_value()) break;
      if (auto request = amberlode::read_request(**frame); request.ok()) {
        (void)amberlode::debug_text(*request);
      }
    }
    if (!decoder.next().ok()) break;  // "Message too large" ends the connection
  }
  return 0;
}
