// Resolves into the backend's own textures: hardware resolves of multisampled
// colour (whole or in regions at a scale), region copies, and the refusals.

#include "support/d3d12_test.h"

namespace gpu::d3d12::test {
namespace {

namespace sw = ::d3d12::software;
using Json = nlohmann::json;

// Copies surfaces into textures the backend owns and checks the pixels, the method chosen and the
// reasons for refusing. `Whole` builds a request without a region, where a sample of -1 means that
// no single sample is picked. Tests fill a surface with known samples or a clear, resolve it, and
// wait for the device before reading the texture's bytes directly. Multisampled colour is
// averaged, single-sampled colour is copied, and depth or a chosen sample goes through a shader
// pass. Destination sizes are given before scaling.
ResolveRequest Whole(std::uint32_t source, std::uint32_t destination, std::uint32_t width, std::uint32_t height,
                     std::int32_t sample = -1) {
  ResolveRequest request;
  request.source_key = source;
  request.destination_key = destination;
  request.destination_width = width;
  request.destination_height = height;
  request.sample = sample;
  return request;
}

class D3D12Resolve : public D3D12Test {
 protected:
  // A colour surface whose sample s of every pixel holds (s * 40, 10 * s + 1, 200, 255).
  void SampledSurface(std::uint32_t key, std::uint32_t width, std::uint32_t height, std::uint32_t samples) {
    std::string report;
    ASSERT_TRUE(backend_->CreateSurface(SurfaceDescription{key, width, height, 0, samples, 0}, report)) << report;
    Surface& surface = S().surfaces.at(key);
    std::vector<std::uint8_t> bytes;
    // Uses the effective size and sample count, which can differ from the ones asked for: 20x10 at
    // scale 1.5 is stored as 30x15. The samples of a pixel lie next to each other, four bytes
    // each.
    for (std::uint32_t p = 0; p < surface.effective.width * surface.effective.height; ++p) {
      for (std::uint32_t s = 0; s < surface.effective.samples; ++s) {
        bytes.insert(bytes.end(), {static_cast<std::uint8_t>(s * 40), static_cast<std::uint8_t>(10 * s + 1), 200, 255});
      }
    }
    ASSERT_TRUE(sw::WriteSubresourceBytes(surface.texture.Get(), 0, bytes));
    surface.written = true;  // stored behind the backend's back, as a draw would have
  }
};

TEST_F(D3D12Resolve, AMultisampledSurfaceResolvesToTheMeanOfItsSamplesWholeOrInScaledRegions) {
  for (const float scale : {1.0f, 1.5f}) {
    RenderMode mode;
    mode.scale_x = mode.scale_y = scale;
    mode.msaa_samples = 4;
    Initialized(mode);
    SampledSurface(1, 20, 10, 4);
    std::uint64_t fence = 0;
    std::string report;
    ASSERT_TRUE(backend_->Resolve(Whole(1, 9, 20, 10), fence, report)) << report;
    const Json resolved = Parse(report);
    EXPECT_EQ(resolved["method"], "resolve-subresource");
    EXPECT_EQ(resolved["samples"], 4);
    EXPECT_EQ(resolved["fence"], fence);
    // The resolve is recorded into a batch, so its result can be read from the texture once the
    // device is idle.
    ASSERT_TRUE(backend_->WaitIdle(report));
    const OwnTexture& texture = S().textures.at(9);
    // The request says 20 at both scales, and the backend scales the destination along with the
    // source: 20 * 1.5 = 30.
    EXPECT_EQ(texture.width, scale == 1.0f ? 20u : 30u);
    const std::vector<std::uint8_t> bytes = sw::SubresourceBytes(texture.texture.Get(), 0);
    ASSERT_EQ(bytes.size(), std::size_t{texture.width} * texture.height * 4);
    // (0 + 40 + 80 + 120) / 4 = 60, (1 + 11 + 21 + 31) / 4 = 16.
    for (std::size_t i = 0; i < bytes.size(); i += 4) {
      ASSERT_EQ((std::array<std::uint8_t, 4>{bytes[i], bytes[i + 1], bytes[i + 2], bytes[i + 3]}),
                (std::array<std::uint8_t, 4>{60, 16, 200, 255}))
          << "pixel " << i / 4 << " at scale " << scale;
    }
    EXPECT_TRUE(texture.content_defined);
    std::string released;
    // Gives the backend up so that the next scale can start with a fresh one.
    EXPECT_TRUE(backend_->Release(released)) << released;
  }
}

TEST_F(D3D12Resolve, SingleSampledSurfacesCopyTheirRegionToTheDestinationOffset) {
  Initialized();
  SampledSurface(1, 8, 8, 1);
  ResolveRequest request = Whole(1, 4, 8, 8);
  request.region_present = 1;
  // Right and bottom are exclusive: columns 2 and 3 of row 2, a strip of two pixels.
  request.region_left = 2, request.region_top = 2, request.region_right = 4, request.region_bottom = 3;
  request.destination_x = 5, request.destination_y = 6;
  std::uint64_t fence = 0;
  std::string report;
  ASSERT_TRUE(backend_->Resolve(request, fence, report)) << report;
  EXPECT_EQ(Parse(report)["method"], "copy-region");
  ASSERT_TRUE(backend_->WaitIdle(report));
  const std::vector<std::uint8_t> bytes = sw::SubresourceBytes(S().textures.at(4).texture.Get(), 0);
  for (std::uint32_t y = 0; y < 8; ++y) {
    for (std::uint32_t x = 0; x < 8; ++x) {
      // The strip of two pixels lands at (5, 6) and (6, 6). Channel 2 is compared because the
      // source holds 200 there in every sample, while the untouched part of the texture reads 0.
      const bool copied = y == 6 && (x == 5 || x == 6);
      EXPECT_EQ(bytes[(y * 8 + x) * 4 + 2], copied ? 200 : 0) << x << "," << y;
    }
  }
  request.destination_x = 9;  // beyond the texture: no room
  // The texture is 8 wide, so a copy starting at column 9 has nothing left after clipping.
  EXPECT_FALSE(backend_->Resolve(request, fence, report));
  EXPECT_EQ(Parse(report)["reason"], "native-resolve-empty-region");
  ASSERT_TRUE(backend_->WaitIdle(report));
}

TEST_F(D3D12Resolve, AResolveOfASurfaceNothingStoredIntoLeavesItsTextureUndefined) {
  Initialized();
  std::string report;
  ASSERT_TRUE(backend_->CreateSurface(SurfaceDescription{1, 8, 8, 0, 1, 0}, report)) << report;
  std::uint64_t fence = 0;
  // The resolve itself succeeds. That the source holds nothing is carried over to the texture and
  // comes to light when it is read.
  ASSERT_TRUE(backend_->Resolve(Whole(1, 2, 8, 8), fence, report)) << report;
  std::vector<std::uint8_t> bytes;
  std::uint32_t width = 0, height = 0;
  EXPECT_FALSE(backend_->ReadTexture(2, bytes, width, height, report));
  EXPECT_EQ(Parse(report)["reason"], "native-read-content-undefined");
  ClearRequest clear;
  clear.clear_color = 1;
  clear.color_keys[0] = 1;
  clear.color = {0.0f, 0.0f, 1.0f, 1.0f};
  ASSERT_TRUE(backend_->Clear(clear, fence, report)) << report;
  // Resolving again into the same texture after the clear makes its content defined.
  ASSERT_TRUE(backend_->Resolve(Whole(1, 2, 8, 8), fence, report)) << report;
  ASSERT_TRUE(backend_->ReadTexture(2, bytes, width, height, report)) << report;
  // Byte 2 of the first pixel is blue, which the clear set to 1.0.
  EXPECT_EQ(bytes[2], 255);
}

TEST_F(D3D12Resolve, UncoveredRequestsRefuseAndARemadeTextureRetiresTheOldOne) {
  RenderMode mode;
  mode.msaa_samples = 4;
  Initialized(mode);
  SampledSurface(1, 8, 8, 4);
  std::uint64_t fence = 0;
  std::string report;
  ResolveRequest region = Whole(1, 2, 8, 8);
  region.region_present = 1;
  // Four by four is part of the 8x8 surface, and a multisampled source at scale 1 is not resolved
  // in parts.
  region.region_right = region.region_bottom = 4;
  const struct {
    ResolveRequest request;
    const char* reason;
  } cases[] = {
      {Whole(7, 2, 8, 8), "native-resolve-source-unknown"},
      {Whole(1, 0, 8, 8), "native-resolve-destination"},
      {Whole(1, 2, 4, 8), "native-resolve-msaa-region-uncovered"},
      {region, "native-resolve-msaa-region-uncovered"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(backend_->Resolve(c.request, fence, report));
    EXPECT_EQ(Parse(report)["reason"], c.reason);
    // A refused request hands out no fence to wait for.
    EXPECT_EQ(fence, 0u);
  }
  ASSERT_TRUE(backend_->Resolve(Whole(1, 2, 8, 8), fence, report)) << report;
  // Another size while the first is in the open batch: the old texture retires.
  SampledSurface(3, 4, 4, 1);
  ASSERT_TRUE(backend_->Resolve(Whole(3, 2, 4, 4), fence, report)) << report;
  // `textures_retired` counts retirements so far and stays at 1, while `retired_textures` is the
  // number still held. That one falls to 0 once the device is idle and the old texture can go.
  EXPECT_EQ(Parse(backend_->TextureStats())["textures_retired"], 1);
  ASSERT_TRUE(backend_->WaitIdle(report));
  EXPECT_EQ(Parse(backend_->TextureStats())["retired_textures"], 0);
  std::vector<std::uint8_t> bytes;
  std::uint32_t width = 0, height = 0;
  ASSERT_TRUE(backend_->ReadTexture(2, bytes, width, height, report)) << report;
  EXPECT_EQ(width, 4u);
  // 200 at a width of 4 shows that key 2 now names the texture filled from surface 3.
  EXPECT_EQ(bytes[2], 200);
  ASSERT_TRUE(backend_->ReleaseTexture(2, report));
  // The device is idle and nothing uses the texture any more, so it is released at once.
  EXPECT_EQ(Parse(report)["deferred"], false);
}

TEST_F(D3D12Resolve, DepthAndSamplePicksDrawAShaderPassWithTheirConstants) {
  RenderMode mode;
  mode.msaa_samples = 4;
  Initialized(mode);
  SampledSurface(1, 8, 8, 4);
  std::string report;
  ASSERT_TRUE(backend_->CreateSurface(SurfaceDescription{2, 8, 8, 0, 4, 1}, report)) << report;
  ASSERT_TRUE(backend_->CreateSurface(SurfaceDescription{3, 8, 8, 0, 1, 1}, report)) << report;
  // Both depth surfaces are cleared first so that their resolves have defined content to read.
  for (const std::uint32_t depth_key : {2u, 3u}) {
    ClearRequest clear;
    clear.depth_key = depth_key;
    clear.clear_depth = 1;
    clear.depth = 1.0f;
    std::uint64_t fence = 0;
    ASSERT_TRUE(backend_->Clear(clear, fence, report)) << report;
  }
  // Sample 5 of a 4-sample colour surface wraps to 5 % 4 = 1, the constant of the first case;
  // clamping would give 3. For depth, -1 takes the minimum over the samples, or a plain copy if
  // there is just one. The second constant is the source's sample count.
  const struct {
    std::uint32_t source;
    std::int32_t sample;
    const char* method;
    const char* shader;
    std::array<std::int32_t, 2> constants;
  } cases[] = {
      {1, 1, "sample-pass", "stage=pixel resolve_sample_ps", {1, 4}},
      {1, 5, "sample-pass", "stage=pixel resolve_sample_ps", {1, 4}},
      {2, -1, "depth-pass-min", "stage=pixel resolve_depth_ms_ps", {-1, 4}},
      {2, 3, "depth-pass-sample", "stage=pixel resolve_depth_ms_ps", {3, 4}},
      {3, -1, "depth-pass-copy", "stage=pixel resolve_depth_ps", {-1, 1}},
  };
  // A new destination key for each case keeps an earlier result from passing for the current one.
  std::uint32_t key = 10;
  for (const auto& c : cases) {
    // Emptied for each case, so the single draw found below belongs to this resolve.
    sw::ClearDrawLog();
    std::uint64_t fence = 0;
    ASSERT_TRUE(backend_->Resolve(Whole(c.source, key, 8, 8, c.sample), fence, report)) << report;
    EXPECT_EQ(Parse(report)["method"], c.method);
    ASSERT_TRUE(backend_->WaitIdle(report)) << report;
    const std::vector<sw::DrawRecord> log = sw::DrawLog();
    ASSERT_EQ(log.size(), 1u) << c.method;
    EXPECT_EQ(log[0].shaders[1], c.shader);
    ASSERT_EQ(log[0].constants[1].size(), 2u);
    // The constants are logged unsigned, and the cast brings back the -1 that stands for no chosen
    // sample.
    EXPECT_EQ((std::array<std::int32_t, 2>{static_cast<std::int32_t>(log[0].constants[1][0]),
                                           static_cast<std::int32_t>(log[0].constants[1][1])}),
              c.constants)
        << c.method << " sample " << c.sample;
    // The software device marks the target as drawn, so this proves that the pass reached the
    // texture but says nothing about its pixel values.
    EXPECT_EQ(sw::SubresourceMark(S().textures.at(key).texture.Get(), 0), "drawn");
    EXPECT_TRUE(S().textures.at(key).content_defined);
    ++key;
  }
  const Json stats = Parse(backend_->TextureStats());
  EXPECT_EQ(stats["sample_resolves"], 2);
  EXPECT_EQ(stats["depth_resolves"], 3);
  std::uint64_t fence = 0;
  // Sample 4 is one past the last. Colour wraps such an index, but depth refuses it.
  EXPECT_FALSE(backend_->Resolve(Whole(2, 20, 8, 8, 4), fence, report));
  EXPECT_EQ(Parse(report)["reason"], "native-depth-resolve-sample-uncovered");
}

}  // namespace
}  // namespace gpu::d3d12::test
