#include <amberlode/frame.h>

#include <gtest/gtest.h>

namespace amberlode {
namespace {

std::string header(std::uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
          static_cast<char>(n)};
}

TEST(FrameDecoder, CutsFramesArrivingInPieces) {
  FrameDecoder d;
  std::string bytes = header(3) + "abc" + header(0) + header(2) + "xy";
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
  std::size_t sent = 1;
  while (sent < kMaxRequestBytes) {
    std::size_t n = std::min(chunk.size(), std::size_t{kMaxRequestBytes} - sent);
    d.append(std::string_view(chunk).substr(0, n));
    sent += n;
    EXPECT_LE(d.capacity(), 2 * (sent + 4) + 4096);
  }
  auto f = d.next();
  ASSERT_TRUE(f.ok());
  ASSERT_TRUE(f->has_value());
  EXPECT_EQ((*f)->size(), kMaxRequestBytes);
}

TEST(FrameHeader, BigEndianAndRefusesWhatDoesNotFit) {
  auto h = frame_header(0x01020304);
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(std::string(h->data(), 4), std::string("\x01\x02\x03\x04", 4));
  auto too_big = frame_header(std::size_t{1} << 32);
  ASSERT_FALSE(too_big.ok());
  EXPECT_EQ(too_big.error().kind(), ServiceErrorKind::Internal);
  EXPECT_TRUE(too_big.error().message().starts_with("Serialize error: "));
}

}  // namespace
}  // namespace amberlode
