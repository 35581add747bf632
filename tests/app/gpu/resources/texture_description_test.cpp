// Texture descriptions from fetch constants: cube faces, packed tails, refusals.
#include "gpu/resources/texture_description.h"

#include <gtest/gtest.h>

namespace {

// A fetch constant of format 6 with the given fields.
std::array<std::uint32_t, 6> Fetch(std::uint32_t dimension, std::uint32_t width, std::uint32_t height,
                                   std::uint32_t depth, std::uint32_t mip_max, bool packed,
                                   bool stacked = false) {
  // The pitch counts steps of 32 texels, rounded up: a width of 64 gives 95 / 32 = 2, and 256
  // gives 8.
  const std::uint32_t pitch = (width + 31) / 32;
  std::array<std::uint32_t, 6> fetch{};
  fetch[0] = 0x80000002u | (pitch << 22);
  fetch[1] = 0x00200000u | 6u | (stacked ? 1u << 10 : 0u);
  // Sizes are stored less one, so a width or height of 0 would wrap and set the bits of other
  // fields. A 64 x 64 x 6 cube becomes 63 | 63 << 13 | 5 << 26, while dimension 0 gives the whole
  // word to the width.
  fetch[2] = dimension == 0 ? width - 1 : (width - 1) | ((height - 1) << 13) | ((depth - 1) << 26);
  fetch[4] = mip_max << 6;
  fetch[5] = 0x00400000u | (dimension << 9) | (packed ? 1u << 11 : 0u);
  return fetch;
}

TEST(TextureDescription, CubeHasSixFacesAndItsLevels) {
  gpu::TextureDescription out;
  std::string reason;
  ASSERT_TRUE(gpu::GetTextureDescription(Fetch(3, 64, 64, 6, 4, false), out, reason));
  EXPECT_EQ(out.faces, 6u);
  ASSERT_EQ(out.levels.size(), 5u);
  EXPECT_EQ(out.levels[0].guest_address, 0x00200000u);
  // Level 0 lies at the address in word 1 and level 1 at the one in word 5. They are separate
  // runs, so the chain check below can start only at level 2.
  EXPECT_EQ(out.levels[1].guest_address, 0x00400000u);
  for (std::size_t i = 0; i < out.levels.size(); ++i) {
    const gpu::TextureLevel& level = out.levels[i];
    EXPECT_GE(level.slice_stride, level.size) << i;
    EXPECT_EQ(level.slice_stride % 4096, 0u) << i;
    EXPECT_EQ(level.x_offset | level.y_offset, 0u) << i;
    if (i >= 2) {
      // Each mip level follows the six faces of the one before it.
      EXPECT_EQ(level.guest_address, out.levels[i - 1].guest_address + 6 * out.levels[i - 1].slice_stride)
          << i;
    }
  }
}

TEST(TextureDescription, PackedLevelsShareOneAddress) {
  gpu::TextureDescription out;
  std::string reason;
  ASSERT_TRUE(gpu::GetTextureDescription(Fetch(1, 64, 64, 1, 6, true), out, reason));
  ASSERT_EQ(out.levels.size(), 7u);
  // Levels 64, 32 then 16 (packed) and below.
  EXPECT_NE(out.levels[1].guest_address, out.levels[2].guest_address);
  for (std::size_t i = 3; i <= 6; ++i) {
    EXPECT_EQ(out.levels[i].guest_address, out.levels[2].guest_address) << i;
    EXPECT_EQ(out.levels[i].y_offset, 0u);
  }
  // The offsets fit levels laid side by side: level 2 is 16 wide at 0, level 3 is 8 wide at 16,
  // and level 4 starts at 16 + 8 = 24.
  EXPECT_EQ(out.levels[2].x_offset, 0u);
  EXPECT_EQ(out.levels[3].x_offset, 16u);
  EXPECT_EQ(out.levels[4].x_offset, 24u);
  EXPECT_EQ(out.levels[1].x_offset, 0u);
}

TEST(TextureDescription, Refusals) {
  struct Case {
    std::array<std::uint32_t, 6> fetch;
    const char* reason;  // empty: described
  };
  // The rows with mip_max 15 and 14 stand on either side of the limit: 15 is refused and 14 is
  // described, even for a 64 x 64 texture.
  const Case cases[] = {
      {Fetch(1, 64, 64, 1, 0, false, true), "texture-dimension-uncovered"},
      {Fetch(2, 64, 64, 4, 0, false), "texture-dimension-uncovered"},
      {Fetch(1, 64, 64, 1, 15, false), "texture-size-uncovered"},
      {Fetch(1, 64, 64, 1, 14, false), ""},
      {Fetch(0, 256, 1, 1, 0, false), ""},
  };
  for (const Case& c : cases) {
    gpu::TextureDescription out;
    std::string reason;
    const bool described = gpu::GetTextureDescription(c.fetch, out, reason);
    EXPECT_EQ(described, std::string(c.reason).empty()) << c.reason;
    EXPECT_EQ(reason, c.reason);
  }
}

}  // namespace
