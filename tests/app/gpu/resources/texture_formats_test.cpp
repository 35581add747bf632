// The format table's rows that the texture code leans on.
#include "gpu/resources/texture_formats.h"

#include <gtest/gtest.h>

namespace {

// The record the texture layout takes for a format at a size.
const gpu::TextureFormatInfo* RecordFor(std::uint32_t format, std::uint32_t width, std::uint32_t height) {
  const gpu::TextureFormatInfo* native = gpu::FindTextureFormat(format, false);
  if (native && gpu::IsBlockCompressedHostFormat(native->host_format) &&
      (width % 4 != 0 || height % 4 != 0)) {
    return gpu::FindTextureFormat(format, true);
  }
  return native;
}

TEST(TextureFormats, Rows) {
  struct Case {
    std::uint32_t format, width, height;
    std::uint32_t host_format;
    std::uint8_t conversion;
  };
  const Case cases[] = {
      {6, 64, 64, 28, gpu::kConvertNone},  {18, 6, 8, 28, gpu::kConvertDxt1},
      {18, 62, 60, 28, gpu::kConvertDxt1}, {18, 64, 60, 71, gpu::kConvertNone},
      {20, 6, 6, 28, gpu::kConvertDxt5},   {18, 64, 64, 71, gpu::kConvertNone},
      {60, 64, 64, 49, gpu::kConvertCtx1}, {60, 6, 6, 49, gpu::kConvertCtx1},
      {49, 6, 8, 49, gpu::kConvertDxn},
  };
  for (const Case& c : cases) {
    const gpu::TextureFormatInfo* info = RecordFor(c.format, c.width, c.height);
    ASSERT_NE(info, nullptr) << c.format;
    EXPECT_EQ(info->host_format, c.host_format) << c.format << " at " << c.width << "x" << c.height;
    EXPECT_EQ(info->conversion, c.conversion) << c.format;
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
