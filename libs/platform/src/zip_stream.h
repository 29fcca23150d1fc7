// Plumbing shared by the zip entry decoders: Input hands out compressed bytes in pieces, Output
// checks every decompressed byte against the declared size and the caller's limit, keeps the
// CRC-32 and forwards to the caller's sink. One extraction owns one Input and one Output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/zip_reader.h"

namespace platform::zip::detail {

// Size of the pieces read from a file and of the decoders' output buffers.
inline constexpr std::size_t kChunkSize = 64 * 1024;

// Compressed bytes of one entry, in order.
class Input {
 public:
  virtual ~Input() = default;
  // The next piece; an empty view once everything has been handed out. A view stays valid
  // until the next call.
  virtual Result<std::string_view, Error> next() = 0;
};

class Output {
 public:
  // `name` is the entry name as it should appear in messages.
  Output(std::string name, std::uint64_t declared_size, std::uint32_t declared_crc,
         std::uint64_t max_size, const std::function<bool(std::string_view)>& sink);

  // Passes `data` on, or fails (TooLarge, Corrupt when the entry grows past its declared size,
  // Sink) without passing any of it.
  Result<void, Error> put(const char* data, std::size_t size);
  // After the decoder has seen the end of its stream: the size and CRC must match.
  Result<void, Error> finish() const;

  std::uint64_t produced() const { return produced_; }
  std::uint64_t declared_size() const { return declared_size_; }
  // A Corrupt error "<what> in <entry name>".
  Error corrupt(std::string_view what) const;
  Error truncated() const { return corrupt("truncated compressed data"); }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  std::uint64_t declared_size_;
  std::uint32_t declared_crc_;
  std::uint64_t max_size_;
  const std::function<bool(std::string_view)>& sink_;
  std::uint64_t produced_ = 0;
  std::uint32_t crc_ = 0;
};

// What a decoder step reports besides its progress.
enum class StepEnd {
  More,      // the stream goes on
  Boundary,  // a complete unit ended here: the stream may end if the input does
  End,       // the stream has ended
};

// Drives a streaming decoder: `step(input, input_done, out, out_capacity, consumed, produced)`
// decodes some of `input` and returns Result<StepEnd, Error>. Input that runs out before the
// stream ends is reported as truncated; a step that makes no progress stops the loop.
template <typename Step>
Result<void, Error> pump(Input& input, Output& output, std::string_view pending, Step&& step) {
  std::string buffer(kChunkSize, '\0');
  bool input_done = false;
  bool progress = true;
  StepEnd last = StepEnd::More;
  for (;;) {
    if (pending.empty() && !input_done) {
      auto piece = input.next();
      if (!piece) return err(std::move(piece).error());
      pending = *piece;
      input_done = pending.empty();
    }
    if (pending.empty() && input_done) {
      if (last == StepEnd::Boundary) return {};
      if (!progress) return err(output.truncated());
    } else if (!progress) {
      return err(output.corrupt("decoder stalled"));
    }
    std::size_t consumed = 0;
    std::size_t produced = 0;
    auto r = step(pending, input_done, buffer.data(), buffer.size(), consumed, produced);
    if (!r) return err(std::move(r).error());
    if (produced > 0) {
      if (auto put = output.put(buffer.data(), produced); !put) return put;
    }
    pending.remove_prefix(consumed);
    last = *r;
    if (last == StepEnd::End) return {};
    progress = consumed > 0 || produced > 0;
  }
}

// Copies the first `size` bytes of the input into `prefix` (for headers in front of a stream).
// On success `rest` holds what is left of the last piece read.
Result<void, Error> read_prefix(Input& input, const Output& output, std::size_t size,
                                std::string& prefix, std::string_view& rest);

// Entry names are outside text: control bytes are shown as \xNN in messages.
std::string printable(std::string_view text);

}  // namespace platform::zip::detail
