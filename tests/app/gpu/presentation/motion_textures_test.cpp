// What texture binding tells the motion recorder: the textures the vertex
// stage reads, once their binding passed the register check; pixel-stage
// bindings are none of its business.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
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

// With verification on (diagnostics), a vertex-stage binding refused for a
// missed fetch-constant write is not noted; the same binding verified is.
// Run in a child: verification is chosen once per process.
TEST_F(MotionTextures, ABindingVerificationRefusesIsNotNoted) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::setenv("VANTOR_NATIVE_DIAGNOSTICS", "1", 1);
        FetchConstant fetch = scene_data::kTextureFetch;
        fetch[1] = 0x00110086;
        SetConstant(fetch, 16);
        TextureBinding bound;
        std::string reason;
        const bool refused = !TranslateTextureBinding(base(), 16, true, true, bound, reason) &&
                             reason == "texture-fetch-shadow-missed-write";
        Drain();
        const int after_refusal = Notes();
        const bool taken = TranslateTextureBinding(base(), 16, true, false, bound, reason);
        Drain();
        std::fprintf(stderr, "verify %d refused %d notes %d taken %d notes %d\n", TextureVerifyEnabled(), refused,
                     after_refusal, taken, Notes());
        std::exit(TextureVerifyEnabled() && refused && after_refusal == 0 && taken && Notes() == 1 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace gpu
