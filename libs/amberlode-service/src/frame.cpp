#include <amberlode/frame.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

namespace amberlode {
namespace {

constexpr std::size_t kMinRead = 4096;
// A buffer above this size is given back once it holds nothing, so an idle connection stays small.
constexpr std::size_t kKeepCapacity = 64 * 1024;

std::uint32_t read_be32(const char* p) {
  auto b = [p](int i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(p[i])); };
  return (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
}

}  // namespace

std::span<char> FrameDecoder::prepare() {
  if (start_ == filled_) {
    start_ = filled_ = 0;
    if (capacity_ > kKeepCapacity) resize(0);
  }
  std::size_t held = filled_ - start_;
  // How much the current frame still needs, when its header is known.
  std::size_t missing = 0;
  std::size_t want = kMinRead;
  if (auto length = announced()) {
    std::size_t frame = 4 + static_cast<std::size_t>(*length);
    missing = frame > held ? frame - held : 0;
    // Grow at most by what already arrived (doubling), so a header alone costs no large buffer.
    want = std::clamp(missing, kMinRead, std::max(kMinRead, held));
  }
  // Room left from the last growth is read into first: growing at every read that falls short
  // of a whole growth step would copy the held bytes again each time, quadratic in the frame.
  std::size_t least = missing > 0 ? std::min(missing, kMinRead) : kMinRead;
  if (capacity_ - filled_ < least) {
    if (start_ > 0) std::memmove(buf_.get(), buf_.get() + start_, held);
    start_ = 0;
    filled_ = held;
    // Exact size: the buffer never exceeds what arrived plus one growth step. A large block is
    // mapped on its own (the server's malloc settings), so growing it remaps its pages instead
    // of copying them.
    if (capacity_ - held < want) resize(held + want);
  }
  return {buf_.get() + filled_, capacity_ - filled_};
}

void FrameDecoder::resize(std::size_t capacity) {
  if (capacity == 0) {
    buf_.reset();
  } else {
    void* grown = std::realloc(buf_.get(), capacity);
    if (grown == nullptr) throw std::bad_alloc();
    (void)buf_.release();
    buf_.reset(static_cast<char*>(grown));
  }
  capacity_ = capacity;
}

void FrameDecoder::commit(std::size_t n) { filled_ += n; }

void FrameDecoder::shrink() {
  if (capacity_ <= kKeepCapacity) return;
  std::size_t held = filled_ - start_;
  if (start_ > 0) std::memmove(buf_.get(), buf_.get() + start_, held);
  start_ = 0;
  filled_ = held;
  resize(held);
}

void FrameDecoder::append(std::string_view bytes) {
  while (!bytes.empty()) {
    auto space = prepare();
    std::size_t n = std::min(space.size(), bytes.size());
    std::memcpy(space.data(), bytes.data(), n);
    commit(n);
    bytes.remove_prefix(n);
  }
}

std::optional<std::uint32_t> FrameDecoder::announced() const {
  if (filled_ - start_ < 4) return std::nullopt;
  return read_be32(buf_.get() + start_);
}

ServiceResult<std::optional<std::string_view>> FrameDecoder::next() {
  auto announced_length = announced();
  if (!announced_length) return std::optional<std::string_view>{};
  const std::uint32_t length = *announced_length;
  const std::size_t held = filled_ - start_;
  if (length > kMaxRequestBytes)
    return platform::err(ServiceError::validation("Message too large"));
  if (held - 4 < length) return std::optional<std::string_view>{};
  std::string_view body(buf_.get() + start_ + 4, length);
  start_ += 4 + length;
  return std::optional<std::string_view>{body};
}

ServiceResult<std::array<char, 4>> frame_header(std::size_t size, std::size_t cap) {
  if (size > cap) {
    return platform::err(ServiceError::internal(
        fmt::format("Serialize error: response exceeds the limit of {} bytes", cap)));
  }
  if (size > std::numeric_limits<std::uint32_t>::max()) {
    return platform::err(ServiceError::internal(
        fmt::format("Serialize error: response of {} bytes does not fit a frame", size)));
  }
  auto n = static_cast<std::uint32_t>(size);
  return std::array<char, 4>{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                             static_cast<char>(n >> 8), static_cast<char>(n)};
}

}  // namespace amberlode
