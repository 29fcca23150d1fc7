#include <amberlode/frame.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>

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
    if (buf_.capacity() > kKeepCapacity) std::vector<char>().swap(buf_);
  }
  std::size_t held = filled_ - start_;
  // How much the current frame still needs, when its header is known.
  std::size_t want = kMinRead;
  if (held >= 4) {
    std::size_t frame = 4 + static_cast<std::size_t>(read_be32(buf_.data() + start_));
    std::size_t missing = frame > held ? frame - held : 0;
    // Grow at most by what already arrived (doubling), so a header alone costs no large buffer.
    want = std::clamp(missing, kMinRead, std::max(kMinRead, held));
  }
  if (start_ > 0 && buf_.size() - filled_ < want) {
    std::memmove(buf_.data(), buf_.data() + start_, held);
    start_ = 0;
    filled_ = held;
  }
  if (buf_.size() - filled_ < want) {
    // Exact reservation: the buffer never exceeds what arrived plus one growth step.
    buf_.reserve(filled_ + want);
    buf_.resize(filled_ + want);
  }
  return {buf_.data() + filled_, buf_.size() - filled_};
}

void FrameDecoder::commit(std::size_t n) { filled_ += n; }

void FrameDecoder::shrink() {
  if (buf_.capacity() <= kKeepCapacity) return;
  std::vector<char> kept(buf_.begin() + static_cast<std::ptrdiff_t>(start_),
                         buf_.begin() + static_cast<std::ptrdiff_t>(filled_));
  buf_.swap(kept);
  start_ = 0;
  filled_ = buf_.size();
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
  return read_be32(buf_.data() + start_);
}

ServiceResult<std::optional<std::string_view>> FrameDecoder::next() {
  std::size_t held = filled_ - start_;
  if (held < 4) return std::optional<std::string_view>{};
  std::uint32_t length = read_be32(buf_.data() + start_);
  if (length > kMaxRequestBytes)
    return platform::err(ServiceError::validation("Message too large"));
  if (held - 4 < length) return std::optional<std::string_view>{};
  std::string_view body(buf_.data() + start_ + 4, length);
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
