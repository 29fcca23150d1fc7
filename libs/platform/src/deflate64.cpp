#include "deflate64.h"

#include <cstring>
#include <memory>
#include <optional>

namespace platform::zip::detail {
namespace {

constexpr std::size_t kWindowSize = 64 * 1024;
constexpr std::size_t kMaxMatch = 65538;  // length code 285: 3 + 16 extra bits
// The window plus room for the longest match, with slack so that output leaves in batches.
constexpr std::size_t kBufferSize = 4 * kWindowSize;
static_assert(kBufferSize >= kWindowSize + kMaxMatch);

constexpr int kMaxBits = 15;
constexpr int kFastBits = 10;
constexpr int kMaxLitLenCodes = 288;  // the fixed code defines 288; 286 and 287 never occur
constexpr int kMaxDistCodes = 32;     // Deflate64 uses all 32 (Deflate only 30)
constexpr int kCodeLengthCodes = 19;

constexpr std::uint16_t kLengthBase[29] = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                           15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                           67, 83, 99, 115, 131, 163, 195, 227, 3};
constexpr std::uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                           2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 16};
constexpr std::uint32_t kDistBase[32] = {1,    2,    3,    4,     5,     7,     9,     13,
                                         17,   25,   33,   49,    65,    97,    129,   193,
                                         257,  385,  513,  769,   1025,  1537,  2049,  3073,
                                         4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153};
constexpr std::uint8_t kDistExtra[32] = {0, 0, 0, 0, 1, 1, 2,  2,  3,  3,  4,  4,  5,  5,  6,  6,
                                         7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14};
constexpr std::uint8_t kCodeLengthOrder[kCodeLengthCodes] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                             11, 4,  12, 3, 13, 2, 14, 1, 15};

// Bits of the stream, least significant first, pulled from the Input as needed.
class BitReader {
 public:
  explicit BitReader(Input& input) : input_(input) {}

  // Makes at least `n` (at most 57) bits available; false when the input ended first or could
  // not be read (see error()).
  bool need(unsigned n) {
    while (count_ < n) {
      if (pos_ == chunk_.size() && !refill()) return false;
      bits_ |= std::uint64_t{static_cast<std::uint8_t>(chunk_[pos_++])} << count_;
      count_ += 8;
    }
    return true;
  }
  // Loads whole bytes while they fit; near the end of the input fewer bits may be available.
  void fill() {
    while (count_ <= 56) {
      if (pos_ == chunk_.size() && !refill()) return;
      bits_ |= std::uint64_t{static_cast<std::uint8_t>(chunk_[pos_++])} << count_;
      count_ += 8;
    }
  }
  // The next `n` bits, zero beyond the available ones.
  std::uint32_t peek(unsigned n) const {
    return static_cast<std::uint32_t>(bits_ & ((std::uint64_t{1} << n) - 1));
  }
  void drop(unsigned n) {
    bits_ >>= n;
    count_ -= n;
  }
  // After need(n).
  std::uint32_t take(unsigned n) {
    std::uint32_t v = peek(n);
    drop(n);
    return v;
  }
  unsigned available() const { return count_; }
  void align() { drop(count_ % 8); }
  // Whole bytes after align(): first those already in the bit buffer, then straight from input.
  bool read_bytes(std::uint8_t* out, std::size_t n) {
    while (n > 0 && count_ >= 8) {
      *out++ = static_cast<std::uint8_t>(take(8));
      --n;
    }
    while (n > 0) {
      if (pos_ == chunk_.size() && !refill()) return false;
      std::size_t take_now = std::min(n, chunk_.size() - pos_);
      std::memcpy(out, chunk_.data() + pos_, take_now);
      pos_ += take_now;
      out += take_now;
      n -= take_now;
    }
    return true;
  }
  const std::optional<Error>& error() const { return error_; }

 private:
  bool refill() {
    if (done_) return false;
    auto piece = input_.next();
    if (!piece) {
      error_ = std::move(piece).error();
      done_ = true;
      return false;
    }
    chunk_ = *piece;
    pos_ = 0;
    done_ = chunk_.empty();
    return !done_;
  }

  Input& input_;
  std::string_view chunk_;
  std::size_t pos_ = 0;
  std::uint64_t bits_ = 0;
  unsigned count_ = 0;
  bool done_ = false;
  std::optional<Error> error_;
};

constexpr int kInvalidCode = -1;
constexpr int kOutOfInput = -2;

// A canonical Huffman code: a table for codes up to kFastBits long, and the counts and sorted
// symbols for the rest (decoded bit by bit, which is rare).
class Huffman {
 public:
  // False when the lengths over-subscribe the code, or leave it incomplete other than with the
  // single one-bit code that Deflate allows.
  bool build(const std::uint8_t* lengths, int n) {
    std::memset(count_, 0, sizeof count_);
    std::memset(fast_, 0, sizeof fast_);
    for (int i = 0; i < n; ++i) ++count_[lengths[i]];
    int left = 1;
    for (int len = 1; len <= kMaxBits; ++len) {
      left = (left << 1) - count_[len];
      if (left < 0) return false;
    }
    complete_ = left == 0;
    if (!complete_ && count_[0] + count_[1] != n) return false;

    std::uint16_t offsets[kMaxBits + 2] = {};
    for (int len = 1; len <= kMaxBits; ++len) offsets[len + 1] = offsets[len] + count_[len];
    for (int sym = 0; sym < n; ++sym) {
      if (lengths[sym] != 0) symbols_[offsets[lengths[sym]]++] = static_cast<std::uint16_t>(sym);
    }

    std::uint32_t code = 0;
    int index = 0;
    for (int len = 1; len <= kFastBits; ++len) {
      for (int k = 0; k < count_[len]; ++k, ++code) {
        std::uint32_t reversed = 0;
        for (int b = 0; b < len; ++b) reversed |= ((code >> b) & 1u) << (len - 1 - b);
        auto entry = static_cast<std::uint16_t>(symbols_[index++] << 4 | len);
        for (std::uint32_t i = reversed; i < (1u << kFastBits); i += 1u << len) fast_[i] = entry;
      }
      code <<= 1;
    }
    return true;
  }
  bool complete() const { return complete_; }

  // The next symbol, kInvalidCode or kOutOfInput.
  int decode(BitReader& bits) const {
    bits.fill();
    std::uint16_t entry = fast_[bits.peek(kFastBits)];
    if (entry != 0) {
      unsigned len = entry & 15u;
      if (len > bits.available()) return kOutOfInput;
      bits.drop(len);
      return entry >> 4;
    }
    std::uint32_t look = bits.peek(kMaxBits);
    int code = 0;
    int first = 0;
    int index = 0;
    for (unsigned len = 1; len <= kMaxBits; ++len) {
      code |= static_cast<int>((look >> (len - 1)) & 1u);
      int count = count_[len];
      if (code - first < count) {
        if (len > bits.available()) return kOutOfInput;
        bits.drop(len);
        return symbols_[index + code - first];
      }
      index += count;
      first = (first + count) << 1;
      code <<= 1;
    }
    return bits.available() < kMaxBits ? kOutOfInput : kInvalidCode;
  }

 private:
  std::uint16_t fast_[1u << kFastBits];  // symbol << 4 | length; 0: longer code or none
  std::uint16_t count_[kMaxBits + 1];
  std::uint16_t symbols_[kMaxLitLenCodes];
  bool complete_ = false;
};

class Inflater {
 public:
  Inflater(Input& input, Output& output)
      : bits_(input), output_(output), buffer_(new std::uint8_t[kBufferSize]) {}

  Result<void, Error> run() {
    bool last = false;
    while (!last) {
      if (!bits_.need(3)) return err(input_failure());
      last = bits_.take(1) != 0;
      Result<void, Error> block;
      switch (bits_.take(2)) {
        case 0:
          block = stored_block();
          break;
        case 1:
          block = fixed_block();
          break;
        case 2:
          block = dynamic_block();
          break;
        default:
          return err(output_.corrupt("bad Deflate64 block type"));
      }
      if (!block) return block;
    }
    return flush();
  }

 private:
  Error input_failure() const { return bits_.error() ? *bits_.error() : output_.truncated(); }
  Error code_failure(int result) const {
    return result == kOutOfInput ? input_failure() : output_.corrupt("bad Deflate64 code");
  }

  Result<void, Error> stored_block() {
    bits_.align();
    if (!bits_.need(32)) return err(input_failure());
    std::uint32_t len = bits_.take(16);
    std::uint32_t nlen = bits_.take(16);
    if (len != (~nlen & 0xffffu)) return err(output_.corrupt("bad Deflate64 stored block length"));
    if (auto room = make_room(len); !room) return room;
    if (!bits_.read_bytes(buffer_.get() + pos_, len)) return err(input_failure());
    pos_ += len;
    total_ += len;
    return {};
  }

  Result<void, Error> fixed_block() {
    if (!fixed_built_) {
      std::uint8_t lengths[kMaxLitLenCodes];
      std::memset(lengths, 8, 144);
      std::memset(lengths + 144, 9, 112);
      std::memset(lengths + 256, 7, 24);
      std::memset(lengths + 280, 8, 8);
      fixed_literals_.build(lengths, kMaxLitLenCodes);
      std::memset(lengths, 5, kMaxDistCodes);
      fixed_distances_.build(lengths, kMaxDistCodes);
      fixed_built_ = true;
    }
    return codes(fixed_literals_, fixed_distances_);
  }

  Result<void, Error> dynamic_block() {
    if (!bits_.need(14)) return err(input_failure());
    int literal_count = static_cast<int>(bits_.take(5)) + 257;
    int distance_count = static_cast<int>(bits_.take(5)) + 1;
    int code_length_count = static_cast<int>(bits_.take(4)) + 4;
    if (literal_count > 286) return err(output_.corrupt("bad Deflate64 code counts"));

    std::uint8_t lengths[kMaxLitLenCodes + kMaxDistCodes] = {};
    for (int i = 0; i < code_length_count; ++i) {
      if (!bits_.need(3)) return err(input_failure());
      lengths[kCodeLengthOrder[i]] = static_cast<std::uint8_t>(bits_.take(3));
    }
    Huffman code_lengths;
    if (!code_lengths.build(lengths, kCodeLengthCodes) || !code_lengths.complete()) {
      return err(output_.corrupt("bad Deflate64 code lengths"));
    }

    int total = literal_count + distance_count;
    int index = 0;
    std::memset(lengths, 0, sizeof lengths);
    while (index < total) {
      int sym = code_lengths.decode(bits_);
      if (sym < 0) return err(code_failure(sym));
      if (sym < 16) {
        lengths[index++] = static_cast<std::uint8_t>(sym);
        continue;
      }
      std::uint8_t value = 0;
      int repeat = 0;
      if (!bits_.need(7)) return err(input_failure());
      if (sym == 16) {
        if (index == 0) return err(output_.corrupt("bad Deflate64 code lengths"));
        value = lengths[index - 1];
        repeat = 3 + static_cast<int>(bits_.take(2));
      } else if (sym == 17) {
        repeat = 3 + static_cast<int>(bits_.take(3));
      } else {
        repeat = 11 + static_cast<int>(bits_.take(7));
      }
      if (index + repeat > total) return err(output_.corrupt("bad Deflate64 code lengths"));
      std::memset(lengths + index, value, static_cast<std::size_t>(repeat));
      index += repeat;
    }
    // Without an end-of-block code the block could never end.
    if (lengths[256] == 0) return err(output_.corrupt("bad Deflate64 code lengths"));
    if (!literals_.build(lengths, literal_count) ||
        !distances_.build(lengths + literal_count, distance_count)) {
      return err(output_.corrupt("bad Deflate64 code lengths"));
    }
    return codes(literals_, distances_);
  }

  Result<void, Error> codes(const Huffman& literals, const Huffman& distances) {
    for (;;) {
      int sym = literals.decode(bits_);
      if (sym < 0) return err(code_failure(sym));
      if (sym < 256) {
        if (auto room = make_room(1); !room) return room;
        buffer_[pos_++] = static_cast<std::uint8_t>(sym);
        ++total_;
        continue;
      }
      if (sym == 256) return {};
      sym -= 257;
      if (sym >= 29) return err(output_.corrupt("bad Deflate64 length code"));
      if (!bits_.need(kLengthExtra[sym])) return err(input_failure());
      std::size_t length = kLengthBase[sym] + bits_.take(kLengthExtra[sym]);

      int dsym = distances.decode(bits_);
      if (dsym < 0) return err(code_failure(dsym));
      if (!bits_.need(kDistExtra[dsym])) return err(input_failure());
      std::size_t distance = kDistBase[dsym] + bits_.take(kDistExtra[dsym]);
      if (distance > total_) return err(output_.corrupt("Deflate64 distance too far back"));

      if (auto room = make_room(length); !room) return room;
      std::uint8_t* to = buffer_.get() + pos_;
      const std::uint8_t* from = to - distance;
      if (distance >= length) {
        std::memcpy(to, from, length);
      } else {
        // Overlapping copy: repeats the last `distance` bytes.
        for (std::size_t i = 0; i < length; ++i) to[i] = from[i];
      }
      pos_ += length;
      total_ += length;
    }
  }

  // Makes room for `n` more bytes: hands what is pending to the output and keeps only the last
  // window's worth of bytes for later matches.
  Result<void, Error> make_room(std::size_t n) {
    if (pos_ + n <= kBufferSize) return {};
    if (auto flushed = flush(); !flushed) return flushed;
    std::size_t keep = std::min(pos_, kWindowSize);
    std::memmove(buffer_.get(), buffer_.get() + pos_ - keep, keep);
    pos_ = keep;
    flushed_ = keep;
    return {};
  }

  Result<void, Error> flush() {
    if (pos_ > flushed_) {
      auto put =
          output_.put(reinterpret_cast<const char*>(buffer_.get() + flushed_), pos_ - flushed_);
      if (!put) return put;
      flushed_ = pos_;
    }
    return {};
  }

  BitReader bits_;
  Output& output_;
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t pos_ = 0;      // end of the bytes in buffer_
  std::size_t flushed_ = 0;  // end of the bytes already handed to output_
  std::uint64_t total_ = 0;  // bytes produced since the start, for the distance check
  Huffman literals_, distances_;
  Huffman fixed_literals_, fixed_distances_;
  bool fixed_built_ = false;
};

}  // namespace

Result<void, Error> decode_deflate64(Input& input, Output& output) {
  // About 16 KiB of tables besides the buffer: keep them off the stack.
  auto inflater = std::make_unique<Inflater>(input, output);
  return inflater->run();
}

}  // namespace platform::zip::detail
