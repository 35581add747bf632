// The interface overlay: textures in their 256 view slots, the white texture,
// the stored frame drawn over every present with scaled scissors, skipped
// draws, retired textures.

#include "platform/window.h"
#include "support/d3d12_test.h"

namespace gpu::d3d12::test {
namespace {

namespace sw = ::d3d12::software;
using Json = nlohmann::json;

// An arbitrary handle value with no real window behind it; the software device knows it through
// RegisterWindow.
const HWND kWindow = reinterpret_cast<HWND>(std::uintptr_t{0x6000});

// Every case starts with an attached 1280 x 720 window and a colour surface of the same size under
// key 1, the one that Present stages.
class D3D12UiOverlay : public D3D12Test {
 protected:
  void SetUp() override {
    // The base resets the software profile, so the window is registered after it.
    D3D12Test::SetUp();
    sw::RegisterWindow(kWindow, 1280, 720);
    Initialized();
    quenmark::platform::NativeWindow window;
    window.valid = 1;
    window.window = window.window_again = reinterpret_cast<std::uintptr_t>(kWindow);
    ASSERT_TRUE(backend_->Attach(window, last_report_, PresentOptions{})) << last_report_;
    ASSERT_TRUE(backend_->CreateSurface(SurfaceDescription{1, 1280, 720, 0x86, 1, 0}, last_report_));
  }
  void TearDown() override {
    std::string report;
    // Uploads and presents may still be in flight, so they finish before the base releases the
    // backend. A failed expectation does not return, so the base teardown runs regardless.
    EXPECT_TRUE(backend_->WaitIdle(report)) << report;
    D3D12Test::TearDown();
  }

  // Sends four bytes per texel, 16 for the default 2 x 2, and leaves the backend's answer in
  // `last_report_` for the caller.
  bool Upload(std::uint32_t key, std::uint32_t width = 2, std::uint32_t height = 2) {
    return backend_->UploadUiTexture(key, width, height, std::vector<std::uint8_t>(width * height * 4, 0x80),
                                     last_report_);
  }
  Json Present() {
    std::int32_t slot = -1;
    // Stage chooses the slot that Present must then be given. Both write `last_report_`, so the
    // parsed answer is that of Present.
    EXPECT_TRUE(backend_->Stage(1, slot, last_report_)) << last_report_;
    std::vector<std::uint8_t> pixels;
    std::uint32_t width = 0, height = 0;
    EXPECT_TRUE(backend_->Present(static_cast<std::uint32_t>(slot), false, pixels, width, height, last_report_,
                                  nullptr))
        << last_report_;
    return Parse(last_report_);
  }
  // A frame of one quad per draw, on a canvas of that size.
  static UiFrame Frame(float width, float height, std::vector<UiDraw> draws) {
    UiFrame frame;
    frame.canvas = {width, height};
    frame.vertices.resize(4);
    frame.indices = {0, 1, 2, 2, 1, 3};
    // A draw without an index count gets all 6 indices, the two triangles of the quad.
    for (UiDraw& draw : draws) draw.index_count = draw.index_count == 0 ? 6 : draw.index_count;
    frame.draws = std::move(draws);
    return frame;
  }
};

TEST_F(D3D12UiOverlay, TheStoredFrameIsDrawnOverEveryPresentWithScaledScissorsAndUnknownTexturesSkipped) {
  ASSERT_TRUE(Upload(7)) << last_report_;
  EXPECT_EQ(Parse(last_report_)["size"], Json::array({2, 2}));
  UiDraw textured{7};
  textured.scissor = true;
  textured.scissor_rect = {5.25f, 0.0f, 10.25f, 100.0f};  // 10.5 and 20.5 pixels: halves round down
  const UiDraw missing{9};
  UiDraw white{0};
  white.scissor = true;
  white.scissor_rect = {700.0f, 0.0f, 900.0f, 10.0f};  // wholly outside the target
  // The 640 x 360 canvas is doubled onto the 1280 x 720 target: 5.25 becomes 10.5 and then 10,
  // 10.25 becomes 20.5 and then 20, and the bottom 100 becomes 200.
  ASSERT_TRUE(backend_->DrawUiFrame(Frame(640, 360, {textured, missing, white, UiDraw{0}}), last_report_));
  // All four draws are stored, the unknown texture included; draws are dropped only when a present
  // uses the frame.
  EXPECT_EQ(last_report_, R"({"set":true,"vertices":4,"indices":6,"draws":4})");

  for (int frame = 0; frame < 2; ++frame) {
    // Emptied on each pass, so the second present shows by itself that the stored frame is drawn
    // again.
    sw::ClearDrawLog();
    EXPECT_EQ(Present()["passes"], "present+ui");
    const std::vector<sw::DrawRecord> log = sw::DrawLog();
    // The present's own draw comes first, then the textured quad and the last white one; the
    // unknown texture and the scissor outside the target leave no record.
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[1].shaders, (std::vector<std::string>{"stage=vertex ui_vs", "stage=pixel ui_ps"}));
    EXPECT_TRUE(log[1].indexed);
    EXPECT_EQ(log[1].vertices, 6u);
    EXPECT_EQ((std::array<LONG, 4>{log[1].scissor.left, log[1].scissor.top, log[1].scissor.right,
                                   log[1].scissor.bottom}),
              (std::array<LONG, 4>{10, 0, 20, 200}));
    EXPECT_EQ((std::array<LONG, 2>{log[2].scissor.right, log[2].scissor.bottom}), (std::array<LONG, 2>{1280, 720}));
  }
  const Json stats = Parse(backend_->TextureStats());
  EXPECT_EQ(stats["ui_textures"], 1);
  // Two presents drop two draws each, yet this reads 2, so it is not a running total of every
  // dropped draw.
  EXPECT_EQ(stats["ui_draws_skipped"], 2);
  EXPECT_EQ(stats["ui_frames_drawn"], 2);

  // Key 0 draws with the white texture, which is not an uploaded one: releasing it succeeds but
  // reports that no interface texture was there.
  ASSERT_TRUE(backend_->ReleaseUiTexture(0, last_report_));
  EXPECT_EQ(last_report_, R"({"released":true,"key":0,"ui_texture":false})");
  // An empty frame replaces the stored one and so turns the overlay off.
  ASSERT_TRUE(backend_->DrawUiFrame(UiFrame{}, last_report_));
  EXPECT_EQ(Present()["passes"], "present");
}

TEST_F(D3D12UiOverlay, TwoHundredFiftySixSlotsAreHeldAndAFreedOneIsReused) {
  // The white texture holds one of the 256 slots, so 255 uploads fill the rest.
  for (std::uint32_t key = 1; key < 256; ++key) ASSERT_TRUE(Upload(key)) << key << " " << last_report_;
  EXPECT_FALSE(Upload(1000));
  EXPECT_EQ(Parse(last_report_)["reason"], "native-ui-views-exhausted");
  EXPECT_EQ(S().ui_textures.count(1000), 0u);
  // With the uploads complete, the release is immediate and the slot can be taken by the very next
  // upload.
  ASSERT_TRUE(backend_->WaitIdle(last_report_)) << last_report_;
  const std::uint32_t freed = S().ui_textures.at(42).slot;
  ASSERT_TRUE(backend_->ReleaseUiTexture(42, last_report_));
  EXPECT_EQ(Parse(last_report_)["deferred"], false);
  ASSERT_TRUE(Upload(1000)) << last_report_;
  EXPECT_EQ(S().ui_textures.at(1000).slot, freed);
}

TEST_F(D3D12UiOverlay, ATextureRemadeWhileInFlightIsRetiredUntilItsBatchCompletes) {
  ASSERT_TRUE(Upload(3, 2, 2)) << last_report_;
  const std::uint32_t slot = S().ui_textures.at(3).slot;
  ASSERT_TRUE(Upload(3, 4, 4)) << last_report_;
  EXPECT_EQ(Parse(backend_->TextureStats())["retired_ui_textures"], 1);
  // The first upload is still in the open batch, so the old texture keeps its slot and the new one
  // needs another.
  EXPECT_NE(S().ui_textures.at(3).slot, slot);
  ASSERT_TRUE(backend_->WaitIdle(last_report_)) << last_report_;
  const Json stats = Parse(backend_->TextureStats());
  EXPECT_EQ(stats["retired_ui_textures"], 0);
  // Counts slots that were given back, here the retired texture's, and not those never handed out.
  EXPECT_EQ(stats["ui_views_free"], 1);
  // Remade at another size once idle: released at once, the slot kept.
  const std::uint32_t kept = S().ui_textures.at(3).slot;
  ASSERT_TRUE(Upload(3, 8, 8)) << last_report_;
  EXPECT_EQ(S().ui_textures.at(3).slot, kept);
}

}  // namespace
}  // namespace gpu::d3d12::test
