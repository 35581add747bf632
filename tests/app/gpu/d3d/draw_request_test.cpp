// A new draw request's defaults and where its shared words lie in the binding
// block the backends upload.
#include "gpu/host/draw_request.h"

#include <gtest/gtest.h>

namespace gpu {
namespace {

TEST(DrawRequest, ANewRequestDrawsOpaqueUntestedAndCounterClockwiseFront) {
  const DrawRequest r;
  EXPECT_EQ(r.vertex_shader.marker, 0);
  EXPECT_EQ(r.pixel_shader.marker, 1);
  EXPECT_EQ(r.report, 1) << "detailed";
  EXPECT_EQ(r.pipeline_mode, 0);
  EXPECT_EQ(r.index_count, 0u);
  EXPECT_EQ(r.primitive_type, 0);
  EXPECT_EQ(r.base_vertex, 0);
  EXPECT_EQ(r.blend_control, 0x00010001u);
  EXPECT_EQ(r.color_write_mask, 0xFu);
  EXPECT_EQ(r.alpha_to_coverage, 0);
  EXPECT_EQ(r.blend_factor, (std::array<float, 4>{}));
  EXPECT_EQ(r.depth_enable, 0);
  EXPECT_EQ(r.depth_write, 0);
  EXPECT_EQ(r.depth_function, 7u);
  EXPECT_EQ(r.stencil_enable, 0);
  EXPECT_EQ(r.front_stencil, 7u);
  EXPECT_EQ(r.back_stencil, 7u);
  EXPECT_EQ(r.stencil_reference, 0u);
  EXPECT_EQ(r.stencil_read_mask, 0xFFu);
  EXPECT_EQ(r.stencil_write_mask, 0xFFu);
  EXPECT_EQ(r.cull_front, 0);
  EXPECT_EQ(r.cull_back, 0);
  EXPECT_EQ(r.front_counter_clockwise, 1);
  EXPECT_EQ(r.depth_bias, 0);
  EXPECT_EQ(r.slope_scaled_depth_bias, 0.0f);
  EXPECT_EQ(r.viewport, (std::array<float, 6>{}));
  EXPECT_EQ(r.scissor, (std::array<std::int32_t, 4>{}));
  EXPECT_EQ(r.binding_block, (std::array<std::uint8_t, 512>{}));
  const TextureBinding t;
  EXPECT_EQ(t.levels, 1u);
  EXPECT_EQ(t.swizzle, (std::array<std::uint8_t, 4>{0, 1, 2, 3}));
  EXPECT_EQ(t.max_anisotropy, 1u);
  const DrawTranslation translation;
  EXPECT_EQ(translation.policy, "null");
  EXPECT_EQ(translation.inline_stream, -1);
}

TEST(DrawRequest, SharedWordsLieInBindingBlockBytes256To479) {
  DrawRequest r;
  r.SetBlockWord(kBlockSwapMask, 0x00000005);
  r.SetBlockFloat(kBlockViewportReciprocal, 1.0f / 1280.0f);
  r.SetBlockFloat(kBlockViewportReciprocal + 1, -1.0f / 720.0f);
  r.SetBlockFloat(kBlockAlphaReference, 0.5f);
  r.SetBlockWord(kBlockElementDescriptors + 15, 0xABCD);
  r.SetBlockFloat(kBlockClipPlanes + 23, 2.0f);
  EXPECT_EQ(r.binding_block[256], 5) << "little-endian, host order";
  EXPECT_EQ(r.BlockFloat(66), -1.0f / 720.0f);
  EXPECT_EQ(r.BlockFloat(67), 0.5f);
  EXPECT_EQ(r.BlockWord(95), 0xABCDu);
  EXPECT_EQ(r.BlockFloat(119), 2.0f);
  EXPECT_EQ(4 * kBlockEnd, 480u);
  for (std::size_t word = 0; word < 128; ++word) {
    const bool shared = (word >= 64 && word <= 67) || word == 95 || word == 119;
    if (!shared) {
      EXPECT_EQ(r.BlockWord(word), 0u) << "word " << word << " is the backends' or unused";
    }
  }
}

}  // namespace
}  // namespace gpu
