// The software device's half-float packing for compilers without a half type
// must give the bits the compiler's own conversion gives.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "software/formats.h"

namespace {

#if defined(__FLT16_MANT_DIG__)
std::uint16_t CompilerHalf(float value) {
  const _Float16 half = static_cast<_Float16>(value);
  std::uint16_t bits;
  std::memcpy(&bits, &half, 2);
  return bits;
}

TEST(PortableHalf, MatchesTheCompilersConversion) {
  const float cases[] = {0.0f, -0.0f, 1.0f, -2.5f, 65504.0f, 65519.0f, 65520.0f, 1e9f, 6.1035156e-05f,
                         5.9604645e-08f, 2.9802322e-08f, 2.98023259e-08f, 1e-10f, 1.0009766f, 1.00048828f,
                         1.00146484f, std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity()};
  for (const float value : cases) EXPECT_EQ(d3d12::software::PortableHalfBits(value), CompilerHalf(value)) << value;
  // Every 4099th float bit pattern, across normals, subnormals and both signs.
  for (std::uint64_t bits = 0; bits <= 0xFFFFFFFFu; bits += 4099) {
    const auto word = static_cast<std::uint32_t>(bits);
    float value;
    std::memcpy(&value, &word, 4);
    if (std::isnan(value)) continue;
    ASSERT_EQ(d3d12::software::PortableHalfBits(value), CompilerHalf(value)) << std::hex << word;
  }
  EXPECT_EQ(d3d12::software::PortableHalfBits(std::numeric_limits<float>::quiet_NaN()) & 0x7E00u, 0x7E00u);
}
#endif

}  // namespace
