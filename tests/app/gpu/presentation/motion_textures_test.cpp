// What texture binding tells the motion recorder: the textures the vertex
// stage reads, once their binding passed the register check; pixel-stage
// bindings are none of its business.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "../resources/engine_fixture.h"
#include "gpu/presentation/motion_recorder.h"
#include "gpu/resources/fetch_constants.h"
#include "gpu/resources/texture_binding.h"
#include "gpu/resources/texture_registry.h"
#include "scene_data.h"

namespace gpu {
namespace {

class MotionTextures : public testing::EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    motion::testing::Enable(0.0f, nullptr);
  }
  void TearDown() override {
    motion::testing::Reset();
    Textures().ForgetBase(0x00110000);
    EngineFixture::TearDown();
  }
  // Fetch constant k of the device, captured and committed as a draw would.
  void SetConstant(const FetchConstant& fetch, std::uint32_t k) {
    for (std::uint32_t i = 0; i < 6; ++i) Set(kFetchConstantsOffset + 24 * k + 4 * i, fetch[i]);
    FetchConstantSnapshot snapshot;
    CaptureFetchConstants(base(), device_, 1u << (31 - k), false, snapshot);
    snapshot.Commit();
  }
  static int Notes() {
    return nlohmann::json::parse("{" + motion::testing::Summary() + "}")["vertex_textures"]["notes"].get<int>();
  }
};

TEST_F(MotionTextures, OnlyVertexStageBindingsAreNoted) {
  FetchConstant fetch = scene_data::kTextureFetch;
  fetch[1] = 0x00110086;
  SetConstant(fetch, 0);
  SetConstant(fetch, 16);
  TextureBinding bound;
  std::string reason;
  TranslateTextureBinding(base(), 0, false, false, bound, reason);
  Drain();
  EXPECT_EQ(Notes(), 0) << "a pixel-stage binding";
  EXPECT_FALSE(TranslateTextureBinding(base(), 3, true, false, bound, reason));
  EXPECT_EQ(Notes(), 0) << "a vertex register out of range";
  TranslateTextureBinding(base(), 16, true, false, bound, reason);
  Drain();
  EXPECT_EQ(Notes(), 1) << "a vertex-stage binding";
}

}  // namespace
}  // namespace gpu
