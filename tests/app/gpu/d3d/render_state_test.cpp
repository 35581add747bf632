#include "gpu/d3d/render_state.h"

#include <gtest/gtest.h>

#include <bit>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "gpu/shaders/shader_cache.h"
#include "vantor/byte_order.h"

namespace gpu {
namespace {

// Register words carry floats as raw bits, so 1.0f is written as 0x3F800000.
std::uint32_t Bits(float value) { return std::bit_cast<std::uint32_t>(value); }
// The exponent bits are all ones and the fraction is not zero, which makes this a NaN when read as
// a float.
constexpr std::uint32_t kNan = 0x7FC00000u;
constexpr std::uint32_t kColour = 0x40001000u;
constexpr std::uint32_t kDepth = 0x40002000u;

// Answers the questions about targets that can't be settled from the register words. By default no
// format is refused and each target has one sample.
class FakeTargets final : public RenderStateTargets {
 public:
  // Empty means that the format is covered. A name put here is returned for whatever format is
  // asked about and ends up in the refusal.
  std::optional<std::string_view> format_field;
  std::uint32_t samples = 1;
  std::optional<std::string_view> UncoveredFormat(std::uint32_t, std::uint32_t, std::uint32_t) const override {
    return format_field;
  }
  std::uint32_t SampleCount(std::uint32_t) const override { return samples; }
  // The process's own rule, which reads the transparency-antialiasing setting.
  std::uint32_t TransparencyAntialiasing(std::uint32_t mode, std::uint32_t mask, std::uint32_t sample_count,
                                         std::uint32_t blend) const override {
    // Passed on to the real rule and not faked, so the setting installed through the shader cache
    // services takes effect in these tests.
    return ApplyTransparencyAntialiasing(mode, mask, sample_count, blend);
  }
};

// The stand-in title's state for its first draw: a 1280x720 colour target,
// no blending, no depth test.
RenderStateDraw StandInDraw() {
  RenderStateDraw draw;
  auto& w = draw.words;
  w[kDepthControl] = 0x00700734;
  w[kBlendControl0] = 0x00010001;
  w[kColorControl] = 0x87000007;
  w[kClipControl] = 0x00080000;
  w[kModeControlSu] = 0x00018000;
  w[kVteControl] = 0x43F;
  w[kRbModeControl] = 4;
  w[kColorMask] = 0xF;
  // Scale and offset give the edges: 640 - 640 = 0 on the left and a width of 2 * 640 = 1280. The
  // vertical scale is negative because y points down on the target, so the top is 360 - 360 = 0
  // and the height 720.
  w[kViewportXScale] = Bits(640.0f);
  w[kViewportXScale + 1] = Bits(640.0f);
  w[kViewportXScale + 2] = Bits(-360.0f);
  w[kViewportXScale + 3] = Bits(360.0f);
  w[kViewportXScale + 4] = Bits(1.0f);
  w[kViewportXScale + 5] = Bits(0.0f);
  // The right edge is in the low half of the word and the bottom edge in the high half.
  w[kScissorBottomRight] = 1280u | (720u << 16);
  w[kVtxControl] = 4;
  draw.targets[0] = kColour;
  // Only target 0 is bound. A row that binds another one must also think of its base, because two
  // targets with the same base are refused.
  draw.edram_bases[0] = 0;
  return draw;
}

// Keeps everything one translation gives back. The request and result count only when there is no
// refusal.
struct Translated {
  std::optional<DrawRefusal> refusal;
  DrawRequest request;
  RenderStateResult result;
};

// The caller's cache is used, so several calls can share it and its counts can be checked.
Translated Translate(const RenderStateDraw& draw, const FakeTargets& targets, RenderStateCache& cache) {
  Translated out;
  out.refusal = TranslateRenderState(draw, targets, cache, out.request, out.result);
  return out;
}

// Starts with an empty cache, so the outcome depends only on the draw and the targets.
Translated Translate(const RenderStateDraw& draw, const FakeTargets& targets = FakeTargets()) {
  RenderStateCache cache;
  return Translate(draw, targets, cache);
}

TEST(RenderStateTest, TheStandInStateTranslates) {
  const Translated t = Translate(StandInDraw());
  // The message after the check is evaluated only on failure, when a refusal exists, so reading
  // its reason here is valid.
  ASSERT_FALSE(t.refusal) << t.refusal->reason;
  EXPECT_EQ(t.request.viewport, (std::array<float, 6>{0, 0, 1280, 720, 0, 1}));
  EXPECT_EQ(t.request.scissor, (std::array<std::int32_t, 4>{0, 0, 1280, 720}));
  EXPECT_FLOAT_EQ(t.request.BlockFloat(kBlockViewportReciprocal), 1.0f / 1280.0f);
  // Negative because the vertical axis is flipped between clip space and the target.
  EXPECT_FLOAT_EQ(t.request.BlockFloat(kBlockViewportReciprocal + 1), -1.0f / 720.0f);
  EXPECT_EQ(t.request.depth_enable, 0);
  // The function is translated although the depth test is off: bits 4 to 6 of 0x00700734 give 3.
  EXPECT_EQ(t.request.depth_function, 3u);
  EXPECT_EQ(t.request.color_write_mask, 0xFu);
  EXPECT_EQ(t.request.blend_control, 0x00010001u);
  EXPECT_EQ(t.request.front_counter_clockwise, 1);
  EXPECT_EQ(t.result.spec, 0u);
}

// Each row changes one field of the stand-in state; the uncovered fields are
// listed in the order they are searched.
TEST(RenderStateTest, EachUncoveredSettingIsRefusedByName) {
  struct Case {
    const char* reason;
    // Takes the targets as well, because the format and sample count rules ask them and not the
    // register words.
    std::function<void(RenderStateDraw&, FakeTargets&)> change;
  };
  const std::vector<Case> cases = {
      {"stencil-back-refmask-uncovered",
       [](RenderStateDraw& d, FakeTargets&) {
         // Turns on the stencil test and separate back-face state. The back mask word stays as it
         // was and so differs from the front one, which is what gets refused.
         d.words[kDepthControl] |= 0x81;
         d.words[kStencilRefMask] = 0x00FFFF01;
       }},
      {"viewport-transform-uncovered", [](RenderStateDraw& d, FakeTargets&) { d.words[kVteControl] = 0x41F; }},
      {"alpha-ref-uncovered",
       [](RenderStateDraw& d, FakeTargets&) {
         d.words[kColorControl] = 0x0C;
         // The reference matters once the alpha test is on, and NaN can't be compared with.
         d.words[kAlphaRef] = kNan;
       }},
      {"alpha-func-uncovered", [](RenderStateDraw& d, FakeTargets&) { d.words[kColorControl] = 0x09; }},
      {"polygon-offset-not-finite",
       [](RenderStateDraw& d, FakeTargets&) {
         // Bit 11 turns on the front offset, and the word after the front scale is the offset
         // itself, here infinity.
         d.words[kModeControlSu] |= 1u << 11;
         d.words[kPolygonOffsetFrontScale + 1] = 0x7F800000u;
       }},
      {"clip-plane-not-finite",
       [](RenderStateDraw& d, FakeTargets&) {
         d.words[kClipControl] |= 1;
         // The last word of the sixth plane, while only plane 0 is enabled.
         d.clip_planes[23] = kNan;  // a disabled plane counts too
       }},
      {"uncovered-RB_COLOR_INFO.color_format",
       [](RenderStateDraw&, FakeTargets& t) { t.format_field = "RB_COLOR_INFO.color_format"; }},
      {"uncovered-EDRAM.base_shared", [](RenderStateDraw& d, FakeTargets&) { d.targets[4] = kDepth; }},
      {"uncovered-PA_SU_SC_MODE_CNTL.cull_front_and_back",
       [](RenderStateDraw& d, FakeTargets&) { d.words[kModeControlSu] |= 3; }},
      {"uncovered-PA_SU_SC_MODE_CNTL.poly_mode", [](RenderStateDraw& d, FakeTargets&) { d.words[kModeControlSu] |= 8; }},
      {"uncovered-PA_SU_SC_MODE_CNTL.msaa_enable",
       [](RenderStateDraw& d, FakeTargets& t) {
         d.words[kModeControlSu] &= ~0x8000u;
         t.samples = 2;
       }},
      {"uncovered-PA_SU_SC_MODE_CNTL.provoking_vtx_last",
       [](RenderStateDraw& d, FakeTargets&) { d.words[kModeControlSu] |= 1u << 19; }},
      {"uncovered-PA_SU_SC_MODE_CNTL.persp_corr_dis",
       [](RenderStateDraw& d, FakeTargets&) { d.words[kModeControlSu] |= 1u << 20; }},
      {"uncovered-PA_SU_SC_MODE_CNTL.multi_prim_ib_ena",
       [](RenderStateDraw& d, FakeTargets&) {
         d.words[kModeControlSu] |= 1u << 21;
         // The restart bit is refused in combination with a strip, so the row has to set both.
         d.strip = true;
       }},
      {"uncovered-PA_SC_WINDOW_OFFSET", [](RenderStateDraw& d, FakeTargets&) { d.words[kWindowOffset] = 0x10; }},
      {"uncovered-PA_CL_VTE_CNTL.vtx_format", [](RenderStateDraw& d, FakeTargets&) { d.words[kVteControl] = 0x13F; }},
      {"uncovered-PA_CL_CLIP_CNTL.ps_ucp_mode",
       [](RenderStateDraw& d, FakeTargets&) { d.words[kClipControl] |= 1u | (1u << 14); }},
      {"uncovered-PA_CL_CLIP_CNTL.ucp_cull_only_ena",
       [](RenderStateDraw& d, FakeTargets&) { d.words[kClipControl] |= 1u | (1u << 17); }},
      {"uncovered-PA_CL_CLIP_CNTL.clip_disable",
       [](RenderStateDraw& d, FakeTargets&) { d.words[kClipControl] |= 1u << 16; }},
      {"uncovered-PA_CL_CLIP_CNTL.dx_clip_space_def",
       [](RenderStateDraw& d, FakeTargets&) { d.words[kClipControl] = 0; }},
      {"uncovered-PA_SU_VTX_CNTL.pix_center", [](RenderStateDraw& d, FakeTargets&) { d.words[kVtxControl] = 5; }},
      {"uncovered-RB_MODECONTROL.edram_mode", [](RenderStateDraw& d, FakeTargets&) { d.words[kRbModeControl] = 5; }},
      {"uncovered-RB_COLORCONTROL.reserved", [](RenderStateDraw& d, FakeTargets&) { d.words[kColorControl] |= 0x20; }},
      {"uncovered-PA_CL_VPORT_XSCALE.sign",
       [](RenderStateDraw& d, FakeTargets&) { d.words[kViewportXScale] = Bits(-640.0f); }},
      {"uncovered-PA_CL_VPORT_YSCALE.sign",
       [](RenderStateDraw& d, FakeTargets&) { d.words[kViewportXScale + 2] = Bits(360.0f); }},
      {"uncovered-PA_CL_VPORT_Z.range",
       [](RenderStateDraw& d, FakeTargets&) { d.words[kViewportXScale + 4] = Bits(2.0f); }},
      {"uncovered-RB_COLOR1_3_INFO.render_target", [](RenderStateDraw& d, FakeTargets&) {
         d.targets[2] = kDepth;
         // A base of its own keeps the earlier rule about shared bases from being the one
         // reported.
         d.edram_bases[2] = 0x100;
       }},
      {"uncovered-RB_BLENDCONTROL0.constant_alpha",
       [](RenderStateDraw& d, FakeTargets&) {
         d.words[kBlendControl0] = 0x0001000E;
         d.words[kBlendRed] = Bits(0.5f);
       }},
      {"uncovered-RB_BLENDCONTROL0.factor", [](RenderStateDraw& d, FakeTargets&) { d.words[kBlendControl0] = 0x00010002; }},
      {"uncovered-RB_BLENDCONTROL0.comb_fcn",
       [](RenderStateDraw& d, FakeTargets&) { d.words[kBlendControl0] = 0x000100A1; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    // Draw and targets are new for each row, so one row's change can't cause the refusal of the
    // next.
    RenderStateDraw draw = StandInDraw();
    FakeTargets targets;
    c.change(draw, targets);
    const Translated t = Translate(draw, targets);
    ASSERT_TRUE(t.refusal);
    EXPECT_EQ(t.refusal->reason, c.reason);
  }
}

TEST(RenderStateTest, AcceptedEdgesOfTheRules) {
  struct Case {
    const char* name;
    std::function<void(RenderStateDraw&)> change;
    std::function<void(const DrawRequest&)> check;
  };
  const auto polygon_offset = [](std::uint32_t depth_info, float offset) {
    // Captures by value, because the returned function is called long after the arguments are
    // gone.
    return [=](RenderStateDraw& d) {
      d.words[kModeControlSu] |= 1u << 11;
      d.words[kPolygonOffsetFrontScale + 1] = Bits(offset);
      // Bit 16 tells floating depth from integer depth, and the offset is scaled to match: 1.0
      // becomes 2^24 - 1 = 16777215 for integer and 2^24 = 16777216 for floating. -1.0e30 would
      // leave the 32-bit range and is held at its lowest value.
      d.words[kDepthInfo] = depth_info;
    };
  };
  const std::vector<Case> cases = {
      {"alpha test always", [](RenderStateDraw& d) { d.words[kColorControl] = 0x0F; },
       [](const DrawRequest& r) { EXPECT_EQ(r.alpha_to_coverage, 0); }},
      {"equal back-face stencil",
       [](RenderStateDraw& d) {
         // The word becomes 0xABC12381. Bits 8 to 19 hold the front state, 0x123, and bits 20 to
         // 31 the back state, 0xABC.
         d.words[kDepthControl] = 0xABC00081u | (0x123u << 8);
         // Front and back get the same word, which makes separate back-face state acceptable. Its
         // low byte is the reference, 5, and the next byte the read mask, 0x7F.
         d.words[kStencilRefMask] = d.words[kStencilRefMaskBack] = 0x00FF7F05;
       },
       [](const DrawRequest& r) {
         EXPECT_EQ(r.front_stencil, 0x123u);
         EXPECT_EQ(r.back_stencil, 0xABCu);
         EXPECT_EQ(r.stencil_reference, 5u);
         EXPECT_EQ(r.stencil_read_mask, 0x7Fu);
       }},
      {"bias on integer depth", polygon_offset(0, 1.0f),
       [](const DrawRequest& r) { EXPECT_EQ(r.depth_bias, 16777215); }},
      {"bias on floating depth", polygon_offset(1u << 16, 1.0f),
       [](const DrawRequest& r) { EXPECT_EQ(r.depth_bias, 16777216); }},
      {"huge bias is clamped", polygon_offset(1u << 16, -1.0e30f),
       [](const DrawRequest& r) { EXPECT_EQ(r.depth_bias, std::numeric_limits<std::int32_t>::min()); }},
      {"back offset when the front faces are culled",
       [](RenderStateDraw& d) {
         // Bit 0 culls the front faces, and bits 11 and 12 turn on the front and back offsets.
         // With no front faces left, the back pair is used: the scale 16 becomes a slope of 1, and
         // -0.5 becomes -8388608, half of 2^24.
         d.words[kModeControlSu] |= 1u | (1u << 11) | (1u << 12);
         d.words[kPolygonOffsetFrontScale + 1] = Bits(1.0f);
         d.words[kPolygonOffsetFrontScale + 2] = Bits(16.0f);
         d.words[kPolygonOffsetFrontScale + 3] = Bits(-0.5f);
       },
       [](const DrawRequest& r) {
         EXPECT_EQ(r.depth_bias, -8388608);
         EXPECT_EQ(r.slope_scaled_depth_bias, 1.0f);
       }},
      {"reversed depth range",
       [](RenderStateDraw& d) {
         // Near is the offset, 1, and far is offset plus scale, 1 - 1 = 0. The order is kept and
         // not sorted.
         d.words[kViewportXScale + 4] = Bits(-1.0f);
         d.words[kViewportXScale + 5] = Bits(1.0f);
       },
       [](const DrawRequest& r) {
         EXPECT_EQ(r.viewport[4], 1.0f);
         EXPECT_EQ(r.viewport[5], 0.0f);
       }},
      {"depth only with colour target 1 bound",
       [](RenderStateDraw& d) {
         // Without this flag the mode 5 set next would be refused, and a second colour target
         // would be too.
         d.depth_only = true;
         d.words[kRbModeControl] = 5;
         d.targets[1] = kDepth;
         d.edram_bases[1] = 0x100;
       },
       [](const DrawRequest&) {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RenderStateDraw draw = StandInDraw();
    c.change(draw);
    const Translated t = Translate(draw);
    ASSERT_FALSE(t.refusal) << t.refusal->reason;
    c.check(t.request);
  }
}

TEST(RenderStateTest, RepeatedStateHitsTheCacheAndARefusalRepeats) {
  RenderStateCache cache;
  FakeTargets targets;
  RenderStateDraw draw = StandInDraw();
  EXPECT_FALSE(Translate(draw, targets, cache).refusal);
  const Translated again = Translate(draw, targets, cache);
  EXPECT_FALSE(again.refusal);
  // The request is a new object, so a hit has to fill it from the cache and not merely report
  // success.
  EXPECT_EQ(again.request.viewport[2], 1280.0f);
  EXPECT_EQ(cache.Counts().hits, 1u);

  // The changed word makes a new key, so the first try is a miss. The second finds the stored
  // refusal, which brings the counts to two hits and two misses.
  draw.words[kWindowOffset] = 1;
  EXPECT_EQ(Translate(draw, targets, cache).refusal->reason, "uncovered-PA_SC_WINDOW_OFFSET");
  const Translated refused = Translate(draw, targets, cache);
  ASSERT_TRUE(refused.refusal);
  EXPECT_EQ(refused.refusal->reason, "uncovered-PA_SC_WINDOW_OFFSET");
  // The detail is compared too, so a refusal from the cache is as informative as the first one.
  EXPECT_NE(refused.refusal->detail.find("\"field\":\"PA_SC_WINDOW_OFFSET\""), std::string::npos);
  EXPECT_EQ(cache.Counts().hits, 2u);
  EXPECT_EQ(cache.Counts().misses, 2u);

  // A refusal before the search leaves the cache empty.
  draw.words[kVteControl] = 0;
  Translate(draw, targets, cache);
  Translate(draw, targets, cache);
  // Both calls miss and neither is stored, so the two misses so far become four.
  EXPECT_EQ(cache.Counts().misses, 4u);
}

// An alpha-tested draw with a coverage variant: the variant (2 alpha test,
// 8 alpha to coverage) and the request's coverage flag for the target's sample
// count, the colour blending and the setting.
TEST(RenderStateTest, AlphaTestVariantAndTransparencyAntialiasing) {
  struct Case {
    const char* name;
    bool setting;
    std::uint32_t samples, blend;
    std::uint32_t spec;
    std::uint8_t coverage;
  };
  const Case cases[] = {
      {"one sample keeps the alpha test", true, 1, 0x00010001, 2, 0},
      {"four samples take coverage instead", true, 4, 0x00010001, 8, 1},
      {"the setting off keeps the alpha test", false, 4, 0x00010001, 2, 0},
      {"colour blending keeps the alpha test", true, 4, 0x00010504, 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ShaderCacheServices services;
    // The setting is copied into the function, which therefore doesn't depend on the loop's row.
    services.transparency_antialiasing = [setting = c.setting] { return setting; };
    SetShaderCacheServices(std::move(services));
    RenderStateDraw draw = StandInDraw();
    draw.words[kColorControl] = 0x0C;  // greater-or-equal
    draw.words[kAlphaRef] = Bits(0.5f);
    draw.words[kBlendControl0] = c.blend;
    // Says that the pixel shader has variant 8, the one that replaces the alpha test with
    // coverage.
    draw.pixel_variant_mask = 8;
    FakeTargets targets;
    targets.samples = c.samples;
    const Translated t = Translate(draw, targets);
    ASSERT_FALSE(t.refusal) << t.refusal->reason;
    EXPECT_EQ(t.result.spec, c.spec);
    EXPECT_EQ(t.request.alpha_to_coverage, c.coverage);
    // The reference is written to the block in each row, whether the shader tests alpha or turns
    // it into coverage.
    EXPECT_EQ(t.request.BlockFloat(kBlockAlphaReference), 0.5f);
  }
  // The services belong to the whole process, so the last row's setting is removed for the tests
  // that follow.
  SetShaderCacheServices({});
}

TEST(RenderStateTest, ClipPlanesTravelInTheBindingBlock) {
  RenderStateDraw draw = StandInDraw();
  // Enables planes 0 and 1 only. All 24 words must still reach the block, which the check of word
  // 23 shows.
  draw.words[kClipControl] |= 0x3;
  // Each word holds its own index as a float, so a word in the wrong place shows at once.
  for (std::size_t i = 0; i < kClipPlaneWords; ++i) draw.clip_planes[i] = Bits(static_cast<float>(i));
  const Translated t = Translate(draw);
  ASSERT_FALSE(t.refusal);
  EXPECT_EQ(t.result.clip_enables, 3u);
  EXPECT_EQ(t.request.BlockFloat(kBlockClipPlanes + 23), 23.0f);
  const std::string clip = DescribeClip(draw, t.request);
  EXPECT_NE(clip.find("\"clip_planes\":[0,1,2"), std::string::npos) << clip;
  // Changed after the translation, with the same request. The null in the text shows that the
  // planes are described from the draw's words and not from the block.
  draw.clip_planes[1] = kNan;
  EXPECT_NE(DescribeClip(draw, t.request).find("\"clip_planes\":[0,null,2"), std::string::npos);
}

}  // namespace
}  // namespace gpu

namespace gpu {
namespace {

TEST(RenderStateCaptureTest, WordsComeFromTheirDeviceRunsAndTheColourTarget) {
  // A plain zeroed buffer serves as guest memory, so each address below has to stay under 0x10000.
  std::vector<std::uint8_t> memory(0x10000, 0);
  std::uint8_t* base = memory.data();
  constexpr std::uint32_t device = 0x1000;
  constexpr std::uint32_t target = 0x8000;
  // Guest words are big-endian, so the value is swapped on its way into the buffer.
  const auto set = [&](std::uint32_t address, std::uint32_t value) {
    vantor::store_and_swap<std::uint32_t>(base + address, value);
  };
  set(device + 0x2934, 0x00700734);      // word 0: depthcontrol
  set(device + 0x2934 + 16, 0x00080000);  // word 4: clip_cntl
  set(device + 0x28CC + 16, 0xF);         // word 16: colour mask
  set(device + 0x2880 + 4 * 16, 0x1234);  // word 49: window offset
  set(device + 0x29B8 + 8, 4);            // word 54: vtx_cntl
  set(device + 0x2A50 + 12, 0x3F800000);  // word 63: back polygon offset
  RenderStateWords words{};
  // The words come from separate runs of device memory. The values above sit at starts or inside
  // runs, so a wrong base or run length would put one at the wrong index.
  CaptureRenderState(base, device, words);
  EXPECT_EQ(words[kDepthControl], 0x00700734u);
  EXPECT_EQ(words[kClipControl], 0x00080000u);
  EXPECT_EQ(words[kColorMask], 0xFu);
  EXPECT_EQ(words[kWindowOffset], 0x1234u);
  EXPECT_EQ(words[kVtxControl], 4u);
  EXPECT_EQ(words[kPolygonOffsetFrontScale + 3], 0x3F800000u);
  // The device's colour target pointer is still 0, so the format word is 0 and nothing is read
  // through the null address.
  EXPECT_EQ(words[kColorTargetFormat], 0u);

  set(device + 0x3090, target);
  set(target + 40, 0x1A200186);
  set(target + 28, 0x00000010);
  // With the target bound, its format comes from offset 40 and its info from offset 28 of the
  // target, not from the device.
  CaptureRenderState(base, device, words);
  EXPECT_EQ(words[kColorTargetFormat], 0x1A200186u);
  EXPECT_EQ(words[kColorTargetInfo], 0x10u);
}

}  // namespace
}  // namespace gpu
