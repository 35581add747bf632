// Pipelines, the draw resource cache and draws of the Vulkan backend on
// lavapipe with the validation layer: pixels drawn are read back and compared
// with values computed here; every case ends with a Release that leaves no
// allocation behind.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

#include "gpu/host/pipeline_keys.h"
#include "gpu/host/pipeline_precompile.h"
#include "gpu/shaders/shader_cache.h"
#include "gpu/vulkan/draw_resource_cache.h"
#include "gpu/vulkan/graphics_pipeline.h"
#include "support/backend_fixture.h"
#include "support/shader_file.h"

namespace gpu::vulkan::test {
namespace {

using Json = nlohmann::json;

constexpr std::uint32_t kColorKey = 0x1000;
constexpr std::uint32_t kTextureKey = 0x40000000;
constexpr std::array<std::uint8_t, 4> kTexel{200, 100, 50, 255};
// Green is about half, so a shader that ignored the vertex colour would give 100 in that channel
// where the product gives 50.
constexpr std::array<std::uint8_t, 4> kVertexColor{255, 128, 255, 255};

// Writes nothing unless the environment names a folder, so an ordinary run leaves no files behind.
// The bytes are raw pixels without a header; the callers put the size into the name.
void WriteArtifact(const char* name, const std::vector<std::uint8_t>& bytes) {
  const char* folder = std::getenv("QUENMARK_TEST_ARTIFACTS");
  if (folder == nullptr || *folder == '\0') return;
  std::ofstream out(std::string(folder) + "/" + name, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::shared_ptr<const std::vector<std::uint8_t>> Shader(const char* name) {
  return test::ReadShaderFile(QUENMARK_TEST_SHADERS, name);
}

// Package kind 1 goes with the SPIR-V modules loaded here. The refusal cases below set it to 0 to
// have the same shader turned down.
PipelineShader Group(const char* name) {
  PipelineShader group;
  group.name = name;
  group.package_kind = 1;
  group.module = Shader(name);
  return group;
}

// A register is four floats, 16 bytes, so register 1 occupies bytes 16 to 31. The block is grown
// to 4096 bytes, room for 256 registers, and reg must stay below that.
void PutFloats(StorageBytes& bytes, std::size_t reg, std::array<float, 4> values) {
  if (bytes.size() < 4096) bytes.resize(4096);
  std::memcpy(bytes.data() + reg * 16, values.data(), 16);
}

// The layout that the vertex elements in Triangle describe by hand: position at byte 0, color at
// 12, uv at 16, 24 bytes in all. Moving a field means changing those offsets and the colour copy
// at byte 12 as well.
struct Vertex {
  float position[3];
  std::uint8_t color[4];
  float uv[2];
};

// A triangle with its apex in the top half, one texture at register 0 and
// pixel c0 = 1.
DrawRequest Triangle(const char* pixel_shader = "draw.frag.spv") {
  DrawRequest r;
  r.vertex_shader = Group("draw.vert.spv");
  r.pixel_shader = Group(pixel_shader);
  r.vertex_elements = std::make_shared<const std::vector<VertexElement>>(
      std::vector<VertexElement>{{"POSITION", 0, 6, 0, 0}, {"COLOR", 0, 28, 0, 12}, {"TEXCOORD", 0, 16, 0, 16}});
  const Vertex vertices[3] = {{{0.0f, 0.8f, 0.5f}, {}, {0.25f, 0.25f}},
                              {{0.8f, -0.8f, 0.5f}, {}, {0.25f, 0.25f}},
                              {{-0.8f, -0.8f, 0.5f}, {}, {0.25f, 0.25f}}};
  DrawStream stream;
  stream.stride = sizeof(Vertex);
  stream.inline_bytes.resize(sizeof vertices);
  std::memcpy(stream.inline_bytes.data(), vertices, sizeof vertices);
  // The initialisers above leave the colours zero; this fills them in at byte 12 of each vertex,
  // so kVertexColor stays the one place that defines them for Expected too.
  for (int v = 0; v < 3; ++v) std::memcpy(stream.inline_bytes.data() + v * sizeof(Vertex) + 12, kVertexColor.data(), 4);
  r.streams.push_back(std::move(stream));
  const std::uint16_t indices[3] = {0, 1, 2};
  r.inline_indices.assign(reinterpret_cast<const std::uint8_t*>(indices),
                          reinterpret_cast<const std::uint8_t*>(indices) + 6);
  r.index_count = 3;
  // Puts an identity matrix into vertex registers 0 to 3, one row in each: row 2 becomes {0, 0, 1,
  // 0} at bytes 32 to 47.
  for (int row = 0; row < 4; ++row) {
    std::array<float, 4> identity{};
    identity[row] = 1.0f;
    PutFloats(r.vertex_constants, row, identity);
  }
  PutFloats(r.pixel_constants, 0, {1, 1, 1, 1});
  PutFloats(r.pixel_constants, 1, {0.5f, 0, 0, 0});
  r.vertex_constant_version = 1;
  r.pixel_constant_version = 1;
  r.report = 1;
  r.color_surface_key = kColorKey;
  r.blend_control = 0x00010001;
  r.color_write_mask = 0xF;
  r.viewport = {0, 0, 64, 64, 0, 1};
  r.scissor = {0, 0, 64, 64};
  DrawTexture texture;
  texture.key = kTextureKey;
  texture.format = 28;
  texture.width = 2;
  texture.height = 2;
  texture.levels = 1;
  texture.version = 1;
  // Four texels of four bytes, with just the first one coloured. All vertices use uv 0.25, which
  // in a texture two texels wide is 0.5 texels, the centre of the first. The whole triangle
  // therefore samples kTexel, and a wrong coordinate would show up as zeros.
  std::vector<std::uint8_t> texels(16, 0);
  std::memcpy(texels.data(), kTexel.data(), 4);
  texture.subresources.push_back(texels);
  texture.border_color = {0, 0, 0, 1};
  texture.max_lod = 1;
  r.textures.push_back(std::move(texture));
  return r;
}

class VulkanDraw : public VulkanBackendTest {
 protected:
  // Leaves a 64x64 colour surface cleared to blue, the colour kClear expects wherever a draw did
  // not reach. Cases that need another size, sample count or an unwritten surface start from
  // Initialized instead.
  Backend& Ready(const RenderMode& mode = VulkanMode()) {
    Backend& backend = Initialized(mode);
    Call(true, [&](std::string& r) { return backend.CreateSurface(Surface(kColorKey, 64, 64), r); });
    std::uint64_t fence = 0;
    Call(true, [&](std::string& r) { return backend.Clear(ClearColor(kColorKey, {0, 0, 1, 1}), fence, r); });
    return backend;
  }
  // The fence must be the one from the surface's latest use; an older one is refused, as the
  // scaled surface case shows with its second read.
  std::vector<std::uint8_t> Read(Backend& backend, std::uint64_t fence) {
    std::vector<std::uint8_t> pixels;
    std::uint32_t width = 0, height = 0;
    Call(true, [&](std::string& r) { return backend.ReadSurface(kColorKey, fence, pixels, width, height, r); });
    return pixels;
  }
  static std::array<std::uint8_t, 4> Pixel(const std::vector<std::uint8_t>& pixels, int x, int y) {
    // Assumes tightly packed rows of 64 pixels, so it fits the 64x64 surfaces alone. Pixel (32,
    // 12) starts at byte (12 * 64 + 32) * 4 = 3200.
    const std::size_t at = (static_cast<std::size_t>(y) * 64 + x) * 4;
    return {pixels[at], pixels[at + 1], pixels[at + 2], pixels[at + 3]};
  }
  // PipelineStats answers bare members without the enclosing braces, which are added here to make
  // the text parse as an object.
  Json Stats(Backend& backend) { return Json::parse("{" + backend.PipelineStats() + "}"); }
};

// One step of tolerance per channel absorbs the rounding of the 8-bit multiplication.
bool Near(std::array<std::uint8_t, 4> got, std::array<int, 4> want) {
  for (int i = 0; i < 4; ++i) {
    if (std::abs(got[i] - want[i]) > 1) return false;
  }
  return true;
}

constexpr std::array<int, 4> kClear{0, 0, 255, 255};

// Texel times vertex colour with the colour taken as a fraction of 255: green is 100 * 128 / 255 =
// 50.2, rounded to 50, so the result is {200, 50, 50, 255}.
std::array<int, 4> Expected() {
  std::array<int, 4> want{};
  for (int i = 0; i < 4; ++i) want[i] = static_cast<int>(std::lround(kTexel[i] * (kVertexColor[i] / 255.0)));
  return want;
}

TEST_F(VulkanDraw, ATexturedTriangleIsTexelTimesColourInsideAndTheClearOutside) {
  Backend& backend = Ready();
  DrawRequest request = Triangle();
  std::uint64_t fence = 0;
  const Json drawn = Call(true, [&](std::string& r) { return backend.Draw(request, fence, r); });
  EXPECT_EQ(drawn["drawn"], true);
  EXPECT_EQ(drawn["pipeline_created"], true);
  EXPECT_EQ(drawn["fallback_descriptors"], false);
  EXPECT_EQ(backend.state().vertex_locations.at("POSITION0"), 0u);
  EXPECT_EQ(backend.state().vertex_locations.at("COLOR0"), 1u);
  EXPECT_EQ(backend.state().vertex_locations.at("TEXCOORD0"), 2u);
  // Taken between two identical draws. The second should continue in the open render pass with the
  // pipeline and descriptor sets already bound, so the three counters must not move while the draw
  // count reaches 2.
  const Json before = Stats(backend);
  const Json again = Call(true, [&](std::string& r) { return backend.Draw(request, fence, r); });
  EXPECT_EQ(again["pipeline_created"], false);
  const Json after = Stats(backend);
  for (const char* counter : {"draw_render_passes", "draw_pipeline_binds", "draw_descriptor_groups"}) {
    EXPECT_EQ(after[counter], before[counter]) << counter;
  }
  EXPECT_EQ(after["vulkan_draws"], 2);
  const std::vector<std::uint8_t> pixels = Read(backend, fence);
  WriteArtifact("triangle-64x64.rgba", pixels);
  // Row y has its centre at height 1 - 2 * (y + 0.5) / 64. Row 12 lies at 0.61, under the apex at
  // 0.8; row 2 lies at 0.92, above it; row 60 lies at -0.89, below the base at -0.8. Column 2 is
  // left of the triangle altogether.
  EXPECT_TRUE(Near(Pixel(pixels, 32, 32), Expected()));
  EXPECT_TRUE(Near(Pixel(pixels, 32, 12), Expected()));  // near the apex, in the top half
  EXPECT_TRUE(Near(Pixel(pixels, 32, 2), kClear));
  EXPECT_TRUE(Near(Pixel(pixels, 2, 32), kClear));
  EXPECT_TRUE(Near(Pixel(pixels, 32, 60), kClear));
  const Json pipelines = Json::parse(backend.PipelineReport());
  ASSERT_EQ(pipelines.size(), 1u);
  EXPECT_EQ(pipelines[0]["vs"], "draw.vert.spv");
  EXPECT_EQ(pipelines[0]["origin"], "created");
}

TEST_F(VulkanDraw, TheRequestedVariantDiscardsTransparentTexelsUnderItsOwnBackendKey) {
  Backend& backend = Ready();
  DrawRequest plain = Triangle();
  std::uint64_t fence = 0;
  Call(true, [&](std::string& r) { return backend.Draw(plain, fence, r); });
  // Clears away the plain triangle. Without this, a variant that discards its pixels would leave
  // the first draw's colour in place and the check for blue would fail.
  Call(true, [&](std::string& r) { return backend.Clear(ClearColor(kColorKey, {0, 0, 1, 1}), fence, r); });
  DrawRequest variant = Triangle();
  variant.pixel_shader.entry_flags = 10;
  variant.pixel_shader.variant = 2;
  // The changed texel needs a texture key of its own, since the plain draw already used
  // kTextureKey with the same version number.
  variant.textures[0].key = kTextureKey + 0x1000;
  variant.textures[0].subresources[0][3] = 0;  // texel alpha 0
  Call(true, [&](std::string& r) { return backend.Draw(variant, fence, r); });
  const std::vector<std::uint8_t> pixels = Read(backend, fence);
  EXPECT_TRUE(Near(Pixel(pixels, 32, 32), kClear));
  const Json pipelines = Json::parse(backend.PipelineReport());
  ASSERT_EQ(pipelines.size(), 2u);
  // The two records are told apart by their specialisation values, so the case does not depend on
  // the order in which the report lists them.
  const Json& spec = pipelines[0]["ps_spec"] == Json::parse("[10,2]") ? pipelines[0] : pipelines[1];
  const Json& base = pipelines[0]["ps_spec"] == Json::parse("[10,2]") ? pipelines[1] : pipelines[0];
  EXPECT_EQ(spec["ps_spec"], Json::parse("[10,2]"));
  // Both share the key made from the request, while the backend key must also cover the variant;
  // otherwise the second draw would take the first one's pipeline and discard nothing.
  EXPECT_EQ(spec["key"], base["key"]);
  EXPECT_NE(spec["backend_key"], base["backend_key"]);
}

TEST_F(VulkanDraw, WithoutNullDescriptorsTheFallbacksGiveTheSamePixels) {
  {
    std::lock_guard lock(Profile().mutex);
    // Has to be in place before Ready creates the device. The lock ends with the block, so it is
    // not held while the backend initialises.
    Profile().removed_features = {"nullDescriptor"};
  }
  Backend& backend = Ready();
  DrawRequest request = Triangle();
  std::uint64_t fence = 0;
  const Json drawn = Call(true, [&](std::string& r) { return backend.Draw(request, fence, r); });
  EXPECT_EQ(drawn["fallback_descriptors"], true);
  const std::vector<std::uint8_t> pixels = Read(backend, fence);
  EXPECT_TRUE(Near(Pixel(pixels, 32, 32), Expected()));
  EXPECT_TRUE(Near(Pixel(pixels, 2, 32), kClear));
}

TEST_F(VulkanDraw, DeviceGapsAndBadRequestsRefuseTheDraw) {
  {
    std::lock_guard lock(Profile().mutex);
    Profile().removed_extensions = {VK_EXT_EXTENDED_DYNAMIC_STATE_EXTENSION_NAME};
  }
  {
    Backend& backend = Ready();
    DrawRequest request = Triangle();
    std::uint64_t fence = 0;
    const Json refused = Call(false, [&](std::string& r) { return backend.Draw(request, fence, r); });
    // The value -8 is VK_ERROR_FEATURE_NOT_PRESENT, the answer for a gap in the device rather than
    // a mistake in the request.
    EXPECT_EQ(refused, Json::parse(R"({"reason":"native-vulkan-extended-dynamic-state-required","vk_result":-8})"));
    std::string released;
    // The first backend is released here by hand, because the case goes on to initialise another
    // one under a different profile.
    EXPECT_TRUE(backend.Release(released)) << released;
  }
  // Brings the removed extension back. Otherwise the second backend would refuse its draws for the
  // missing dynamic state before reaching the checks that follow.
  ResetProfile();
  {
    std::lock_guard lock(Profile().mutex);
    Profile().removed_features = {"customBorderColors"};
  }
  Backend& backend = Ready();
  std::uint64_t fence = 0;
  DrawRequest red_border = Triangle();
  red_border.textures[0].border_color = {1, 0, 0, 1};
  EXPECT_EQ(Call(false, [&](std::string& r) { return backend.Draw(red_border, fence, r); }),
            Json::parse(R"({"reason":"native-vulkan-custom-border-color-required","vk_result":-8})"));
  // Opaque black is one of Vulkan's built-in border colours, so this draw works without the custom
  // border feature that red needs.
  DrawRequest black_border = Triangle();
  Call(true, [&](std::string& r) { return backend.Draw(black_border, fence, r); });
  // Each row spoils one thing in a fresh Triangle, so its reason cannot come from an earlier row.
  // Five index bytes, for example, are one short of the six that three 16-bit indices take.
  struct Case {
    std::function<void(DrawRequest&)> change;
    const char* reason;
  };
  const Case cases[] = {
      {[](DrawRequest& r) { r.vertex_shader.package_kind = 0; }, "native-draw-shaders"},
      {[](DrawRequest& r) { r.index_count = 0; }, "native-draw-vertex-input"},
      {[](DrawRequest& r) { r.streams.resize(9, r.streams[0]); }, "native-draw-vertex-input"},
      {[](DrawRequest& r) { r.streams[0].stride = 0; }, "native-draw-vertex-element"},
      {[](DrawRequest& r) { r.inline_indices.resize(5); }, "native-draw-indices"},
      {[](DrawRequest& r) { r.primitive_type = 2; }, "native-draw-topology-uncovered"},
      {[](DrawRequest& r) { r.color_surface_key = 7; }, "native-draw-color-surface-unknown"},
      {[](DrawRequest& r) { r.textures[0].texture_register = 20; }, "native-draw-texture-register"},
      {[](DrawRequest& r) { r.blend_control = 0x00010002; }, "native-draw-blend-uncovered"},
  };
  for (const Case& c : cases) {
    DrawRequest request = Triangle();
    c.change(request);
    EXPECT_EQ(Call(false, [&](std::string& r) { return backend.Draw(request, fence, r); })["reason"], c.reason);
  }
}

TEST_F(VulkanDraw, ACubeAtTheLastRegisterBindsElementTwentyOfTheCubeSet) {
  Backend& backend = Initialized();
  SurfaceDescription wide = Surface(kColorKey, 128, 1);
  Call(true, [&](std::string& r) { return backend.CreateSurface(wide, r); });
  std::uint64_t fence = 0;
  Call(true, [&](std::string& r) { return backend.Clear(ClearColor(kColorKey, {0, 0, 0, 0}), fence, r); });
  DrawRequest probe = Triangle("probe.frag.spv");
  probe.viewport = {0, 0, 128, 1, 0, 1};
  probe.scissor = {0, 0, 128, 1};
  // A full-width triangle over the one row.
  Vertex vertices[3] = {{{-1.0f, 3.0f, 0.5f}, {}, {}}, {{3.0f, -1.0f, 0.5f}, {}, {}}, {{-1.0f, -1.0f, 0.5f}, {}, {}}};
  std::memcpy(probe.streams[0].inline_bytes.data(), vertices, sizeof vertices);
  DrawTexture& cube = probe.textures[0];
  // The highest register a draw accepts: 20 is refused as native-draw-texture-register in the case
  // above.
  cube.texture_register = 19;
  cube.cube = 1;
  cube.subresources.assign(6, cube.subresources[0]);
  const Json drawn = Call(true, [&](std::string& r) { return backend.Draw(probe, fence, r); });
  EXPECT_EQ(drawn["drawn"], true);
  std::vector<std::uint8_t> pixels;
  std::uint32_t width = 0, height = 0;
  Call(true, [&](std::string& r) { return backend.ReadSurface(kColorKey, fence, pixels, width, height, r); });
  // Joins red as the low byte and green as the high byte of a column into one number, so red 20
  // with green 0 reads as 20.
  const auto word = [&](int index) { return pixels[index * 4] | pixels[index * 4 + 1] << 8; };
  EXPECT_EQ(word(75), 20);
  EXPECT_EQ(word(79), 20);
  EXPECT_EQ(word(72), 0);
  EXPECT_EQ(word(0), 0);
}

TEST_F(VulkanDraw, AQuietDrawThatUploadsLeavesTheReportEmptyAndAClearEndsItsRenderPass) {
  Backend& backend = Ready();
  DrawRequest quiet = Triangle();
  quiet.report = 0;
  std::uint64_t fence = 0;
  // Filled beforehand so that the check proves the draw empties the string and does not merely
  // leave it alone.
  std::string report = "stale";
  EXPECT_TRUE(backend.Draw(quiet, fence, report));
  EXPECT_EQ(report, "");
  EXPECT_NE(fence, 0u);
  // The draw left its render pass open; a clear ends it before recording.
  EXPECT_EQ(backend.state().open_batch.render_pass_open, 1);
  Call(true, [&](std::string& r) { return backend.Clear(ClearColor(kColorKey, {0, 1, 0, 1}), fence, r); });
  EXPECT_EQ(backend.state().open_batch.render_pass_open, 0);
  EXPECT_TRUE(Near(Pixel(Read(backend, fence), 32, 32), {0, 255, 0, 255}));
}

TEST_F(VulkanDraw, TheTwoThousandFortyEighthOperationClosesTheBatch) {
  Backend& backend = Ready();
  DrawRequest request = Triangle();
  request.report = 0;
  std::uint64_t first = 0;
  std::string report;
  ASSERT_TRUE(backend.Draw(request, first, report)) << report;
  // Counting starts from what the batch already holds after the first draw, since that draw may
  // have recorded more than itself.
  const std::uint64_t recorded = backend.state().open_batch.operations;
  // Fills the batch to 2047 operations, one per repeated draw. It must still be open then, and the
  // next draw is the 2048th, which closes it.
  for (std::uint64_t i = recorded; i < 2047; ++i) {
    std::uint64_t fence = 0;
    ASSERT_TRUE(backend.Draw(request, fence, report)) << report;
  }
  EXPECT_EQ(backend.state().batch_open, 1);
  std::uint64_t last = 0;
  ASSERT_TRUE(backend.Draw(request, last, report)) << report;
  // Draws in one batch share its fence, so the last returns the same number as the first. The
  // batch's closing shows in next_sequence, which has moved one past it.
  EXPECT_EQ(last, first);
  EXPECT_EQ(backend.state().batch_open, 0);
  EXPECT_EQ(backend.state().next_sequence, first + 1);
}

TEST_F(VulkanDraw, PipelineCreationFollowsItsTablesAndLeavesNothingOnFailure) {
  Backend& backend = Initialized();
  // Creates the layouts, among them the draw_layout handed to CreateGraphicsPipeline below; no
  // draw is made here that could have done so.
  Call(true, [&](std::string& r) { return backend.PreparePrecompile(r); });
  State& state = backend.state();
  const DrawRequest triangle = Triangle();
  // Starts from a valid description each time and applies the change last, so that it can override
  // the state filled in from the triangle.
  const auto describe = [&](const std::function<void(PipelineDesc&)>& change) {
    PipelineDesc description;
    description.vertex_shader = triangle.vertex_shader;
    description.pixel_shader = triangle.pixel_shader;
    description.vertex_elements = triangle.vertex_elements;
    FillPipelineState(triangle, 1, 0, 1, description.state);
    change(description);
    return description;
  };
  const auto elements = [](std::vector<VertexElement> list) {
    return std::make_shared<const std::vector<VertexElement>>(std::move(list));
  };
  // A copy, so the extra name does not enter the backend's own table.
  VertexLocations locations = state.vertex_locations;
  locations["NORMAL0"] = 5;  // no input of the shader reads location 5
  const auto zero_length = std::make_shared<const std::vector<std::uint8_t>>([] {
    // A SPIR-V header is five words: magic number, version 1.5, generator, id bound 100 and
    // schema. The sixth word is an instruction whose word count is 0, over which a walk that
    // advances by that count would never get past.
    const std::uint32_t words[6] = {0x07230203, 0x00010500, 0, 100, 0, 0};
    return std::vector<std::uint8_t>(reinterpret_cast<const std::uint8_t*>(words),
                                     reinterpret_cast<const std::uint8_t*>(words) + sizeof words);
  }());
  // The code is a VkResult: -3 is VK_ERROR_INITIALIZATION_FAILED, -11 is
  // VK_ERROR_FORMAT_NOT_SUPPORTED and -1000012000 is VK_ERROR_INVALID_SHADER_NV. A row that is
  // created has an empty reason and code 0.
  struct Case {
    const char* what;
    std::function<void(PipelineDesc&)> change;
    const char* reason;  // "" when created
    std::int64_t code;
  };
  // In the blend rows the operation sits above a five-bit factor code: 0xA1 is 5 * 32 + 1,
  // operation 5 with factor code 1.
  const Case cases[] = {
      {"an element the shader does not read is dropped",
       [&](PipelineDesc& d) {
         auto list = *d.vertex_elements;
         list.push_back({"NORMAL", 0, 2, 1, 0});
         d.vertex_elements = elements(list);
       },
       "", 0},
      {"a name missing from the manifest",
       [&](PipelineDesc& d) {
         auto list = *d.vertex_elements;
         // Looked up by name and index together, as BLENDWEIGHT7, which the location table does
         // not have. An unknown name is an error, unlike a known one that the shader leaves
         // unread.
         list.push_back({"BLENDWEIGHT", 7, 2, 0, 0});
         d.vertex_elements = elements(list);
       },
       "native-vulkan-vertex-location", -3},
      {"two elements on one location",
       [&](PipelineDesc& d) {
         auto list = *d.vertex_elements;
         // Resolves to the location the first POSITION element already holds, although it reads
         // from another stream.
         list.push_back({"POSITION", 0, 6, 1, 0});
         d.vertex_elements = elements(list);
       },
       "native-vulkan-vertex-location", -3},
      {"a vertex format outside the table",
       [&](PipelineDesc& d) {
         auto list = *d.vertex_elements;
         list[0].format = 5;
         d.vertex_elements = elements(list);
       },
       "native-vulkan-vertex-format", -11},
      {"0x00012001 blends ONE and ZERO", [](PipelineDesc& d) { d.state.blend_control = 0x00012001; }, "", 0},
      {"blend factor code 2", [](PipelineDesc& d) { d.state.blend_control = 0x00010002; },
       "native-draw-blend-uncovered", -3},
      {"blend operation 5", [](PipelineDesc& d) { d.state.blend_control = 0x000100A1; }, "native-draw-blend-uncovered",
       -3},
      {"a depth-only pipeline has one stage and no pixel module",
       [](PipelineDesc& d) {
         // All these fields have to change together: the pixel shader goes, the colour target with
         // it, and a depth target takes their place.
         d.pixel_shader = PipelineShader{};
         d.pixel_shader.name = "depth-only";
         d.state.no_pixel_shader = 1;
         d.state.color_target = 0;
         d.state.depth_target = 1;
         d.state.depth_enable = 1;
       },
       "", 0},
      {"a DXIL module", [](PipelineDesc& d) { d.vertex_shader.package_kind = 0; }, "native-vulkan-shader-format",
       -1000012000},
      {"an instruction of no length", [&](PipelineDesc& d) { d.vertex_shader.module = zero_length; },
       "native-vulkan-invalid-spirv", -1000012000},
      {"cull front and back together", [](PipelineDesc& d) { d.state.cull_front = d.state.cull_back = 1; }, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Lives for one round of the loop, so a created pipeline is let go long before the backend and
    // its device.
    std::shared_ptr<void> pipeline;
    const NativeResult result = CreateGraphicsPipeline(state.device->vkDevice(), state.draw_layout, describe(c.change),
                                                       locations, pipeline, VK_FORMAT_UNDEFINED, false);
    EXPECT_STREQ(result.reason, c.reason);
    EXPECT_EQ(result.code, c.code);
    // Success and a filled pointer must go together; a failure may not leave a half-made pipeline
    // with the caller.
    EXPECT_EQ(pipeline != nullptr, result.success != 0);
  }
}

TEST_F(VulkanDraw, PrecompilationWaitsForThePreparedLayoutsAndAdoptsThePublishedSampleCount) {
  RenderMode mode = VulkanMode();
  mode.msaa_samples = 8;  // lavapipe publishes 4
  Backend& backend = Initialized(mode);
  ASSERT_EQ(backend.state().effective_msaa.load(), 4);
  const DrawRequest triangle = Triangle();
  PipelineDesc description;
  description.vertex_shader = triangle.vertex_shader;
  description.pixel_shader = triangle.pixel_shader;
  description.vertex_elements = triangle.vertex_elements;
  FillPipelineState(triangle, 2, 0, 1, description.state);
  // Starts out true so that the refusal is seen to set it to false. The result -13 below is
  // VK_ERROR_UNKNOWN.
  bool present = true;
  EXPECT_EQ(Call(false, [&](std::string& r) { return backend.PrecompilePipeline(description, present, r); }),
            Json::parse(R"({"reason":"native-precompile-not-prepared","vk_result":-13})"));
  EXPECT_FALSE(present);
  Call(true, [&](std::string& r) { return backend.PreparePrecompile(r); });
  EXPECT_EQ(Call(true, [&](std::string& r) { return backend.PrecompilePipeline(description, present, r); })["present"],
            false);
  // The first request had nothing to find, yet this one for 4 samples is present at once: the
  // first was created at the published count of 4. The single precompiled pipeline in the
  // statistics confirms that both share it.
  PipelineDesc four = description;
  four.state.sample_count = 4;
  EXPECT_EQ(Call(true, [&](std::string& r) { return backend.PrecompilePipeline(four, present, r); })["present"], true);
  EXPECT_TRUE(present);
  EXPECT_NE(backend.PipelineStats().find("\"precompiled\":1"), std::string::npos) << backend.PipelineStats();
}

TEST_F(VulkanDraw, TheBuiltInListsFirstRecordIsCreatedFromTheEmbeddedPackage) {
  // The records refer to shaders by name, so the cache is loaded before the first one is resolved.
  LoadShaderCache(kShaderBackendVulkan);
  PipelineDesc description;
  std::uint32_t variant = 0;
  bool variant_changed = false;
  ASSERT_TRUE(ResolvePipelineRecord(0, description, variant, variant_changed, true));
  EXPECT_EQ(description.vertex_shader.name, "vs-000531B5");
  EXPECT_EQ(description.pixel_shader.name, "ps-002C5E01");
  Backend& backend = Initialized();
  Call(true, [&](std::string& r) { return backend.PreparePrecompile(r); });
  bool present = true;
  // The first request creates the pipeline and reports it as not present before; the repeated one
  // below finds it, which shows that the two descriptions lead to the same key.
  const Json created = Call(true, [&](std::string& r) { return backend.PrecompilePipeline(description, present, r); });
  EXPECT_EQ(created["present"], false) << created.dump();
  EXPECT_NE(backend.PipelineStats().find("\"precompiled\":1"), std::string::npos) << backend.PipelineStats();
  EXPECT_EQ(Call(true, [&](std::string& r) { return backend.PrecompilePipeline(description, present, r); })["present"],
            true);
}

TEST_F(VulkanDraw, APreparedBatchPostsItsMissingPipelinesOnceAndItsDrawsTakeThem) {
  Backend& backend = Ready();
  const DrawRequest probe = Triangle();
  PipelineDesc description;
  description.vertex_shader = probe.vertex_shader;
  description.pixel_shader = probe.pixel_shader;
  description.vertex_elements = probe.vertex_elements;
  // Without layouts a prefetch answers false and raises no error, so the caller can go on and
  // leave the creation to the draw.
  EXPECT_FALSE(backend.PrefetchPipeline(description));  // no layouts yet
  Call(true, [&](std::string& r) { return backend.PreparePrecompile(r); });
  std::vector<DrawRequest> batch;
  for (int i = 0; i < 2; ++i) {
    batch.push_back(Triangle());
    batch.back().pipeline_mode = 1;
  }
  // Both requests describe the same pipeline, so a single one is posted. The comma in the text
  // searched for below keeps 1 from matching 10 or 12.
  backend.PrepareBatch(batch);
  EXPECT_NE(backend.PipelineStats().find("\"posted\":1,"), std::string::npos) << backend.PipelineStats();
  std::uint64_t fence = 0;
  // Draws the very elements that were prepared, in their order. After the second one the backend
  // no longer holds on to the batch.
  for (const DrawRequest& request : batch) {
    EXPECT_EQ(Call(true, [&](std::string& r) { return backend.Draw(request, fence, r); })["drawn"], true);
  }
  EXPECT_EQ(backend.state().prepared_batch, nullptr);  // forgotten after its last entry
  const Json pipelines = Json::parse(backend.PipelineReport());
  ASSERT_EQ(pipelines.size(), 1u);
  // Checks that some origin is recorded without naming it, so the case does not fix which way the
  // pipeline came about.
  EXPECT_NE(pipelines[0]["origin"], "");
  EXPECT_TRUE(Near(Pixel(Read(backend, fence), 32, 32), Expected()));
}

// Tests a DrawResourceCache on its own, without draws: the cache is separate from those the
// backend keeps for its batches, but uses the backend's device, layouts, fallback views and
// counters.
class VulkanDrawCache : public VulkanDraw {
 protected:
  void SetUp() override {
    VulkanDraw::SetUp();
    Backend& backend = Initialized();
    Call(true, [&](std::string& r) { return backend.PreparePrecompile(r); });
    cache_ = std::make_unique<DrawResourceCache>(backend.state().device->vkDevice(), backend.state().DrawCounters());
  }
  void TearDown() override {
    // The cache goes first, since its Vulkan objects belong to the device that the base class then
    // tears down.
    cache_.reset();
    VulkanDraw::TearDown();
  }
  // Fills the member sets_ and returns a pointer to it, so the next call overwrites the result. A
  // caller that wants to compare two results has to copy the four handles.
  VkDescriptorSet* Sets(const DrawBindings& bindings) {
    State& state = backend_->state();
    VkSampler fallback_sampler = VK_NULL_HANDLE;
    EXPECT_EQ(cache_->GetDefaultSampler(&fallback_sampler), VK_SUCCESS);
    EXPECT_EQ(cache_->GetDescriptorSets(state.draw_set_layouts.data(), state.fallback_views.data(), fallback_sampler,
                                        bindings, sets_),
              VK_SUCCESS);
    return sets_;
  }
  // The maximum level of detail is what tells these samplers apart: a different value gives a
  // different description and so different bindings.
  VkSampler LinearSampler(float max_lod) {
    VkSamplerCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
    info.magFilter = info.minFilter = VK_FILTER_LINEAR;
    info.maxLod = max_lod;
    VkSampler sampler = VK_NULL_HANDLE;
    EXPECT_EQ(cache_->GetSampler(info, &sampler), VK_SUCCESS);
    return sampler;
  }
  std::unique_ptr<DrawResourceCache> cache_;
  VkDescriptorSet sets_[4]{};
};

TEST_F(VulkanDrawCache, EqualBindingsShareSetsAndAResetRewritesOnlyWhatChanged) {
  DrawBindings none;
  // Relies on a braced list being evaluated from left to right: Sets runs for the first element
  // and fills sets_, and the other three are read after that.
  const std::array<VkDescriptorSet, 4> first = {Sets(none)[0], sets_[1], sets_[2], sets_[3]};
  EXPECT_EQ(cache_->last_writes(), 128u);  // a new group is written whole, fallbacks everywhere
  const std::array<VkDescriptorSet, 4> again = {Sets(none)[0], sets_[1], sets_[2], sets_[3]};
  EXPECT_EQ(again, first);
  EXPECT_EQ(cache_->last_writes(), 0u);
  cache_->Reset();
  DrawBindings one_sampler;
  one_sampler.mask_samplers = 1u << 3;
  one_sampler.samplers[3] = LinearSampler(4.0f);
  const std::array<VkDescriptorSet, 4> reused = {Sets(one_sampler)[0], sets_[1], sets_[2], sets_[3]};
  EXPECT_EQ(reused, first);  // group 0 again
  // After the reset, group 0 still holds the fallbacks written before. Only sampler 3 differs from
  // them, so one write is enough where the first use took 128.
  EXPECT_EQ(cache_->last_writes(), 1u);
  // A sampler chained to anything but one custom border colour is refused.
  VkSamplerReductionModeCreateInfo reduction{};
  reduction.sType = VK_STRUCTURE_TYPE_SAMPLER_REDUCTION_MODE_CREATE_INFO;
  VkSamplerCreateInfo chained{};
  chained.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
  chained.pNext = &reduction;
  VkSampler sampler = VK_NULL_HANDLE;
  EXPECT_EQ(cache_->GetSampler(chained, &sampler), VK_ERROR_FEATURE_NOT_PRESENT);
}

TEST_F(VulkanDrawCache, TheSixtyFifthGroupTakesASecondPool) {
  for (std::uint32_t i = 0; i < 65; ++i) {
    DrawBindings bindings;
    bindings.mask_samplers = 1u << 1;
    // A new level limit in each round makes the bindings unique, so no round can share an earlier
    // group. Rounds 0 to 63 fill the first pool and round 64 opens the second.
    bindings.samplers[1] = LinearSampler(static_cast<float>(i + 1));
    Sets(bindings);
    EXPECT_EQ(cache_->pools(), i < 64 ? 1u : 2u) << i;
  }
  EXPECT_EQ(cache_->groups(), 65u);
  // Four sets per group, 260 in all. The count can be exact because this backend has made no draws
  // of its own.
  EXPECT_EQ(backend_->state().draw_set_allocations.load(), 65u * 4u);
}

TEST_F(VulkanDraw, AFifthSpareCacheIsDestroyedWhenItsBatchRetires) {
  Backend& backend = Initialized();
  State& state = backend.state();
  // Weak pointers watch the caches without keeping them alive; after the move below, the batches
  // in flight are their sole owners.
  std::vector<std::weak_ptr<DrawResourceCache>> caches;
  for (std::uint64_t i = 0; i < 5; ++i) {
    Batch batch;
    batch.sequence = 1;  // the readiness batch's sequence, long completed
    batch.resources = std::make_shared<DrawResourceCache>(state.device->vkDevice(), state.DrawCounters());
    caches.push_back(batch.resources);
    state.batches_in_flight.push_back(std::move(batch));
  }
  state.RetireBatches(state.CompletedSequence());
  // Four spare caches are kept for later batches. Retirement goes through the batches in order, so
  // the first four fill the list and the fifth cache loses its last owner.
  EXPECT_EQ(state.free_resource_caches.size(), 4u);
  EXPECT_TRUE(caches[4].expired());
  EXPECT_FALSE(caches[3].expired());
}

TEST_F(VulkanDraw, ARecycledGroupIsWrittenWholeOnceABoundViewWasDestroyed) {
  Backend& backend = Ready();
  DrawRequest first = Triangle();
  first.report = 0;
  std::uint64_t fence = 0;
  Call(true, [&](std::string& r) { return backend.Draw(first, fence, r); });
  Call(true, [&](std::string& r) { return backend.WaitIdle(r); });  // the batch retires, its cache is kept
  ASSERT_EQ(backend.state().free_resource_caches.size(), 1u);
  // The texture goes, and its view with it; a new texture may get the same handle value.
  Call(true, [&](std::string& r) { return backend.ReleaseSampled(kTextureKey, r); });
  DrawRequest second = Triangle();
  second.report = 0;
  second.textures[0].key = kTextureKey + 0x2000;
  Call(true, [&](std::string& r) { return backend.Draw(second, fence, r); });
  // The full 128 writes, although this is the group the first draw filled. Comparing handles alone
  // could mistake the new view for the destroyed one and leave a stale descriptor in the set.
  EXPECT_EQ(backend.state().open_batch.resources->last_writes(), 128u);
  const std::vector<std::uint8_t> pixels = Read(backend, fence);
  EXPECT_TRUE(Near(Pixel(pixels, 32, 32), Expected()));
}

TEST_F(VulkanDraw, AScaledColourSurfaceClearedRedReadsBackAtItsScaledSize) {
  RenderMode mode = VulkanMode();
  mode.scale_x = mode.scale_y = 1.5f;
  Backend& backend = Initialized(mode);
  const Json created =
      Call(true, [&](std::string& r) { return backend.CreateSurface(Surface(kColorKey, 1280, 720), r); });
  // The scale of 1.5 turns 1280x720 into 1920x1080. The read-back reports that size too, with rows
  // of 1920 * 4 = 7680 bytes.
  EXPECT_EQ(created["width"], 1920);
  EXPECT_EQ(created["height"], 1080);
  EXPECT_EQ(created["host_format"], "R8G8B8A8_UNORM");
  std::uint64_t fence = 0;
  const Json cleared = Call(true, [&](std::string& r) {
    return backend.Clear(ClearColor(kColorKey, {1, 0, 0, 1}), fence, r);
  });
  EXPECT_EQ(cleared["fence"], fence);
  EXPECT_EQ(cleared["color_surfaces"], 1);
  std::vector<std::uint8_t> pixels;
  std::uint32_t width = 0, height = 0;
  const Json read =
      Call(true, [&](std::string& r) { return backend.ReadSurface(kColorKey, fence, pixels, width, height, r); });
  EXPECT_EQ(read["layout_before"], "color-target");
  EXPECT_EQ(read["row_pitch"], 7680);
  ASSERT_EQ(width, 1920u);
  ASSERT_EQ(height, 1080u);
  ASSERT_EQ(pixels.size(), 1920u * 1080u * 4u);
  // Counts the wrong pixels and checks the sum once, so that a failure prints one line and not up
  // to two million.
  std::size_t wrong = 0;
  for (std::size_t i = 0; i < pixels.size(); i += 4) {
    wrong += (pixels[i] != 0xFF || pixels[i + 1] != 0 || pixels[i + 2] != 0 || pixels[i + 3] != 0xFF) ? 1 : 0;
  }
  EXPECT_EQ(wrong, 0u);
  WriteArtifact("clear-1920x1080.rgba", pixels);
  // The read moved the fence on: the old one no longer names the last use.
  Call(false, [&](std::string& r) { return backend.ReadSurface(kColorKey, fence, pixels, width, height, r); });
}

// A triangle covering everything left of a vertical edge through the centres
// of pixel column 32 of a 64x64 target (x = 32.5), at depth `z`, white
// vertices: two of the four standard sample positions of that column lie
// left of the edge.
DrawRequest LeftOfEdge(std::uint32_t color_key, std::uint32_t depth_key, float z) {
  DrawRequest r = Triangle();
  // Works out to 0.015625. The triangle's slanted side passes x = -1 at a height of about 2.3,
  // above the target, so the vertical edge is the one boundary seen. White vertices leave the
  // texel colour unchanged.
  const float edge = 2.0f * 32.5f / 64.0f - 1.0f;
  const Vertex vertices[3] = {{{-3.0f, -3.0f, z}, {255, 255, 255, 255}, {0.25f, 0.25f}},
                              {{edge, -3.0f, z}, {255, 255, 255, 255}, {0.25f, 0.25f}},
                              {{edge, 5.0f, z}, {255, 255, 255, 255}, {0.25f, 0.25f}}};
  std::memcpy(r.streams[0].inline_bytes.data(), vertices, sizeof vertices);
  r.color_surface_key = color_key;
  // Key 0 means no depth surface. With one, depth is written whatever was there before, so the
  // stored value is known to be z.
  if (depth_key != 0) {
    r.depth_surface_key = depth_key;
    r.depth_enable = 1;
    r.depth_write = 1;
    r.depth_function = 7;  // always
  }
  return r;
}

// Sample -1 asks for all samples of a pixel to be combined; 0 and above pick that one sample.
ResolveRequest WholeResolve(std::uint32_t source, std::uint32_t destination, std::int32_t sample) {
  ResolveRequest request;
  request.source_key = source;
  request.destination_key = destination;
  request.destination_width = 64;
  request.destination_height = 64;
  request.sample = sample;
  return request;
}

constexpr std::uint32_t kResolvedKey = 0x2000;

TEST_F(VulkanDraw, MultisampleColourResolvesAverageOrPickOneOfThePixelsSamples) {
  RenderMode mode = VulkanMode();
  Backend& backend = Initialized(mode);
  SurfaceDescription description = Surface(kColorKey, 64, 64);
  description.samples = 4;
  Call(true, [&](std::string& r) { return backend.CreateSurface(description, r); });
  std::uint64_t fence = 0;
  Call(true, [&](std::string& r) { return backend.Clear(ClearColor(kColorKey, {0, 0, 1, 1}), fence, r); });
  Call(true, [&](std::string& r) { return backend.Draw(LeftOfEdge(kColorKey, 0, 0.5f), fence, r); });
  const std::array<int, 4> texel{kTexel[0], kTexel[1], kTexel[2], kTexel[3]};
  std::array<int, 4> average{};
  // Half the samples of column 32 have the texel and half the clear colour: {200, 100, 50} and {0,
  // 0, 255} average to {100, 50, 153}.
  for (int i = 0; i < 4; ++i) average[i] = static_cast<int>(std::lround((texel[i] + kClear[i]) / 2.0));
  struct Case {
    std::int32_t sample;
    const char* method;
    std::array<int, 4> edge;  // column 32
  };
  // Sample 0 lies left of the edge and sample 1 right of it. Index 7 exceeds the four samples, yet
  // still resolves and shows the clear colour. Adding sample + 1 gives each row its own
  // destination, from 0x2000 for -1 to 0x2008 for 7.
  for (const Case& c : {Case{-1, "resolve-image", average}, Case{0, "color-pass-sample", texel},
                        Case{1, "color-pass-sample", kClear}, Case{7, "color-pass-sample", kClear}}) {
    const Json resolved = Call(true, [&](std::string& r) {
      return backend.Resolve(WholeResolve(kColorKey, kResolvedKey + c.sample + 1, c.sample), fence, r);
    });
    EXPECT_EQ(resolved["method"], c.method) << c.sample;
    EXPECT_EQ(resolved["samples"], 4);
    std::vector<std::uint8_t> pixels;
    std::uint32_t width = 0, height = 0;
    const Json read = Call(true, [&](std::string& r) {
      return backend.ReadTexture(kResolvedKey + c.sample + 1, pixels, width, height, r);
    });
    EXPECT_EQ(read["format"], "R8G8B8A8_UNORM");
    EXPECT_TRUE(Near(Pixel(pixels, 10, 20), texel)) << c.sample;
    EXPECT_TRUE(Near(Pixel(pixels, 50, 20), kClear)) << c.sample;
    const auto edge = Pixel(pixels, 32, 20);
    EXPECT_TRUE(Near(edge, c.edge)) << c.sample << ": " << int{edge[0]} << " " << int{edge[1]} << " " << int{edge[2]};
  }
}

TEST_F(VulkanDraw, AMultisampleDepthResolveTakesEachPixelsSmallestDepth) {
  Backend& backend = Initialized();
  SurfaceDescription color = Surface(kColorKey, 64, 64);
  color.samples = 4;
  SurfaceDescription depth = Surface(kColorKey + 1, 64, 64, 1);
  depth.samples = 4;
  Call(true, [&](std::string& r) { return backend.CreateSurface(color, r); });
  Call(true, [&](std::string& r) { return backend.CreateSurface(depth, r); });
  ClearRequest clear = ClearColor(kColorKey, {0, 0, 1, 1});
  clear.depth_key = kColorKey + 1;
  clear.clear_depth = 1;
  // Larger than the 0.25 drawn later, so the minimum in a mixed pixel comes from the triangle.
  clear.depth = 0.75f;
  std::uint64_t fence = 0;
  Call(true, [&](std::string& r) { return backend.Clear(clear, fence, r); });
  Call(true, [&](std::string& r) { return backend.Draw(LeftOfEdge(kColorKey, kColorKey + 1, 0.25f), fence, r); });
  const Json resolved =
      Call(true, [&](std::string& r) { return backend.Resolve(WholeResolve(kColorKey + 1, kResolvedKey, -1), fence, r); });
  EXPECT_EQ(resolved["method"], "depth-pass-min");
  std::vector<std::uint8_t> bytes;
  std::uint32_t width = 0, height = 0;
  const Json read = Call(true, [&](std::string& r) { return backend.ReadTexture(kResolvedKey, bytes, width, height, r); });
  EXPECT_EQ(read["format"], "R32_SFLOAT");
  const auto depth_at = [&](int x, int y) {
    float value = 0;
    std::memcpy(&value, bytes.data() + (static_cast<std::size_t>(y) * 64 + x) * 4, 4);
    return value;
  };
  EXPECT_FLOAT_EQ(depth_at(10, 20), 0.25f);
  // Column 32 holds two samples of 0.25 and two of 0.75. The smallest is 0.25, where an average
  // would have given 0.5.
  EXPECT_FLOAT_EQ(depth_at(32, 20), 0.25f);
  EXPECT_FLOAT_EQ(depth_at(50, 20), 0.75f);
  EXPECT_EQ(Json::parse(backend.TextureStats())["depth_resolves"], 1);
}

TEST_F(VulkanDraw, ASingleSampleResolveWithoutRoomRecordsNothing) {
  Backend& backend = Ready();
  ResolveRequest request = WholeResolve(kColorKey, kResolvedKey, -1);
  // The destination is 64 wide, so a region starting at column 64 has no width left.
  request.destination_x = 64;
  std::uint64_t fence = 0;
  std::string closed;
  // Closes the batch that Ready's clear opened. Only then does batch_open being 0 after the
  // refusal show that the resolve opened none.
  ASSERT_TRUE(backend.WaitIdle(closed)) << closed;
  const std::uint64_t operations = backend.state().operations;
  EXPECT_EQ(Call(false, [&](std::string& r) { return backend.Resolve(request, fence, r); }),
            Json::parse(R"({"resolved":false,"reason":"native-resolve-empty-region","vk_result":-13})"));
  EXPECT_EQ(fence, 0u);
  EXPECT_EQ(backend.state().operations, operations);
  EXPECT_EQ(backend.state().batch_open, 0);
  // Leaves 48 columns, from 16 to 63; the pixel checked at column 20 lies among them.
  request.destination_x = 16;
  const Json copied = Call(true, [&](std::string& r) { return backend.Resolve(request, fence, r); });
  EXPECT_EQ(copied["method"], "copy-region");
  std::vector<std::uint8_t> pixels;
  std::uint32_t width = 0, height = 0;
  Call(true, [&](std::string& r) { return backend.ReadTexture(kResolvedKey, pixels, width, height, r); });
  EXPECT_TRUE(Near(Pixel(pixels, 20, 5), kClear));
}

TEST_F(VulkanDraw, AResolveOfASurfaceNothingStoredIntoLeavesItsTextureUndefined) {
  Backend& backend = Initialized();
  Call(true, [&](std::string& r) { return backend.CreateSurface(Surface(kColorKey, 64, 64), r); });
  std::uint64_t fence = 0;
  // The resolve itself succeeds although the surface was never cleared or drawn. What it passes on
  // is the undefined state, which the read of the texture then refuses.
  Call(true, [&](std::string& r) { return backend.Resolve(WholeResolve(kColorKey, kResolvedKey, -1), fence, r); });
  std::vector<std::uint8_t> pixels;
  std::uint32_t width = 0, height = 0;
  EXPECT_EQ(Call(false, [&](std::string& r) { return backend.ReadTexture(kResolvedKey, pixels, width, height, r); })
                ["reason"],
            "native-read-content-undefined");
  Call(true, [&](std::string& r) { return backend.Clear(ClearColor(kColorKey, {0, 0, 1, 1}), fence, r); });
  // Resolving again into the same key, now from a cleared surface, makes the texture readable.
  Call(true, [&](std::string& r) { return backend.Resolve(WholeResolve(kColorKey, kResolvedKey, -1), fence, r); });
  Call(true, [&](std::string& r) { return backend.ReadTexture(kResolvedKey, pixels, width, height, r); });
  EXPECT_TRUE(Near(Pixel(pixels, 20, 5), kClear));
}

}  // namespace
}  // namespace gpu::vulkan::test
