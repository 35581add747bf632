/*
 * Checks the arithmetic and the rules behind output passes, edge padding, scaling, resolves and
 * reconfiguration, using plain values and no device. Each test calls a function with chosen inputs
 * and compares the whole result, so the tests share no state and can run in any order. The numbers
 * sit mostly at the edges, where rounding changes direction or a range ends. A change to one of
 * these functions that alters a limit or a rounding rule should therefore show up here first.
 */
#include "gpu/d3d12/output_passes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace gpu {
namespace {

// Turns a plan into text such as "fsr-easu 1280x720 bilinear 2560x1440", so that a failure shows
// every pass and its output size in order. sw and sh are the source size, tw and th the target.
std::string Plan(std::uint8_t effect, std::uint32_t passes, std::uint32_t sw, std::uint32_t sh, std::uint32_t tw,
                 std::uint32_t th) {
  PresentOptions options;
  options.present_effect = effect;
  options.fsr_max_passes = passes;
  std::string text;
  for (const auto& pass : PlanOutputPasses(options, sw, sh, tw, th)) {
    if (!text.empty()) text += ' ';
    text += std::string(OutputPassName(pass.kind)) + ' ' + std::to_string(pass.width) + 'x' +
            std::to_string(pass.height);
  }
  return text;
}

TEST(OutputPassPlanTest, PlansMatchTheExamples) {
  struct Case {
    std::uint8_t effect;
    std::uint32_t passes, sw, sh, tw, th;
    const char* plan;
  };
  // An upscaling pass at most doubles each side. From 1280x720 to 3840x2160 FSR goes through
  // 2560x1440, then sharpens. With one pass allowed, 640x360 stops at 1280x720, is sharpened
  // there, and bilinear covers the rest. CAS takes one step whatever the pass limit. Effect 2 uses
  // FSR if at least one side grows, as 600 to 720 does in the last row; otherwise it falls back to
  // CAS.
  const Case cases[] = {
      {0, 4, 1280, 720, 1280, 720, "bilinear 1280x720"},
      {0, 4, 640, 360, 1920, 1080, "bilinear 1920x1080"},
      {1, 4, 1280, 720, 1280, 720, "cas-sharpen 1280x720"},
      {1, 4, 1280, 720, 1920, 1080, "cas-resample 1920x1080"},
      {1, 4, 640, 360, 1920, 1080, "cas-resample 1280x720 bilinear 1920x1080"},
      {2, 4, 1280, 720, 3840, 2160, "fsr-easu 2560x1440 fsr-easu 3840x2160 fsr-rcas 3840x2160"},
      {2, 1, 640, 360, 2560, 1440, "fsr-easu 1280x720 fsr-rcas 1280x720 bilinear 2560x1440"},
      {2, 4, 1280, 720, 1280, 720, "cas-sharpen 1280x720"},
      {2, 4, 1920, 1080, 1280, 720, "cas-resample 1280x720"},
      {2, 4, 1920, 600, 1280, 720, "fsr-easu 1280x720 fsr-rcas 1280x720"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Plan(c.effect, c.passes, c.sw, c.sh, c.tw, c.th), c.plan)
        << int(c.effect) << " " << c.sw << "x" << c.sh << " -> " << c.tw << "x" << c.th;
  }
  // A value outside the enumeration gets a name too, the bilinear one.
  EXPECT_EQ(OutputPassName(static_cast<OutputPassKind>(9)), "bilinear");
}

TEST(EdgeCopiesTest, PadsRepeatTheFirstInnerRowColumnAndPixel) {
  // Each region is left, top, right, bottom, then the destination; right and bottom are exclusive.
  // The body goes first, then row 2 is copied to rows 0 and 1, column 2 to columns 0 and 1, and
  // pixel (2, 2) to the four corner places: 1 + 2 + 2 + 4 = 9 copies.
  const std::vector<CopyRegion> expected = {
      {2, 2, 8, 6, 2, 2}, {2, 2, 8, 3, 2, 0}, {2, 2, 8, 3, 2, 1}, {2, 2, 3, 6, 0, 2}, {2, 2, 3, 6, 1, 2},
      {2, 2, 3, 3, 0, 0}, {2, 2, 3, 3, 1, 0}, {2, 2, 3, 3, 0, 1}, {2, 2, 3, 3, 1, 1},
  };
  EXPECT_EQ(EdgeCopies(2, 2, {0, 0, 8, 6}, 0, 0), expected);
  // A pad as large as the rectangle gives the whole rectangle in one copy.
  EXPECT_EQ(EdgeCopies(8, 1, {0, 0, 8, 6}, 3, 4), (std::vector<CopyRegion>{{0, 0, 8, 6, 3, 4}}));
  // One axis is enough: a vertical pad equal to the height of 6 gives a single copy although the
  // horizontal pad would fit.
  EXPECT_EQ(EdgeCopies(1, 6, {0, 0, 8, 6}, 0, 0).size(), 1u);
  EXPECT_EQ(EdgeCopies(0, 0, {1, 1, 8, 6}, 0, 0).size(), 1u);
}

TEST(EdgeCopiesTest, PadsFollowTheScale) {
  // Reads the pad back from the result: the rectangle starts at 0, so the body's left edge is the
  // pad width. A single region means that there is no pad.
  const auto pads = [](float scale, bool half) {
    RenderMode mode;
    mode.scale_x = scale;
    mode.scale_y = 1.0f;
    const auto regions = half ? HalfScaledEdgeCopies(mode, {0, 0, 100, 100}, 0, 0) : ScaledEdgeCopies(mode, 100, 100);
    return regions.size() == 1 ? 0 : regions.front().left;  // the body starts after the pad
  };
  EXPECT_EQ(pads(1.0f, false), 0);
  EXPECT_EQ(pads(1.5f, false), 2);
  EXPECT_EQ(pads(2.0f, false), 2);
  EXPECT_EQ(pads(4.0f, false), 4);
  EXPECT_EQ(pads(1.5f, true), 1);
  EXPECT_EQ(pads(2.0f, true), 1);
  // Half of 2.5 is 1.25, which rounds to 1; half of 3.0 is 1.5, which rounds up to 2. Rounding
  // every fraction up would give 2 for both.
  EXPECT_EQ(pads(2.5f, true), 1);
  EXPECT_EQ(pads(3.0f, true), 2);
  EXPECT_EQ(pads(4.0f, true), 2);
  RenderMode unscaled;
  EXPECT_EQ(ScaledEdgeCopies(unscaled, 64, 32), (std::vector<CopyRegion>{{0, 0, 64, 32, 0, 0}}));
}

TEST(ScalingTest, RegionsRoundHalfAwayFromZeroAndViewportsKeepFractions) {
  RenderMode mode;
  mode.scale_x = 1.5f;
  mode.scale_y = 1.0f;
  ResolveRequest request;
  request.destination_width = 5;
  request.destination_height = 7;
  request.region_left = 3;
  request.region_top = 3;
  request.destination_x = 1;
  const auto scaled = ScaleRegion(mode, request);
  EXPECT_EQ(scaled.destination_width, 8);
  // 3 * 1.5 = 4.5 becomes 5. Rounding halves to even would give 4, so this value tells the two
  // rules apart, while 7.5 to 8 and 1.5 to 2 would not.
  EXPECT_EQ(scaled.source_left, 5);
  EXPECT_EQ(scaled.destination_x, 2);
  EXPECT_EQ(scaled.destination_height, 7);  // scale 1.0 leaves the value
  EXPECT_EQ(scaled.source_top, 3);

  const Viewport whole = ScaleViewport(mode, {10.0f, 4.0f, 20.0f, 8.0f});
  EXPECT_FLOAT_EQ(whole.x, 15.0f);
  EXPECT_FLOAT_EQ(whole.width, 30.0f);
  EXPECT_FLOAT_EQ(whole.y, 4.0f);
  EXPECT_FLOAT_EQ(whole.height, 8.0f);
  // 10.25 * 1.5 = 15.375 stays as it is; only regions are rounded to whole pixels.
  const Viewport fraction = ScaleViewport(mode, {10.25f, 0.0f, 1.0f, 1.0f});
  EXPECT_FLOAT_EQ(fraction.x, 15.375f);
}

TEST(ResolveRefusalTest, DepthAndMultisampleRegionsAreRefused) {
  ResolveRequest whole_depth;
  EXPECT_FALSE(ResolveRegionRefusal(whole_depth, true, 4, true).has_value());
  ResolveRequest offset = whole_depth;
  offset.destination_x = 4;
  EXPECT_EQ(ResolveRegionRefusal(offset, true, 1, true), "native-depth-resolve-region-uncovered");
  // The same request that passed above is refused once the last argument is false, even with a
  // single sample.
  EXPECT_EQ(ResolveRegionRefusal(whole_depth, true, 1, false), "native-depth-resolve-region-uncovered");
  ResolveRequest sample = whole_depth;
  sample.sample = -2;
  EXPECT_EQ(ResolveRegionRefusal(sample, true, 4, true), "native-depth-resolve-sample-uncovered");
  // With 4 samples the valid indices are 0 to 3, so 4 is the first one refused.
  sample.sample = 4;
  EXPECT_EQ(ResolveRegionRefusal(sample, true, 4, true), "native-depth-resolve-sample-uncovered");
  sample.sample = 3;
  EXPECT_FALSE(ResolveRegionRefusal(sample, true, 4, true).has_value());

  ResolveRequest partial;
  partial.region_present = 1;
  partial.region_right = 16;
  partial.region_bottom = 16;
  EXPECT_FALSE(ResolveRegionRefusal(partial, false, 1, false).has_value());
  // A partial colour region is accepted from a single-sampled surface but not from a multisampled
  // one, where only the whole surface can be resolved.
  EXPECT_EQ(ResolveRegionRefusal(partial, false, 4, true), "native-resolve-msaa-region-uncovered");
  EXPECT_FALSE(ResolveRegionRefusal(ResolveRequest{}, false, 4, true).has_value());
}

TEST(ReconfigureCheckTest, AcceptsTheRangesAndRefusesEverythingElse) {
  RenderMode current;
  current.device = "llvmpipe";
  const PresentOptions defaults;
  // Edits fresh copies of an accepted pair, so each line below tests exactly the fields that it
  // changes.
  const auto with = [&](auto edit) {
    RenderMode mode = current;
    PresentOptions options = defaults;
    edit(mode, options);
    return ValidateReconfigure(current, mode, options);
  };
  EXPECT_TRUE(with([](RenderMode&, PresentOptions&) {}));
  EXPECT_TRUE(with([](RenderMode& m, PresentOptions&) { m.scale_x = 4.0f; }));
  EXPECT_FALSE(with([](RenderMode& m, PresentOptions&) { m.scale_x = 4.0001f; }));
  // Every ordered comparison with NaN is false, so a test for "too small or too large" would let
  // it through; the range has to be checked from the accepting side.
  EXPECT_FALSE(with([](RenderMode& m, PresentOptions&) { m.scale_y = std::numeric_limits<float>::quiet_NaN(); }));
  EXPECT_FALSE(with([](RenderMode& m, PresentOptions&) { m.msaa_samples = 3; }));
  EXPECT_FALSE(with([](RenderMode& m, PresentOptions&) { m.api = 1; }));
  // The device must stay the same as the current one, and the comparison is case-sensitive.
  EXPECT_FALSE(with([](RenderMode& m, PresentOptions&) { m.device = "LLVMpipe"; }));
  EXPECT_TRUE(with([](RenderMode&, PresentOptions& o) { o.buffers = 3; }));
  EXPECT_FALSE(with([](RenderMode&, PresentOptions& o) { o.buffers = 4; }));
  EXPECT_FALSE(with([](RenderMode&, PresentOptions& o) { o.max_frame_latency = 0; }));
  EXPECT_TRUE(with([](RenderMode&, PresentOptions& o) { o.fsr_max_passes = 4; }));
  EXPECT_FALSE(with([](RenderMode&, PresentOptions& o) { o.fsr_max_passes = 0; }));
  EXPECT_FALSE(with([](RenderMode&, PresentOptions& o) { o.brightness = 1.5f; }));
  EXPECT_FALSE(with([](RenderMode&, PresentOptions& o) { o.present_effect = 3; }));
  EXPECT_FALSE(with([](RenderMode&, PresentOptions& o) { o.fsr_sharpness_reduction = 2.5f; }));
  EXPECT_TRUE(with([](RenderMode&, PresentOptions& o) { o.vsync = false; o.allow_tearing = false; }));
}

TEST(Direct3DHelpersTest, FormatsAndComponentMapping) {
  // A supported format comes back unchanged and an unsupported one as 0, so callers can use the
  // result as a yes or no.
  for (std::uint32_t format : {2u, 10u, 16u, 28u, 41u, 49u, 61u, 71u, 77u, 83u, 85u}) {
    EXPECT_EQ(d3d12::SupportedTextureFormat(format), format);
  }
  EXPECT_EQ(d3d12::SupportedTextureFormat(87), 0u);
  EXPECT_EQ(d3d12::SupportedTextureFormat(0), 0u);
  EXPECT_EQ(d3d12::EncodeComponentMapping(0, 1, 2, 3), 0x1688u);  // the default mapping
  // Each component takes three bits, so 0xFF is cut to 7. The final 0 adds nothing at bit 9, and
  // bit 12 is set in every mapping.
  EXPECT_EQ(d3d12::EncodeComponentMapping(4, 5, 0xFF, 0), (4u | 5u << 3 | 7u << 6 | 1u << 12));
}

}  // namespace
}  // namespace gpu
