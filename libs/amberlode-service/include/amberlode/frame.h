// Length-prefixed frames: a 4-byte big-endian body length, then the body. FrameDecoder collects
// incoming bytes and cuts them into request bodies without any I/O of its own, so the connection
// task and the fuzz target drive the same code. Storage grows with the bytes actually received,
// never with the announced length alone.
// One decoder per connection; not shared between threads.
#pragma once

#include <amberlode/error.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace amberlode {

inline constexpr std::uint32_t kMaxRequestBytes = 10'485'760;  // 10 MiB, inclusive

class FrameDecoder {
 public:
  // Free space to receive into; write at most its size, then `commit` what arrived.
  std::span<char> prepare();
  void commit(std::size_t n);
  // Convenience for tests and the fuzz target: prepare, copy, commit in a loop.
  void append(std::string_view bytes);

  // The next complete body, nullopt when more bytes are needed, or the Validation error
  // "Message too large" as soon as a header announces more than kMaxRequestBytes. The body is
  // read in place: it stays valid until the next prepare(), append() or shrink().
  ServiceResult<std::optional<std::string_view>> next();

  // Gives back a large buffer, keeping only the bytes not yet taken by next(): a request read from
  // a large frame then holds its parsed form alone while it waits.
  void shrink();

  // The body length the next frame's header announces, once its 4 bytes have arrived.
  std::optional<std::uint32_t> announced() const;

  // True when the bytes received so far do not even complete a length field: an end of
  // connection here is a clean disconnect.
  bool between_frames() const { return filled_ - start_ < 4; }
  // True when no byte of a next frame has arrived yet.
  bool empty() const { return filled_ == start_; }
  std::size_t capacity() const { return capacity_; }

 private:
  struct Free {
    void operator()(char* p) const { std::free(p); }
  };
  // Sets the buffer's size, keeping its first bytes; 0 gives it back.
  void resize(std::size_t capacity);

  // buf_[start_, filled_) holds received, unconsumed bytes; left uninitialised past filled_, as
  // every byte there is written by a read before it is looked at.
  std::unique_ptr<char, Free> buf_;
  std::size_t capacity_ = 0;
  std::size_t start_ = 0;
  std::size_t filled_ = 0;
};

// The 4-byte big-endian header for a body of `size` bytes, or the Internal error
// "Serialize error: ..." when the body is larger than `cap` or than the 32-bit length field can
// carry: such a body is never sent, neither cut nor with a wrapped length.
ServiceResult<std::array<char, 4>> frame_header(std::size_t size,
                                                std::size_t cap = static_cast<std::size_t>(-1));

}  // namespace amberlode
