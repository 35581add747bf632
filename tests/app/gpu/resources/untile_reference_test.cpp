// The tiled address against offsets worked out by hand from its three steps,
// the untiler reading each of them and every element of whole surfaces once,
// a window of a surface, byte orders, the source bound, and the stand-in
// title's 64x64 texture laid out by the title's own tiler.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "gpu/resources/texture_description.h"
#include "gpu/resources/texture_untiling.h"
#include "scene_data.h"

namespace {

std::uint32_t Log2(std::uint32_t bytes) {
  std::uint32_t b = 0;
  while ((1u << b) < bytes) ++b;
  return b;
}

// Bytes that differ from their neighbours, so that a misplaced read shows.
std::vector<std::uint8_t> Pattern(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 131 + (i >> 8));
  return bytes;
}

// Element (x, y) of rows of `pitch` elements of `bytes` bytes, and its offset
// before the alignment to the element size, each worked out by hand: the
// row's outer term, the column's inner term, then the final interleave.
struct KnownOffset {
  std::uint32_t x, y, pitch, bytes, offset;
};
constexpr KnownOffset kKnownOffsets[] = {
    {0, 0, 64, 4, 0},       {1, 0, 64, 4, 4},         {8, 0, 64, 4, 64},        {0, 1, 64, 4, 16},
    {5, 3, 64, 4, 308},     {40, 9, 64, 4, 5328},     {31, 32, 64, 4, 8428},    {63, 63, 64, 4, 16252},
    {3, 5, 32, 1, 51},      {17, 20, 32, 1, 2209},    {100, 40, 128, 2, 13960}, {9, 6, 64, 8, 1608},
    {1, 1, 32, 16, 48},     {2, 2, 32, 16, 1280},
};

TEST(UntileReference, TheTiledAddressGivesTheOffsetsWorkedOutByHand) {
  for (const KnownOffset& k : kKnownOffsets) {
    SCOPED_TRACE(testing::Message() << "(" << k.x << "," << k.y << ") pitch " << k.pitch << ", " << k.bytes
                                    << " bytes");
    const std::uint32_t b = Log2(k.bytes);
    EXPECT_EQ(gpu::TiledOffset2DInner(k.x, k.y, b, gpu::TiledOffset2DOuter(k.y, k.pitch, b)), k.offset);
    const std::uint32_t aligned = k.offset & ~(k.bytes - 1);
    EXPECT_EQ(scene_data::TiledOffset(k.x, k.y, k.pitch, b), aligned) << "the title's own tiler";
    // The untiler reads that element there.
    const std::vector<std::uint8_t> source = Pattern(aligned + k.bytes + 64);
    gpu::UntileJob job{source.data(), static_cast<std::uint32_t>(source.size()), k.pitch, 0, 1, 0, k.x, k.y, 1, 1,
                       k.bytes};
    std::vector<std::uint8_t> out;
    ASSERT_TRUE(gpu::UntileTexture(job, out));
    EXPECT_EQ(out, std::vector<std::uint8_t>(source.begin() + aligned, source.begin() + aligned + k.bytes));
  }
}

// A surface of 128 rows is a whole number of the tiled order's blocks: the
// untiler reads each of its element slots exactly once. Slot k holds its
// number k (two passes of one byte each for 1-byte elements), so a collision
// or a slot read from outside shows. A window of the surface reads what the
// whole surface holds at the window's place.
TEST(UntileReference, AWholeSurfaceIsReadSlotBySlotAndAWindowMatchesIt) {
  constexpr std::uint32_t kHeight = 128;
  for (const std::uint32_t bytes : {1u, 2u, 4u, 8u, 16u}) {
    for (const std::uint32_t pitch : {32u, 64u, 256u}) {
      SCOPED_TRACE(testing::Message() << bytes << " bytes, pitch " << pitch);
      const std::uint32_t count = pitch * kHeight;
      const std::uint32_t passes = bytes == 1 ? 2 : 1;
      std::vector<std::uint32_t> slot_of(count, 0);
      for (std::uint32_t pass = 0; pass < passes; ++pass) {
        std::vector<std::uint8_t> source(std::size_t{count} * bytes, 0);
        for (std::uint32_t k = 0; k < count; ++k) {
          const std::uint32_t part = k >> (8 * pass);
          for (std::uint32_t i = 0; i < std::min(bytes, 4u); ++i) {
            source[std::size_t{k} * bytes + i] = static_cast<std::uint8_t>(part >> (8 * i));
          }
        }
        gpu::UntileJob whole{source.data(), static_cast<std::uint32_t>(source.size()), pitch, 0, 1, 0, 0, 0, pitch,
                             kHeight, bytes};
        std::vector<std::uint8_t> out;
        ASSERT_TRUE(gpu::UntileTexture(whole, out));
        for (std::uint32_t e = 0; e < count; ++e) {
          std::uint32_t part = 0;
          for (std::uint32_t i = 0; i < std::min(bytes, 4u); ++i) {
            part |= std::uint32_t{out[std::size_t{e} * bytes + i]} << (8 * i);
          }
          slot_of[e] |= part << (8 * pass);
        }
        if (pass + 1 < passes) continue;
        constexpr std::uint32_t x0 = 3, y0 = 17, width = 26, height = 40;
        gpu::UntileJob window = whole;
        window.x_offset = x0;
        window.y_offset = y0;
        window.width = width;
        window.height = height;
        std::vector<std::uint8_t> part_out;
        ASSERT_TRUE(gpu::UntileTexture(window, part_out));
        for (std::uint32_t y = 0; y < height; ++y) {
          ASSERT_TRUE(std::equal(part_out.begin() + std::size_t{y} * width * bytes,
                                 part_out.begin() + std::size_t{y + 1} * width * bytes,
                                 out.begin() + (std::size_t{y + y0} * pitch + x0) * bytes))
              << "window row " << y;
        }
      }
      std::vector<std::uint32_t> reads(count, 0);
      for (const std::uint32_t slot : slot_of) {
        ASSERT_LT(slot, count);
        ++reads[slot];
      }
      EXPECT_EQ(std::count(reads.begin(), reads.end(), 1u), static_cast<std::ptrdiff_t>(count));
    }
  }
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
// the big-endian word (A << 24) | (B << 16) | (G << 8) | R where the title's
// own tiler puts it.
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
      const std::uint32_t word = scene_data::TexelWord(x, y);
      const std::uint32_t at = scene_data::TiledOffset(x, y, 64, 2);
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
