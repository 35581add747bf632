// Texel conversions and block decodes against decoders written here from the
// palettes.
#include "gpu/resources/texture_conversion.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "gpu/resources/texture_formats.h"

namespace {

// Runs the in-place texel conversions and block decoders on chosen bit patterns and on seeded
// random blocks, then compares the results with values worked out by hand or by small integer
// decoders. Input words are copied in, and floats copied out, in host byte order. The block tests
// keep the original bytes beside the converted vector, because conversion overwrites and resizes
// its argument.
std::vector<std::uint8_t> Words(std::initializer_list<std::uint32_t> words) {
  std::vector<std::uint8_t> bytes(words.size() * 4);
  std::memcpy(bytes.data(), std::data(words), bytes.size());
  return bytes;
}

float FloatAt(const std::vector<std::uint8_t>& data, std::size_t index) {
  float value;
  std::memcpy(&value, data.data() + 4 * index, 4);
  return value;
}

TEST(TextureConversion, DepthTexels) {
  // The depth sits in the upper 24 bits. Both ends are exact: 0xFFFFFF must give 1 and 1 must give
  // 2^-24. Scaling by 2^-24 alone would give 1 - 2^-24 at the top, which a float can represent and
  // which would fail.
  auto depth = Words({0xFFFFFF00, 0x100, 0x0});
  gpu::ConvertTexels(gpu::kConvertDepth24, depth);
  EXPECT_EQ(FloatAt(depth, 0), 1.0f);
  EXPECT_EQ(FloatAt(depth, 1), std::ldexp(1.0f, -24));
  EXPECT_EQ(FloatAt(depth, 2), 0.0f);

  // After dropping the low byte, four exponent bits lie above twenty mantissa bits. With exponent
  // 0 the value is denormal, so mantissa 1 means 2^-20 x 2^-14 = 2^-34. 0xFF has bits in the
  // dropped byte alone and gives 0.
  auto float_depth = Words({0x100, 0xFF, 0x10000100});
  gpu::ConvertTexels(gpu::kConvertDepth24Float, float_depth);
  EXPECT_EQ(FloatAt(float_depth, 0), std::ldexp(1.0f, -34));
  EXPECT_EQ(FloatAt(float_depth, 1), 0.0f);
  // Exponent 1, mantissa 1: (1 + 2^-20) x 2^-14.
  EXPECT_EQ(FloatAt(float_depth, 2), std::ldexp(1.0f + std::ldexp(1.0f, -20), -14));

  // The bytes form 0x001F, and moving the five blue bits to the top gives 0xF800, stored low byte
  // first.
  std::vector<std::uint8_t> rgb565 = {0x1F, 0x00};  // blue 31
  gpu::ConvertTexels(gpu::kConvertSwap565, rgb565);
  EXPECT_EQ(rgb565, (std::vector<std::uint8_t>{0x00, 0xF8}));
}

// Test-side decoders.
std::array<std::array<int, 4>, 4> Palette565(int c0, int c1, bool three) {
  const auto expand = [](int c) {
    const int r = (c >> 11) & 31, g = (c >> 5) & 63, b = c & 31;
    // Repeating the high bits at the bottom stretches each channel to the full range: 31 becomes
    // 248 | 7 = 255.
    return std::array<int, 4>{(r << 3) | (r >> 2), (g << 2) | (g >> 4), (b << 3) | (b >> 2), 255};
  };
  const auto a = expand(c0), b = expand(c1);
  std::array<std::array<int, 4>, 4> p{a, b, {}, {}};
  for (int ch = 0; ch < 3; ++ch) {
    // Integer division truncates, and the comparison is exact, so rounding matters. Between 255
    // and 0 the third entry is 127 with three colours and 170 with four.
    p[2][ch] = three ? (a[ch] + b[ch]) / 2 : (2 * a[ch] + b[ch]) / 3;
    p[3][ch] = three ? 0 : (a[ch] + 2 * b[ch]) / 3;
  }
  p[2][3] = 255;
  p[3][3] = three ? 0 : 255;
  return p;
}

int AlphaAt(const std::uint8_t* block, int k) {
  const int a0 = block[0], a1 = block[1];
  std::uint64_t bits = 0;
  // The 48 index bits are joined low byte first, because a three-bit index can span two bytes:
  // texel 2 uses bits 6 to 8.
  for (int i = 0; i < 6; ++i) bits |= std::uint64_t{block[2 + i]} << (8 * i);
  const int index = static_cast<int>((bits >> (3 * k)) & 7);
  if (index < 2) return index == 0 ? a0 : a1;
  // With the first endpoint larger there are six steps between the two: 255 and 0 give 218 at
  // index 2. Otherwise there are four steps, 0 and 255 giving 51 at index 2, and indices 6 and 7
  // are fixed at 0 and 255.
  if (a0 > a1) return ((8 - index) * a0 + (index - 1) * a1) / 7;
  if (index == 6) return 0;
  if (index == 7) return 255;
  return ((6 - index) * a0 + (index - 1) * a1) / 5;
}

std::vector<std::uint8_t> RandomBytes(std::size_t count, unsigned seed) {
  std::mt19937 random(seed);
  std::vector<std::uint8_t> bytes(count);
  for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random());
  return bytes;
}

TEST(TextureConversion, Dxt1EqualEndpointsGiveTransparentBlackAtIndexThree) {
  // Both endpoints are 0x1234, and equality selects the three-colour palette. All index bits are
  // set, so each texel takes entry 3, whose alpha is also 0.
  std::vector<std::uint8_t> block = {0x34, 0x12, 0x34, 0x12, 0xFF, 0xFF, 0xFF, 0xFF};
  gpu::ConvertTextureData(gpu::kConvertDxt1, block, 1, 1, 4, 4);
  ASSERT_EQ(block.size(), 64u);
  for (int k = 0; k < 16; ++k) {
    EXPECT_EQ((std::vector<std::uint8_t>(&block[4 * k], &block[4 * k + 4])),
              (std::vector<std::uint8_t>{0, 0, 0, 0}));
  }
}

TEST(TextureConversion, BlockDecodesAgreeWithTheTestDecoders) {
  // 6x6 texels in 2x2 blocks: the block texels past column and row 5 are dropped.
  for (const std::uint8_t kind :
       {gpu::kConvertDxt1, gpu::kConvertDxt5, gpu::kConvertDxn, gpu::kConvertCtx1}) {
    SCOPED_TRACE(int(kind));
    const std::size_t block_bytes = (kind == gpu::kConvertDxt1 || kind == gpu::kConvertCtx1) ? 8 : 16;
    // This depends on the numeric order of the kind constants: the two four-channel kinds must not
    // be above kConvertDxt5, and the two-channel ones must be.
    const std::size_t texel_bytes = kind <= gpu::kConvertDxt5 ? 4 : 2;
    const auto blocks = RandomBytes(block_bytes * 4, kind);
    auto data = blocks;
    gpu::ConvertTextureData(kind, data, 2, 2, 6, 6);
    ASSERT_EQ(data.size(), 36 * texel_bytes);
    for (int y = 0; y < 6; ++y) {
      for (int x = 0; x < 6; ++x) {
        // Blocks are stored row by row, two to a row. Texel 5,5 lies in block 3 at index 5 within
        // it.
        const std::uint8_t* block = &blocks[((y / 4) * 2 + x / 4) * block_bytes];
        const int k = (y % 4) * 4 + x % 4;
        const std::uint8_t* got = &data[(y * 6 + x) * texel_bytes];
        std::array<int, 4> want{};
        if (kind == gpu::kConvertDxt1 || kind == gpu::kConvertDxt5) {
          const std::uint8_t* colour = kind == gpu::kConvertDxt5 ? block + 8 : block;
          const int c0 = colour[0] | (colour[1] << 8), c1 = colour[2] | (colour[3] << 8);
          std::uint32_t indices;
          std::memcpy(&indices, colour + 4, 4);
          // The three-colour palette applies to DXT1 alone. DXT5 uses four colours whatever the
          // endpoint order, and its alpha comes from the first eight bytes.
          want = Palette565(c0, c1, kind == gpu::kConvertDxt1 && c0 <= c1)[(indices >> (2 * k)) & 3];
          if (kind == gpu::kConvertDxt5) want[3] = AlphaAt(block, k);
        } else if (kind == gpu::kConvertDxn) {
          want = {AlphaAt(block, k), AlphaAt(block + 8, k)};
        } else {
          std::uint32_t indices;
          std::memcpy(&indices, block + 4, 4);
          const int i = (indices >> (2 * k)) & 3;
          const auto pick = [i](int a, int b) {
            const int p[4] = {a, b, (2 * a + b) / 3, (a + 2 * b) / 3};
            return p[i];
          };
          // The endpoint pairs are interleaved: bytes 1 and 3 serve the first channel, 0 and 2 the
          // second.
          want = {pick(block[1], block[3]), pick(block[0], block[2])};
        }
        for (std::size_t ch = 0; ch < texel_bytes; ++ch) {
          ASSERT_EQ(got[ch], want[ch]) << x << "," << y << " channel " << ch;
        }
      }
    }
  }
}

TEST(TextureConversion, PartialBlocksGiveZeroFilledTexels) {
  // Sizes 0 and 7 hold no whole block. Sizes 9 and 15 hold one, which decodes to zeros as well:
  // equal endpoints and every index 3. The output is 64 bytes in each case.
  for (const std::size_t size : {0u, 7u, 9u, 15u}) {
    std::vector<std::uint8_t> data(size, 0xFF);
    gpu::ConvertTextureData(gpu::kConvertDxt1, data, 1, 1, 4, 4);
    EXPECT_EQ(data, std::vector<std::uint8_t>(64, 0)) << size;
  }
  // Eight bytes are half a DXT5 block. Decoding them as alpha would give 255, so zeros show that
  // the partial block was not used.
  std::vector<std::uint8_t> data(8, 0xFF);
  gpu::ConvertTextureData(gpu::kConvertDxt5, data, 1, 1, 4, 4);
  EXPECT_EQ(data, std::vector<std::uint8_t>(64, 0));
}

}  // namespace
