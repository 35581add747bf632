// The stand-in title's first draw through the DrawIndexedVertices hook: its
// shaders are identified in the embedded package, its layout is built, its
// constants are taken, and its texture is bound from fetch constant 0: a
// constant the title never set is refused by name, and without an engine the
// texture's upload is refused by name too.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "device_fixture.h"

#include "gpu/d3d/constant_shadow.h"
#include "gpu/d3d/inline_areas.h"
#include "gpu/d3d/skip_policy.h"
#include "gpu/host/device_owner.h"
#include "gpu/host/journal.h"
#include "gpu/host/native_switch.h"
#include "gpu/host/reviewed_values.h"
#include "gpu/shaders/shader_cache.h"
#include "gpu/shaders/vertex_layout.h"
#include "ppc_recomp_shared.h"
#include "stand_in_image.h"
#include "scene_data.h"
#include "title_shaders.h"
#include "vantor/byte_order.h"
#include "vantor/function_dispatcher.h"
#include "vantor/memory.h"
#include "vantor/thread_state.h"

namespace gpu {
namespace {

using namespace title_shaders;

class StandInDraw : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testing::MapStandInImage(memory_, dispatcher_));
    device_ = memory_.SystemHeapAlloc(24576, 128);
    colour_ = memory_.SystemHeapAlloc(64, 16);
    owner_.AdoptForTest(&memory_, device_, 1, 14, 0);
    owner_.PublishForTest();
    PublishDeviceOwner(&owner_);
    host::SwitchNativeRendererOn();
    LoadShaderCache(kShaderBackendVulkan);
    ASSERT_TRUE(GlobalShaderCache().loaded) << GlobalShaderCache().failure_reason;
    ASSERT_TRUE(EnsureInlineAreas());
    ctx_.r1.u64 = 0x70000000;
    sub_82010900(ctx_, base());  // the title creates its two shaders
  }
  void TearDown() override {
    ReleaseInlineAreas();
    PublishDeviceOwner(nullptr);
    host::ResetNativeRendererSwitch();
    vantor::runtime::FunctionDispatcher::SetActive(nullptr);
  }
  std::uint8_t* base() { return memory_.virtual_membase(); }
  void Set(std::uint32_t offset, std::uint32_t value) {
    vantor::store_and_swap<std::uint32_t>(memory_.TranslateVirtual(device_ + offset), value);
  }
  std::uint32_t Get(std::uint32_t offset) {
    return vantor::load_and_swap<std::uint32_t>(memory_.TranslateVirtual(device_ + offset));
  }

  // The scene's state before its draw, as the title leaves it.
  void PrepareScene() {
    Set(0x30, 0x80000000u);  // the command window is closed while the renderer owns the device
    Set(0x3190, kVertexObject);
    Set(0x318C, kPixelObject);
    Set(kDeviceDeclaration, kDeclaration);
    *memory_.TranslateVirtual(device_ + kDeviceStrides) = 5;
    Set(0x3090, colour_);
    Set(0x778, 0x00101003);
    Set(0x77C, 0x52);
    static float red = 0.0f;  // a new value on every run, so the shadow changes
    vantor::store_and_swap<float>(memory_.TranslateVirtual(device_ + 0x1780), red += 1.0f);
    Set(0x28DC, 0xF);
    Set(0x2948, 0x00018000);
    Set(4 * 2, 0x80000000u);
    Set(4 * 7, 0x80000001u);
  }

  // The scene's indexed draw of its quad, as the title calls it.
  void DrawScene() {
    ctx_.r3.u64 = device_;
    ctx_.r4.u64 = 4;
    ctx_.r5.u64 = 0;
    ctx_.r6.u64 = 0;
    ctx_.r7.u64 = 6;
    ctx_.lr = 0x82108330;
    sub_82137E00(ctx_, base());
  }

  vantor::memory::Memory memory_;
  vantor::runtime::FunctionDispatcher dispatcher_{&memory_};
  vantor::runtime::ThreadState thread_{&memory_, 1, 0x70000000};
  vantor::runtime::ThreadState::Scope bound_{&thread_};
  DeviceOwner owner_{host::Reviewed()};
  std::uint32_t device_ = 0, colour_ = 0;
  PPCContext ctx_{};
};

TEST_F(StandInDraw, TheFirstDrawIsCapturedAndAnUnsetTextureRefusedByName) {
  PrepareScene();
  const std::uint64_t pixel_version = PixelConstantShadow().version();
  DrawScene();
  EXPECT_EQ(Get(0x30), 0x80000000u) << "the title's routine wrote its packet into the discard area";
  EXPECT_EQ(Get(4 * 2), 0u);
  EXPECT_EQ(Get(4 * 7), 0u);
  EXPECT_GT(PixelConstantShadow().version(), pixel_version);
  EXPECT_NE(PixelConstantShadow().pending(), 0u) << "the skipped draw gave its constants back";
  const std::string census = GuardCensusReport();
  EXPECT_NE(census.find("texture-fetch-type"), std::string::npos) << census;
  EXPECT_EQ(census.find("shader-not-identified"), std::string::npos) << census;
}

// The refusal of one texture binding names the refused constant and then both
// shaders' sampler tables, each sampler with its fetch words, the texture
// headers at its base and the first bytes there.
TEST_F(StandInDraw, ATextureRefusalRecordCarriesBothShadersSamplerTables) {
  const std::filesystem::path journal =
      std::filesystem::temp_directory_path() / ("quenmark-texture-guard-" + std::to_string(getpid()) + ".jsonl");
  std::filesystem::remove(journal);
  ASSERT_TRUE(host::OpenJournal(journal));
  PrepareScene();
  DrawScene();
  host::CloseJournal();
  std::ifstream lines(journal);
  std::string guard;
  for (std::string line; std::getline(lines, line);) {
    if (line.find("\"native-d3d-draw-guard\"") != std::string::npos) guard = line;
  }
  std::filesystem::remove(journal);
  ASSERT_NE(guard.find("texture-fetch-type"), std::string::npos) << guard;
  const std::size_t texture = guard.find(R"("texture":{"reg":0,)");
  const std::size_t vs = guard.find(R"("vs_samplers":{"table":)");
  const std::size_t ps = guard.find(R"("ps_samplers":{"table":true,"entries":[{"name":")");
  ASSERT_NE(texture, std::string::npos) << guard;
  ASSERT_NE(vs, std::string::npos) << guard;
  ASSERT_NE(ps, std::string::npos) << guard;
  EXPECT_LT(texture, vs);
  EXPECT_LT(vs, ps);
  EXPECT_NE(guard.find(R"("reg":0,"type":)", ps), std::string::npos) << guard;
  EXPECT_NE(guard.find(R"("fetch_offset":1152,"dwords":[)", ps), std::string::npos) << guard;
  EXPECT_NE(guard.find(R"("headers":[)", ps), std::string::npos) << guard;
  EXPECT_NE(guard.find(R"("data_head":")", ps), std::string::npos) << guard;
}

TEST_F(StandInDraw, TheScenesQuadRoutineDrawsThroughTheHook) {
  const auto store = [&](std::uint32_t address, std::uint32_t value) {
    vantor::store_and_swap<std::uint32_t>(memory_.TranslateVirtual(address), value);
  };
  store(scene_data::kDeviceWord, device_);
  store(scene_data::kIndexHeader, scene_data::kIndexCommon);
  store(scene_data::kIndexHeader + 24, scene_data::kIndexData);
  Set(0x30, 0x80000000u);
  Set(0x3090, colour_);
  sub_82010C00(ctx_, base());
  EXPECT_EQ(Get(0x1780 + 8), 0x3F000000u);
  float blue;
  std::memcpy(&blue, PixelConstantShadow().image() + 8, 4);
  EXPECT_EQ(blue, 0.5f) << "the quad's colour reached the pixel shadow";
  EXPECT_EQ(Get(4 * 7), 0u);
  // The texture's fetch constant is bound; with no engine its upload is refused.
  EXPECT_NE(GuardCensusReport().find("texture-upload-unproved"), std::string::npos) << GuardCensusReport();
}

TEST_F(StandInDraw, BeginVerticesRefusesAnOpenCommandWindow) {
  PrepareScene();
  Set(0x30, 0x40001000);
  ctx_.r3.u64 = device_;
  ctx_.r4.u64 = 5;
  ctx_.r5.u64 = 4;
  ctx_.r6.u64 = 20;
  EXPECT_STOP(sub_821375A0(ctx_, base()), "BeginVertices-cursor-state", 88);
}

TEST_F(StandInDraw, EachBeginVerticesTakesThePreviousQuad) {
  PrepareScene();
  const std::uint64_t calls = InlineDrawCount();
  std::uint32_t first = 0;
  for (int quad = 0; quad < 2; ++quad) {
    ctx_.r3.u64 = device_;
    ctx_.r4.u64 = 5;
    ctx_.r5.u64 = 4;
    ctx_.r6.u64 = 20;
    ctx_.lr = 0x82108400;
    sub_821375A0(ctx_, base());
    const std::uint32_t vertices = ctx_.r3.u32;
    EXPECT_GE(vertices, CurrentInlineAreas().vertices) << "the title writes its vertices in the vertex ring";
    if (quad == 0) first = vertices;
    EXPECT_EQ(Get(0x30), 0x80000000u);
    EXPECT_EQ(Get(0x3474), 0x80000000u);
    EXPECT_TRUE(HasPendingDraw());
    EXPECT_EQ(InlineDrawCount(), calls + quad + 1);
  }
  EXPECT_EQ(ctx_.r3.u32, first + 80) << "the second quad's vertices follow the first's";
  // The quads' texture constant is unset and refused by name, so their builds are dropped.
  EXPECT_NE(GuardCensusReport().find("texture-fetch-type"), std::string::npos) << GuardCensusReport();
}

}  // namespace
}  // namespace gpu
