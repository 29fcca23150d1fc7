/*
 * Feeds a FrameDecoder byte sequences and checks which frames come out, when a length is refused,
 * and how its buffer grows. Bytes go in either through append, or through prepare, a write into
 * the returned space, and commit of the count written. In both cases next then yields an error, an
 * empty optional while a frame is incomplete, or the body without its four-byte header.
 */
#include <amberlode/frame.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace amberlode {
namespace {

// Most significant byte first: header(3) is 00 00 00 03, and each cast keeps the low eight bits of
// its shift.
std::string header(std::uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
          static_cast<char>(n)};
}

TEST(FrameDecoder, CutsFramesArrivingInPieces) {
  FrameDecoder d;
  std::string bytes = header(3) + "abc" + header(0) + header(2) + "xy";
  // Five single bytes are the whole header of 3 plus "a", so the body is still two bytes short.
  for (char c : bytes.substr(0, 5)) d.append(std::string(1, c));
  EXPECT_FALSE(d.between_frames());
  auto none = d.next();
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  d.append(bytes.substr(5));
  const char* expected[] = {"abc", "", "xy"};
  for (const char* body : expected) {
    auto f = d.next();
    ASSERT_TRUE(f.ok());
    ASSERT_TRUE(f->has_value());
    EXPECT_EQ(**f, body);
  }
  EXPECT_TRUE(d.between_frames());
}

TEST(FrameDecoder, LengthLimitIsInclusive) {
  {
    FrameDecoder d;
    d.append(header(kMaxRequestBytes));
    auto f = d.next();
    ASSERT_TRUE(f.ok());
    EXPECT_FALSE(f->has_value());
  }
  FrameDecoder d;
  // The header alone is enough for the refusal; no body byte has been sent.
  d.append(header(kMaxRequestBytes + 1));
  auto f = d.next();
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error(), ServiceError::validation("Message too large"));
}

TEST(FrameDecoder, StorageFollowsReceivedBytesNotTheAnnouncedLength) {
  FrameDecoder d;
  d.append(header(kMaxRequestBytes));
  d.append("x");
  (void)d.next();
  (void)d.prepare();
  EXPECT_LT(d.capacity(), 64u * 1024);
  // Feeding the body grows the buffer step by step until the frame completes.
  std::string chunk(1 << 20, 'a');
  // The "x" appended above already counts towards the body.
  std::size_t sent = 1;
  while (sent < kMaxRequestBytes) {
    std::size_t n = std::min(chunk.size(), std::size_t{kMaxRequestBytes} - sent);
    d.append(std::string_view(chunk).substr(0, n));
    sent += n;
    // The 4 is the header, which sits in the buffer with the body.
    EXPECT_LE(d.capacity(), 2 * (sent + 4) + 4096);
  }
  auto f = d.next();
  ASSERT_TRUE(f.ok());
  ASSERT_TRUE(f->has_value());
  EXPECT_EQ((*f)->size(), kMaxRequestBytes);
}

// A large frame arrives in reads of whatever the socket holds, mostly less than the room the last
// growth gave. Its bytes move only when the buffer doubles, not at every read, so all moves
// together copy less than twice the frame.
TEST(FrameDecoder, LargeFrameIsCopiedOnlyAsTheBufferDoubles) {
  for (std::size_t piece : {std::size_t{1000}, std::size_t{100'000}, std::size_t{3'000'000}}) {
    SCOPED_TRACE(piece);
    FrameDecoder d;
    std::string bytes = header(kMaxRequestBytes) + std::string(kMaxRequestBytes, 'b');
    // Distinct first and last bytes make a shifted or shortened body fail the final comparison.
    bytes[4] = 'c';
    bytes.back() = 'e';
    std::size_t moved = 0;
    const char* expected_at = nullptr;
    for (std::size_t at = 0; at < bytes.size();) {
      auto space = d.prepare();
      ASSERT_FALSE(space.empty());
      // Space that does not continue where the last commit ended means the `at` bytes held so far
      // were moved; the first pass adds 0.
      if (space.data() != expected_at) moved += at;
      std::size_t n = std::min({piece, space.size(), bytes.size() - at});
      std::memcpy(space.data(), bytes.data() + at, n);
      d.commit(n);
      at += n;
      expected_at = space.data() + n;
    }
    EXPECT_LT(moved, 2 * bytes.size());
    auto f = d.next();
    ASSERT_TRUE(f.ok());
    ASSERT_TRUE(f->has_value());
    EXPECT_EQ(**f, std::string_view(bytes).substr(4));
  }
}

TEST(FrameHeader, BigEndianAndRefusesWhatDoesNotFit) {
  auto h = frame_header(0x01020304);
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(std::string(h->data(), 4), std::string("\x01\x02\x03\x04", 4));
  // 2^32 is the smallest length that four bytes cannot hold.
  auto too_big = frame_header(std::size_t{1} << 32);
  ASSERT_FALSE(too_big.ok());
  EXPECT_EQ(too_big.error().kind(), ServiceErrorKind::Internal);
  EXPECT_TRUE(too_big.error().message().starts_with("Serialize error: "));
}

}  // namespace
}  // namespace amberlode
