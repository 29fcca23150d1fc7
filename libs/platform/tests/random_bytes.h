// Repeatable incompressible bytes for package fixtures (xorshift64, seeded): the same seed gives
// the same bytes, so benchmarks compare like with like across rounds. Header only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace platform::test_support {

inline std::uint64_t xorshift_next(std::uint64_t& state) {
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  return state;
}

inline std::string random_bytes(std::size_t size, std::uint64_t seed) {
  std::string out(size, '\0');
  std::uint64_t s = seed * 0x9E3779B97F4A7C15ull + 1;
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    std::uint64_t v = xorshift_next(s);
    std::memcpy(out.data() + i, &v, 8);
  }
  return out;
}

}  // namespace platform::test_support
