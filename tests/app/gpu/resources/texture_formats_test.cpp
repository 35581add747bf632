// The format table's rows that the texture code leans on, as the texture
// layout chooses them: a block format whose size is not a whole number of
// blocks takes its decompressing record.
#include "gpu/resources/texture_formats.h"

#include <gtest/gtest.h>

#include <string>

#include "gpu/resources/texture_layout.h"

namespace {

// A 2D texture of the format at the size (the stand-in title's fetch constant
// otherwise), as the texture layout describes it: host format and conversion.
struct Described {
  bool ok = false;
  std::string reason;
  std::uint32_t host_format = 0;
  std::uint8_t conversion = 0;
};
Described Describe(std::uint32_t format, std::uint32_t width, std::uint32_t height) {
  gpu::FetchConstant fetch = {0x80800002, 0x00110080, 0, 0x01000D10, 0, 0x200};
  fetch[1] |= format;
  fetch[2] = (width - 1) | ((height - 1) << 13);
  gpu::TextureBinding binding;
  gpu::TextureRanges ranges;
  std::string text;
  Described out;
  out.ok = gpu::DescribeTextureLayout(nullptr, fetch, 0, false, binding, ranges, out.reason, text, false);
  out.host_format = binding.format;
  out.conversion = ranges.conversion;
  return out;
}

TEST(TextureFormats, Rows) {
  struct Case {
    std::uint32_t format, width, height;
    std::uint32_t host_format;
    std::uint8_t conversion;
  };
  const Case cases[] = {
      {6, 64, 64, 28, gpu::kConvertNone},  {18, 6, 8, 28, gpu::kConvertDxt1},
      {18, 62, 60, 28, gpu::kConvertDxt1}, {18, 64, 62, 28, gpu::kConvertDxt1}, {18, 64, 60, 71, gpu::kConvertNone},
      {20, 6, 6, 28, gpu::kConvertDxt5},   {18, 64, 64, 71, gpu::kConvertNone},
      {60, 64, 64, 49, gpu::kConvertCtx1}, {60, 6, 6, 49, gpu::kConvertCtx1},
      {49, 6, 8, 49, gpu::kConvertDxn},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.format << " at " << c.width << "x" << c.height);
    const Described described = Describe(c.format, c.width, c.height);
    ASSERT_TRUE(described.ok) << described.reason;
    EXPECT_EQ(described.host_format, c.host_format);
    EXPECT_EQ(described.conversion, c.conversion);
  }
  const gpu::TextureFormatInfo* plain = gpu::FindTextureFormat(6, false);
  EXPECT_EQ(plain->component_map, (std::array<std::uint8_t, 3>{1, 2, 3}));
  EXPECT_EQ(gpu::FindTextureFormat(60, true), nullptr);
  for (const std::uint32_t format : {7u, 63u, 64u, 0xFFFFFFFFu}) {
    EXPECT_EQ(gpu::FindTextureFormat(format, false), nullptr) << format;
    EXPECT_EQ(gpu::FindTextureFormat(format, true), nullptr) << format;
  }
}

TEST(TextureFormats, BlockDecodeKinds) {
  for (std::uint8_t kind = 0; kind < 10; ++kind) {
    EXPECT_EQ(gpu::IsBlockDecodeKind(kind), kind >= 4 && kind <= 7) << int(kind);
  }
}

}  // namespace
