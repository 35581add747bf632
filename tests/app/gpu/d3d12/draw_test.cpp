// Translated draws: checks before anything is recorded, the pipeline, view
// and sampler slots named in the binding block, the constant shadows and
// their reuse, the draw log the software device keeps.

#include <cstring>

#include "stand_in_dxbc.h"
#include "support/d3d12_test.h"

namespace gpu::d3d12::test {
namespace {

namespace sw = ::d3d12::software;
using Json = nlohmann::json;

// Shared by the upload in SetUp and by Texture(), so draws refer to a texture that is already
// resident and need not carry its bytes.
constexpr std::uint32_t kTextureKey = 0x1000;

// The software device hands the module's text back in its draw log, which lets a test see which
// shader a draw ran with.
std::shared_ptr<const std::vector<std::uint8_t>> Module(const std::string& text) {
  return std::make_shared<const std::vector<std::uint8_t>>(StandInDxbcText(text));
}

// The index counts 32-bit words, so word 75 starts at byte 300. The range is not checked here;
// callers make sure that the block is large enough first.
std::uint32_t Word(const std::vector<std::uint8_t>& block, std::size_t word) {
  std::uint32_t value = 0;
  std::memcpy(&value, block.data() + 4 * word, 4);
  return value;
}

class D3D12Draw : public D3D12Test {
 protected:
  // A scale of 2 makes scaled and unscaled sizes differ: the 32x32 surfaces are 64x64 on the
  // device. Surface 1 is the colour target, 2 a depth surface of the same size, and 3 a depth
  // surface too small for that target.
  void SetUp() override {
    D3D12Test::SetUp();
    RenderMode mode;
    mode.scale_x = mode.scale_y = 2.0f;
    Initialized(mode);
    ASSERT_TRUE(backend_->CreateSurface(SurfaceDescription{1, 32, 32, 0x86, 1, 0}, last_report_)) << last_report_;
    ASSERT_TRUE(backend_->CreateSurface(SurfaceDescription{2, 32, 32, 0, 1, 1}, last_report_)) << last_report_;
    ASSERT_TRUE(backend_->CreateSurface(SurfaceDescription{3, 16, 16, 0, 1, 1}, last_report_)) << last_report_;
    TextureUpload upload;
    upload.key = kTextureKey;
    upload.format = 28;
    upload.width = upload.height = 4;
    upload.levels = 1;
    upload.version = 1;
    // 4 x 4 texels at 4 bytes each make the 64 bytes.
    upload.subresources = {std::vector<std::uint8_t>(64, 0x40)};
    ASSERT_TRUE(backend_->UploadTexture(upload, last_report_)) << last_report_;
  }
  // Submits and waits out whatever batch a test left open before the base class takes the backend
  // down.
  void TearDown() override {
    std::string report;
    EXPECT_TRUE(backend_->WaitIdle(report)) << report;
    D3D12Test::TearDown();
  }

  // A request that is valid as it stands, so a test can spoil one field and know what caused the
  // refusal.
  static DrawRequest Triangle() {
    DrawRequest r;
    r.vertex_shader.name = "vs-00000010";
    r.vertex_shader.module = Module("stage=vertex variant=0 vs-00000010");
    r.pixel_shader.name = "ps-00000020";
    r.pixel_shader.module = Module("stage=pixel variant=0 ps-00000020");
    r.vertex_elements = std::make_shared<const std::vector<VertexElement>>(
        std::vector<VertexElement>{{"POSITION", 0, 6, 0, 0}});
    DrawStream stream;
    // Three vertices of 12 bytes, matching the stride below.
    stream.inline_bytes.assign(36, 0);
    stream.stride = 12;
    r.streams.push_back(std::move(stream));
    // Bytes, not indices: three 16-bit little-endian values 0, 1 and 2. That is why an index_count
    // of 4, which needs 8 bytes, is refused as too short.
    r.inline_indices = {0, 0, 1, 0, 2, 0};
    r.index_count = 3;
    r.color_surface_key = 1;
    r.viewport = {0.0f, 0.0f, 32.0f, 32.0f, 0.0f, 1.0f};
    r.scissor = {0, 0, 32, 32};
    return r;
  }
  // Key, version, format and size repeat the upload in SetUp. Changing only the LOD bias keeps the
  // same texture but asks for a different sampler.
  static DrawTexture Texture(std::uint32_t texture_register, float lod_bias = 0.0f) {
    DrawTexture t;
    t.texture_register = texture_register;
    t.key = kTextureKey;
    t.format = 28;
    t.width = t.height = 4;
    t.levels = 1;
    t.version = 1;
    t.mip_lod_bias = lod_bias;
    return t;
  }
  bool Draw(const DrawRequest& r) {
    std::uint64_t sequence = 0;
    return backend_->Draw(r, sequence, last_report_);
  }
};

TEST_F(D3D12Draw, ADrawBindsItsStateOnceAndNamesItsSlotsInTheBindingBlock) {
  DrawRequest r = Triangle();
  r.textures.push_back(Texture(19));
  ASSERT_TRUE(Draw(r)) << last_report_;
  const Json first = Parse(last_report_);
  EXPECT_EQ(first["pipeline_created"], true);
  EXPECT_EQ(first["target_size"], Json::array({64, 64}));
  EXPECT_EQ(first["scissor"], Json::array({0, 0, 64, 64}));
  EXPECT_EQ(first["textures"][0]["reg"], 19);
  EXPECT_EQ(first["samplers"], 1);
  // The second draw of the batch reuses constants and block: a smaller upload.
  ASSERT_TRUE(Draw(r)) << last_report_;
  const Json second = Parse(last_report_);
  EXPECT_EQ(second["pipeline_created"], false);
  EXPECT_LT(second["upload_bytes"].get<int>(), first["upload_bytes"].get<int>());
  // Switches the report off; the draw is still recorded and still returns its fence value, which
  // equals the first draw's because all three share one batch.
  r.report = 0;
  std::uint64_t sequence = 0;
  ASSERT_TRUE(backend_->Draw(r, sequence, last_report_));
  EXPECT_EQ(last_report_, "");
  EXPECT_EQ(sequence, first["fence"].get<std::uint64_t>());

  // Closes and runs the batch, so that the log holds the three draws.
  ASSERT_TRUE(backend_->WaitIdle(last_report_)) << last_report_;
  const std::vector<sw::DrawRecord> log = sw::DrawLog();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_TRUE(log[0].indexed);
  EXPECT_EQ(log[0].vertices, 3u);
  EXPECT_EQ(log[0].shaders[1], "stage=pixel variant=0 ps-00000020");
  EXPECT_EQ(log[0].viewport.Width, 64.0f);
  const std::vector<std::uint8_t>& block = log[0].constant_buffers[6];
  ASSERT_GE(block.size(), 512u);
  // For register 19 the view slot is in word 75 and the sampler slot in word 79. Both are compared
  // with the slots the report named, so the shader and the report agree.
  EXPECT_EQ(Word(block, 75), first["textures"][0]["view"].get<std::uint32_t>());
  EXPECT_EQ(Word(block, 79), first["textures"][0]["sampler"].get<std::uint32_t>());
  // Word 70 holds a float, the reciprocal of the resolution scale: 1 / 2.0 = 0.5.
  float reciprocal = 0.0f;
  std::memcpy(&reciprocal, block.data() + 4 * 70, 4);
  EXPECT_EQ(reciprocal, 0.5f);
  EXPECT_EQ(sw::SubresourceMark(S().surfaces.at(1).texture.Get(), 0), "drawn");
}

TEST_F(D3D12Draw, BadRequestsRefuseBeforeAnythingIsRecorded) {
  struct Case {
    const char* name;
    void (*change)(DrawRequest&);
    const char* reason;
  };
  // Several rows sit just past a limit: nine streams, register 20 after the last valid 19, a width
  // of 8193, and an element reading stream 1 when only stream 0 exists. The last row sends both a
  // full set of constants and deltas, which exclude each other.
  const Case cases[] = {
      {"no indices", [](DrawRequest& r) { r.index_count = 0; }, "native-draw-indices"},
      {"short indices", [](DrawRequest& r) { r.index_count = 4; }, "native-draw-indices"},
      {"nine streams", [](DrawRequest& r) { r.streams.resize(9); }, "native-draw-vertex-input"},
      {"element past the streams",
       [](DrawRequest& r) {
         r.vertex_elements = std::make_shared<const std::vector<VertexElement>>(
             std::vector<VertexElement>{{"POSITION", 0, 6, 1, 0}});
       },
       "native-draw-vertex-element"},
      {"depth-only with a pixel shader",
       [](DrawRequest& r) {
         r.depth_only = 1;
         r.depth_enable = 1;
         r.depth_surface_key = 2;
         r.color_surface_key = 0;
       },
       "native-draw-shaders"},
      {"depth smaller than the target",
       [](DrawRequest& r) {
         r.depth_enable = 1;
         r.depth_surface_key = 3;
       },
       "native-draw-depth-surface"},
      {"depth-only without depth", [](DrawRequest& r) { r.depth_only = 1; }, "native-draw-depth-only-without-depth"},
      {"unknown target", [](DrawRequest& r) { r.color_surface_key = 9; }, "native-draw-color-surface-unknown"},
      {"cube at 16", [](DrawRequest& r) { (r.textures.push_back(Texture(16)), r.textures.back().cube = 1); },
       "native-draw-texture-register"},
      {"register 20", [](DrawRequest& r) { r.textures.push_back(Texture(20)); }, "native-draw-texture-register"},
      {"8193 wide", [](DrawRequest& r) { (r.textures.push_back(Texture(0)), r.textures.back().width = 8193); },
       "native-draw-texture-description"},
      {"base and deltas",
       [](DrawRequest& r) {
         r.vertex_constants.assign(4096, 1);
         r.vertex_constant_deltas.assign(20, 0);
       },
       "native-draw-constants"},
  };
  DrawRequest good = Triangle();
  // Fills the vertex shadow with 7, while the last case brings 1s, so a refused merge that still
  // wrote would show.
  good.vertex_constants.assign(4096, 7);
  ASSERT_TRUE(Draw(good)) << last_report_;
  // Taken after the good draw; any refused request that recorded something would raise it.
  const std::uint64_t operations = S().open_batch.operations;
  for (const Case& c : cases) {
    // Built anew for each row so that the changes do not pile up.
    DrawRequest r = Triangle();
    c.change(r);
    EXPECT_FALSE(Draw(r)) << c.name;
    EXPECT_EQ(Parse(last_report_)["reason"], c.reason) << c.name;
  }
  EXPECT_EQ(S().open_batch.operations, operations);
  EXPECT_EQ(S().vertex_shadow[0], 7) << "a refused merge leaves the shadows as they were";
  ASSERT_TRUE(backend_->WaitIdle(last_report_)) << last_report_;
  EXPECT_EQ(sw::DrawLog().size(), 1u);
}

TEST_F(D3D12Draw, ViewSlotsEndAt4095AndSamplersRecycleTheLowestCompletedSlot) {
  // Makes the view heap look full without creating thousands of textures.
  S().next_view = kDrawViews;
  DrawRequest own = Triangle();
  DrawTexture fresh = Texture(0);
  // A key that was never uploaded needs a new view, which is what runs into the limit; the
  // resident texture would reuse its own.
  fresh.key = 0x2000;
  fresh.subresources = {std::vector<std::uint8_t>(64, 1)};
  own.textures.push_back(std::move(fresh));
  EXPECT_FALSE(Draw(own));
  const Json refused = Parse(last_report_);
  EXPECT_EQ(refused["reason"], "native-draw-views-exhausted");
  EXPECT_EQ(refused["views"]["capacity"], 4096);
  EXPECT_EQ(refused["views"]["allocated"], 4095);
  // Gives view slots back so that the draws below are refused for nothing but samplers.
  S().next_view = 2;

  // Each bias value asks for a sampler of its own, so i = 1 to 2046 fills 2046 slots and leaves
  // just 2047 free.
  for (int i = 1; i < 2047; ++i) {
    DrawRequest r = Triangle();
    r.report = 0;
    r.textures.push_back(Texture(0, static_cast<float>(i)));
    ASSERT_TRUE(Draw(r)) << i << " " << last_report_;
  }
  ASSERT_EQ(S().sampler_cache.size(), 2046u);
  DrawRequest last = Triangle();
  last.textures.push_back(Texture(0, 5000.0f));
  ASSERT_TRUE(Draw(last)) << last_report_;
  EXPECT_EQ(Parse(last_report_)["textures"][0]["sampler"], 2047);
  // A slot can be reused only once the batches that used it have completed; after this wait that
  // holds for every slot.
  ASSERT_TRUE(backend_->WaitIdle(last_report_)) << last_report_;
  DrawRequest recycled = Triangle();
  recycled.textures.push_back(Texture(0, 6000.0f));
  ASSERT_TRUE(Draw(recycled)) << last_report_;
  // Slot 0 is not handed out, so the lowest one to recycle is 1. The new sampler replaces the old
  // entry, which keeps the cache at 2047.
  EXPECT_EQ(Parse(last_report_)["textures"][0]["sampler"], 1);
  EXPECT_EQ(S().sampler_cache.size(), 2047u);
}

}  // namespace
}  // namespace gpu::d3d12::test
