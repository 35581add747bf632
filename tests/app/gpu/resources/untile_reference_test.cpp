// The untiler against a tiler written here from the three address steps, over
// element sizes, pitches and offsets; byte orders; the source bound; and the
// stand-in title's 64x64 texture laid out by the stand-in's own tiler.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "gpu/resources/texture_description.h"
#include "gpu/resources/texture_untiling.h"

namespace {

// Byte offset of element (x, y), before alignment, from the three steps.
std::uint32_t ReferenceTiledOffset(std::uint32_t x, std::uint32_t y, std::uint32_t pitch, std::uint32_t b) {
  std::uint32_t macro = ((y / 32) * (pitch / 32)) << (b + 7);
  std::uint32_t micro = ((y & 6) << 2) << b;
  const std::uint32_t outer =
      macro + ((micro & ~15u) << 1) + (micro & 15) + ((y & 8) << (b + 3)) + ((y & 1) << 4);
  macro = (x / 32) << (b + 7);
  micro = (x & 7) << b;
  const std::uint32_t offset = outer + macro + ((micro & ~15u) << 1) + (micro & 15);
  return ((offset & ~511u) << 3) + ((offset & 448) << 2) + (offset & 63) + ((y & 16) << 7) +
         (((((y & 8) >> 2) + (x >> 3)) & 3) << 6);
}

std::uint32_t Log2(std::uint32_t bytes) {
  std::uint32_t b = 0;
  while ((1u << b) < bytes) ++b;
  return b;
}

TEST(UntileReference, AgreesWithTheTilerOverSizesPitchesAndOffsets) {
  for (const std::uint32_t bytes : {1u, 2u, 4u, 8u, 16u}) {
    for (const std::uint32_t pitch : {32u, 64u, 128u, 256u}) {
      for (const auto& [x0, y0] : {std::pair{0u, 0u}, {8u, 0u}, {16u, 24u}, {3u, 17u}}) {
        SCOPED_TRACE(testing::Message()
                     << bytes << " bytes, pitch " << pitch << ", offset " << x0 << "," << y0);
        const std::uint32_t b = Log2(bytes);
        // Rows wider than the pitch would alias the next tile row.
        const std::uint32_t width = std::min(40u, pitch - x0), height = 40;
        std::vector<std::uint8_t> source(std::size_t{pitch} * (y0 + height + 32) * bytes * 2);
        // Each element holds its own (x, y) so that any misplacement shows.
        for (std::uint32_t y = y0; y < y0 + height; ++y) {
          for (std::uint32_t x = x0; x < x0 + width; ++x) {
            const std::uint32_t at = ReferenceTiledOffset(x, y, pitch, b) & ~(bytes - 1);
            ASSERT_LE(at + bytes, source.size());
            for (std::uint32_t i = 0; i < bytes; ++i)
              source[at + i] = static_cast<std::uint8_t>(x * 7 + y * 13 + i);
          }
        }
        gpu::UntileJob job{
            source.data(), static_cast<std::uint32_t>(source.size()), pitch, 0, 1, 0, x0, y0, width, height,
            bytes};
        std::vector<std::uint8_t> out;
        ASSERT_TRUE(gpu::UntileTexture(job, out));
        ASSERT_EQ(out.size(), std::size_t{bytes} * width * height);
        for (std::uint32_t y = 0; y < height; ++y) {
          for (std::uint32_t x = 0; x < width; ++x) {
            for (std::uint32_t i = 0; i < bytes; ++i) {
              ASSERT_EQ(out[(y * width + x) * bytes + i],
                        static_cast<std::uint8_t>((x + x0) * 7 + (y + y0) * 13 + i))
                  << x << "," << y;
            }
          }
        }
      }
    }
  }
}

TEST(UntileReference, KnownOffsets) {
  const auto offset = [](std::uint32_t x, std::uint32_t y) {
    return gpu::TiledOffset2DInner(x, y, 2, gpu::TiledOffset2DOuter(y, 64, 2));
  };
  EXPECT_EQ(offset(0, 0), 0u);
  EXPECT_EQ(offset(8, 0), 64u);
  EXPECT_EQ(offset(0, 1), 16u);
}

TEST(UntileReference, ByteOrders) {
  struct Case {
    std::uint32_t bytes, endian;
    std::vector<std::uint8_t> in, out;
  };
  const Case cases[] = {
      {2, 2, {1, 2}, {1, 2}},
      {2, 1, {1, 2}, {2, 1}},
      {4, 2, {1, 2, 3, 4}, {4, 3, 2, 1}},
      {4, 3, {1, 2, 3, 4}, {3, 4, 1, 2}},
      {8, 2, {1, 2, 3, 4, 5, 6, 7, 8}, {4, 3, 2, 1, 8, 7, 6, 5}},
      {1, 2, {9}, {9}},
  };
  for (const Case& c : cases) {
    gpu::UntileJob job{
        c.in.data(), static_cast<std::uint32_t>(c.in.size()), 32, c.bytes, 0, c.endian, 0, 0, 1, 1, c.bytes};
    std::vector<std::uint8_t> out;
    ASSERT_TRUE(gpu::UntileTexture(job, out));
    EXPECT_EQ(out, c.out) << c.bytes << " bytes, endian " << c.endian;
  }
}

TEST(UntileReference, OneElementPastTheSourceIsRefused) {
  std::vector<std::uint8_t> source(4 * 4 * 4);
  gpu::UntileJob job{source.data(), static_cast<std::uint32_t>(source.size()), 32, 16, 0, 0, 0, 0, 4, 4, 4};
  std::vector<std::uint8_t> out;
  EXPECT_TRUE(gpu::UntileTexture(job, out));
  job.source_size -= 1;
  EXPECT_FALSE(gpu::UntileTexture(job, out));
  job.height = 0;
  EXPECT_TRUE(gpu::UntileTexture(job, out));
  EXPECT_TRUE(out.empty());
}

// The stand-in title's texture: texel (x, y) = (4x, 4y, 0x80, 0xFF) stored as
// the big-endian word (A << 24) | (B << 16) | (G << 8) | R at the tiled offset.
TEST(UntileReference, StandInTextureUntilesToItsTexels) {
  const std::array<std::uint32_t, 6> fetch = {0x80800002, 0x00110086, 0x0007E03F, 0x01000D10, 0, 0x200};
  gpu::TextureDescription description;
  std::string reason;
  ASSERT_TRUE(gpu::GetTextureDescription(fetch, description, reason)) << reason;
  ASSERT_EQ(description.width, 64u);
  ASSERT_EQ(description.height, 64u);
  const gpu::TextureLevel& level = description.levels.at(0);
  EXPECT_EQ(level.guest_address, 0x00110000u);
  EXPECT_EQ(level.row_pitch, 256u);
  std::vector<std::uint8_t> memory(level.size);
  for (std::uint32_t y = 0; y < 64; ++y) {
    for (std::uint32_t x = 0; x < 64; ++x) {
      const std::uint32_t word = (0xFFu << 24) | (0x80u << 16) | ((4 * y) << 8) | (4 * x);
      const std::uint32_t at = ReferenceTiledOffset(x, y, 64, 2) & ~3u;
      ASSERT_LE(at + 4, memory.size());
      const std::uint8_t be[4] = {static_cast<std::uint8_t>(word >> 24),
                                  static_cast<std::uint8_t>(word >> 16), static_cast<std::uint8_t>(word >> 8),
                                  static_cast<std::uint8_t>(word)};
      std::memcpy(&memory[at], be, 4);
    }
  }
  gpu::UntileJob job{memory.data(), level.size, level.row_pitch / 4, level.row_pitch, 1, 2, 0, 0, 64, 64, 4};
  std::vector<std::uint8_t> out;
  ASSERT_TRUE(gpu::UntileTexture(job, out));
  int matched = 0;
  for (std::uint32_t y = 0; y < 64; ++y) {
    for (std::uint32_t x = 0; x < 64; ++x) {
      const std::uint8_t* texel = &out[(y * 64 + x) * 4];
      matched += texel[0] == 4 * x && texel[1] == 4 * y && texel[2] == 128 && texel[3] == 255;
    }
  }
  testing::Test::RecordProperty("texels_matched", matched);
  EXPECT_EQ(matched, 4096);
  for (const auto& [x, y] :
       {std::pair{0u, 0u}, {63u, 0u}, {0u, 63u}, {63u, 63u}, {5u, 37u}, {40u, 9u}, {31u, 32u}, {32u, 31u}}) {
    const std::uint8_t* texel = &out[(y * 64 + x) * 4];
    EXPECT_EQ((std::vector<std::uint8_t>(texel, texel + 4)),
              (std::vector<std::uint8_t>{static_cast<std::uint8_t>(4 * x), static_cast<std::uint8_t>(4 * y),
                                         128, 255}))
        << x << "," << y;
  }
}

}  // namespace
