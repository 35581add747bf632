// The draw layer and pipeline creation from render-state blocks through the
// device's pipeline set.

#include "stand_in_dxbc.h"
#include "support/d3d12_test.h"

namespace gpu::d3d12::test {
namespace {

namespace sw = ::d3d12::software;
using Json = nlohmann::json;

// Checks which render-state blocks the backend turns into pipelines and which it refuses.
// `Description` builds one complete block with fixed shaders and vertex layout, so callers vary
// just the blend word and sample count or edit the copy they get back. The draw layer has to be
// prepared before a pipeline can be precompiled. After that, `present` tells a pipeline that
// already existed from one made by the call.
PipelineDesc Description(std::uint32_t blend, std::uint32_t samples = 1) {
  PipelineDesc description;
  description.vertex_shader.name = "vs-00000001";
  description.vertex_shader.module =
      std::make_shared<const std::vector<std::uint8_t>>(StandInDxbcText("stage=vertex variant=0 vs-00000001"));
  description.pixel_shader.name = "ps-00000002";
  description.pixel_shader.module =
      std::make_shared<const std::vector<std::uint8_t>>(StandInDxbcText("stage=pixel variant=0 ps-00000002"));
  description.vertex_elements = std::make_shared<const std::vector<VertexElement>>(
      std::vector<VertexElement>{{"POSITION", 0, 6, 0, 0}, {"TEXCOORD", 0, 16, 0, 12}});
  description.state.blend_control = blend;
  description.state.color_write_mask = 0xF;
  description.state.topology_type = 3;
  description.state.color_target = 1;
  description.state.sample_count = samples;
  return description;
}

TEST_F(D3D12Test, PrecompilationNeedsTheDrawLayerAndCreatesEachKeyOnce) {
  RenderMode mode;
  mode.msaa_samples = 2;
  Initialized(mode);
  std::string report;
  bool present = true;
  // `present` starts as true, so finding it false below proves that a refusal writes the flag too.
  EXPECT_FALSE(backend_->PrecompilePipeline(Description(0x00010001), present, report));
  EXPECT_EQ(Parse(report)["reason"], "precompile-not-prepared");
  EXPECT_FALSE(present);
  ASSERT_TRUE(backend_->PreparePrecompile(report)) << report;
  EXPECT_EQ(report, R"({"prepared":true})");
  // No draw has been made yet, so slots this far up were filled by the preparation itself.
  EXPECT_EQ(sw::DescriptorKind(S().view_heap.Get(), 4095), "null-shader-resource");
  EXPECT_EQ(sw::DescriptorKind(S().sampler_heap.Get(), 2047), "sampler");

  ASSERT_TRUE(backend_->PrecompilePipeline(Description(0x00010001), present, report)) << report;
  EXPECT_FALSE(present);
  ASSERT_TRUE(backend_->PrecompilePipeline(Description(0x00010001), present, report));
  EXPECT_TRUE(present);
  // A 4-sample block on a device published at 2 is made for 2, under the key of the adjusted block.
  ASSERT_TRUE(backend_->PrecompilePipeline(Description(0x00010001, 4), present, report));
  // The one-sample pipeline made above does not count here: a block asking for 1 keeps its own key
  // and is not raised to the device's 2.
  EXPECT_FALSE(present);
  ASSERT_TRUE(backend_->PrecompilePipeline(Description(0x00010001, 2), present, report));
  EXPECT_TRUE(present);

  // Blend factor 2 and operation 5 are not covered.
  for (const std::uint32_t blend : {0x00010002u, 0x000100A1u}) {
    // In 0x000100A1 the low byte is 5 << 5 | 1, which is operation 5 with factor 1; 0x00010002 has
    // factor 2 in the low five bits. The hresult 2147500037 is 0x80004005, E_FAIL.
    EXPECT_FALSE(backend_->PrecompilePipeline(Description(blend), present, report));
    EXPECT_EQ(report, R"({"precompiled":false,"reason":"native-draw-blend-uncovered","vs":"vs-00000001",)"
                      R"("ps":"ps-00000002","hresult":2147500037})");
  }
  PipelineDesc depth_only = Description(0x00010001);
  depth_only.state.no_pixel_shader = 1;
  // The flag says there is no pixel shader while the module is still attached, and that
  // contradiction is refused. Dropping the module is enough to make the block valid; the leftover
  // shader name does no harm.
  EXPECT_FALSE(backend_->PrecompilePipeline(depth_only, present, report));
  EXPECT_EQ(Parse(report)["reason"], "precompile-description");
  depth_only.pixel_shader.module.reset();
  EXPECT_TRUE(backend_->PrecompilePipeline(depth_only, present, report)) << report;
  // A module the device does not take.
  PipelineDesc broken = Description(0x00060007);
  broken.vertex_shader.module = std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{1, 2, 3});
  EXPECT_FALSE(backend_->PrecompilePipeline(broken, present, report));
  EXPECT_EQ(Parse(report)["reason"], "native-draw-pipeline");
  // 0x80070057, E_INVALIDARG: the device's own result is passed on, unlike the E_FAIL of the blend
  // refusals above.
  EXPECT_EQ(Parse(report)["hresult"], 2147942487u);
  // The device's refusal went to no info queue (no debug layer) and is no validation error.
  EXPECT_TRUE(sw::Errors().empty());

  // Pipelines made by precompiling do not show up in the report or in the descriptions.
  EXPECT_EQ(backend_->PipelineReport(), "[]");
  EXPECT_TRUE(backend_->PipelineDescs().empty());
  EXPECT_TRUE(backend_->PrefetchPipeline(Description(0x00050004)));
  EXPECT_FALSE(backend_->PrefetchPipeline(Description(0x00050004)));  // already posted
  EXPECT_FALSE(backend_->PrefetchPipeline(broken));
  // Looks just for a quote character, so the counters can change without breaking this.
  EXPECT_NE(backend_->PipelineStats().find("\""), std::string::npos);
}

}  // namespace
}  // namespace gpu::d3d12::test
