#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <stb_image_write.h>
#pragma GCC diagnostic pop

#include "vantor/perf.h"
#include "vantor/ui/image.h"
#include "vantor/ui/imgui_drawer.h"
#include "vantor/ui/message_box.h"
#include "vantor/ui/overlays.h"
#include "vantor/ui/raster_drawer.h"

namespace vantor::ui {
namespace {

constexpr uint32_t kRed = 0xFF0000FFu;
constexpr uint32_t kGreen = 0xFF00FF00u;
constexpr uint32_t kBlue = 0xFFFF0000u;
constexpr uint32_t kWhite = 0xFFFFFFFFu;

// A quad covering [x0, x1) x [y0, y1) with the whole texture on it.
struct Quad {
  ImmediateVertex v[4];
  uint16_t i[6] = {0, 1, 2, 2, 1, 3};
  Quad(float x0, float y0, float x1, float y1, uint32_t color = kWhite) {
    v[0] = {x0, y0, 0, 0, color};
    v[1] = {x1, y0, 1, 0, color};
    v[2] = {x0, y1, 0, 1, color};
    v[3] = {x1, y1, 1, 1, color};
  }
};

TEST(RasterImmediateDrawer, TexturedScissoredBatchKeepsPixelsInsideTheScissorOnly) {
  RasterImmediateDrawer drawer;
  // 2x2 texture: red, green / blue, white; nearest filtering.
  uint32_t texels[4] = {kRed, kGreen, kBlue, kWhite};
  auto texture = drawer.MakeTexture(2, 2, ImmediateTextureFilter::kNearest, false,
                                    reinterpret_cast<const uint8_t*>(texels));
  ASSERT_NE(texture, nullptr);
  UIDrawContext context(nullptr, 16, 16);
  drawer.Begin(context, 16.0f, 16.0f);
  Quad quad(0, 0, 16, 16);
  ImmediateDrawBatch batch{quad.v, 4, quad.i, 6};
  drawer.BeginBatch(batch);
  ImmediateDraw draw;
  draw.count = 6;
  draw.texture = texture.get();
  draw.scissor = true;
  draw.scissor_left = 4;
  draw.scissor_top = 2;
  draw.scissor_right = 12;
  draw.scissor_bottom = 14;
  drawer.DrawIndexed(draw);
  drawer.EndBatch();
  drawer.End();

  const RasterTarget& target = drawer.own_target();
  ASSERT_EQ(target.width, 16u);
  ASSERT_EQ(target.height, 16u);
  for (uint32_t y = 0; y < 16; ++y) {
    for (uint32_t x = 0; x < 16; ++x) {
      bool inside = x >= 4 && x < 12 && y >= 2 && y < 14;
      uint32_t expected = !inside ? 0u : (y < 8 ? (x < 8 ? kRed : kGreen) : (x < 8 ? kBlue : kWhite));
      ASSERT_EQ(target.At(x, y), expected) << "pixel " << x << "," << y;
    }
  }
}

TEST(RasterImmediateDrawer, ColoursModulateAndBlendWithStraightAlphaAndSharedEdgesBlendOnce) {
  RasterImmediateDrawer drawer;
  drawer.clear_color = kBlue;
  UIDrawContext context(nullptr, 8, 8);
  // Coordinate space half the target: each unit covers two pixels.
  drawer.Begin(context, 4.0f, 4.0f);
  Quad quad(0, 0, 4, 4, 0x80FFFFFFu);  // white at alpha 128 over blue
  drawer.BeginBatch({quad.v, 4, quad.i, 6});
  ImmediateDraw draw;
  draw.count = 6;
  drawer.DrawIndexed(draw);
  drawer.EndBatch();
  drawer.End();
  for (uint32_t y = 0; y < 8; ++y) {
    for (uint32_t x = 0; x < 8; ++x) {
      uint32_t p = drawer.own_target().At(x, y);
      ASSERT_EQ(p & 0xFF, 128u) << x << "," << y;          // red: 255 * 0.502
      ASSERT_EQ((p >> 16) & 0xFF, 255u) << x << "," << y;  // blue stays
    }
  }
}

TEST(RasterImmediateDrawer, IndicesOutsideTheBatchAndDrawsOutsideAFrameDrawNothing) {
  RasterImmediateDrawer drawer;
  UIDrawContext context(nullptr, 4, 4);
  Quad quad(0, 0, 4, 4, kRed);
  drawer.BeginBatch({quad.v, 4, quad.i, 6});  // no frame: ignored
  ImmediateDraw draw;
  draw.count = 6;
  drawer.DrawIndexed(draw);
  drawer.EndBatch();
  drawer.Begin(context, 4, 4);
  uint16_t bad[3] = {0, 1, 9};
  drawer.BeginBatch({quad.v, 4, bad, 3});
  draw.count = 3;
  drawer.DrawIndexed(draw);
  draw.count = 6;  // more indices than the batch has
  drawer.DrawIndexed(draw);
  drawer.EndBatch();
  drawer.End();
  for (uint32_t p : drawer.own_target().pixels) ASSERT_EQ(p, 0u);
  EXPECT_EQ(drawer.MakeTexture(0, 4, ImmediateTextureFilter::kLinear, false, nullptr), nullptr);
}

// A presenter without a window: paints into a fixed 64x32 target.
class FixedPresenter final : public Presenter {
 public:
  FixedPresenter() : Presenter(nullptr) {}
  RasterTarget target;

 protected:
  bool BeginPaint(int32_t& width, int32_t& height, RasterTarget*& raster_target) override {
    target.Resize(64, 32, 0xFF000000u);
    width = 64;
    height = 32;
    raster_target = &target;
    return true;
  }
  void EndPaint() override {}
};

struct OrderDrawer : UIDrawer {
  OrderDrawer(std::vector<int>* log, int tag) : log(log), tag(tag) {}
  void Draw(UIDrawContext& context) override {
    log->push_back(tag);
    EXPECT_EQ(context.render_target_width(), 64);
    EXPECT_NE(context.raster_target(), nullptr);
  }
  std::vector<int>* log;
  int tag;
};

TEST(Presenter, DrawsItsDrawersByZOrderAndPublishesFrameCounters) {
  FixedPresenter presenter;
  std::vector<int> log;
  OrderDrawer a(&log, 1), b(&log, 2), c(&log, 3);
  presenter.AddUIDrawerFromUIThread(&c, 2000);
  presenter.AddUIDrawerFromUIThread(&a, 0);
  presenter.AddUIDrawerFromUIThread(&b, 64);
  presenter.PaintFromUIThread();
  EXPECT_EQ(log, (std::vector<int>{1, 2, 3}));
  presenter.RemoveUIDrawerFromUIThread(&b);
  presenter.AddUIDrawerFromUIThread(&a, 3000);  // moves to the top
  log.clear();
  presenter.PaintFromUIThread();
  EXPECT_EQ(log, (std::vector<int>{3, 1}));
  EXPECT_EQ(presenter.paint_count(), 2u);
  EXPECT_GT(perf::GetSnapshotCounter(perf::kFramesPerSecond), 0u);
}

TEST(ImGuiDrawer, DialogsDrawThroughTheImmediateDrawerWhileTheyExist) {
  FixedPresenter presenter;
  RecordingImmediateDrawer recorder;
  bool fonts_asked = false;
  bool style_asked = false;
  ImGuiDrawer imgui(nullptr, 64, [&](ImFontAtlas*) { fonts_asked = true; },
                    [&](ImGuiStyle&, Style&) { style_asked = true; });
  EXPECT_TRUE(fonts_asked);
  EXPECT_TRUE(style_asked);
  imgui.SetPresenter(&presenter);
  imgui.SetImmediateDrawer(&recorder);
  EXPECT_FALSE(presenter.HasUIDrawer(&imgui));
  {
    DebugOverlayDialog overlay(&imgui, [] { return FrameStats{16.6, 60.0, true}; });
    EXPECT_TRUE(presenter.HasUIDrawer(&imgui));
    // ImGui sizes auto-sized windows on the first frame and shows them from the second.
    presenter.PaintFromUIThread();
    presenter.PaintFromUIThread();
    ASSERT_EQ(recorder.frames.size(), 1u);
    const auto& frame = recorder.frames[0];
    EXPECT_EQ(frame.target_width, 64);
    ASSERT_FALSE(frame.draws.empty());
    EXPECT_EQ(recorder.textures_made, 1u);  // the font atlas
    for (const auto& d : frame.draws) {
      EXPECT_TRUE(d.draw.scissor);
      EXPECT_NE(d.draw.texture, nullptr);
      const auto& b = frame.batches[d.batch];
      EXPECT_LE(d.draw.index_offset + d.draw.count, b.indices.size());
    }
  }
  EXPECT_FALSE(presenter.HasUIDrawer(&imgui));
  imgui.SetImmediateDrawer(nullptr);
}

TEST(ImGuiDrawer, ConsoleReadsAnySinkThatCopiesItsRecords) {
  struct Sink {
    uint64_t CopyRecords(std::vector<ConsoleRecord>& out) {
      out.push_back({2, "core", "first"});
      out.push_back({4, "gpu", "second"});
      return 7;
    }
  };
  ImGuiDrawer imgui(nullptr, 64);
  ConsoleDialog console(&imgui, std::make_shared<Sink>());
  EXPECT_EQ(console.Refresh(), 7u);
  ASSERT_EQ(console.lines().size(), 2u);
  EXPECT_EQ(console.lines()[1].text, "second");
}

TEST(ImGuiDrawer, AchievementDialogsHearUnlocksOnlyWhileTheyExist) {
  system::xam::AchievementManager manager;
  ImGuiDrawer imgui(nullptr, 64);
  auto toast = std::make_shared<AchievementToastDialog>(&imgui, nullptr, nullptr);
  std::weak_ptr<AchievementToastDialog> weak = toast;
  uint64_t id = manager.RegisterNotificationCallback([weak](const system::xam::AchievementEvent& e) {
    if (auto t = weak.lock()) t->OnAchievementEvent(e);
  });
  {
    AchievementsOverlayDialog overlay(&imgui, nullptr, nullptr, &manager);
    EXPECT_TRUE(manager.UnlockAchievement({0x4D5307E6, 1, "First steps", ""}));
    EXPECT_FALSE(manager.UnlockAchievement({0x4D5307E6, 1, "First steps", ""}));
    ASSERT_EQ(overlay.unlocked().size(), 1u);
    EXPECT_EQ(overlay.unlocked()[0].name, "First steps");
  }
  EXPECT_EQ(toast->pending(), 1u);
  toast.reset();
  EXPECT_TRUE(manager.UnlockAchievement({0x4D5307E6, 2, "Second", ""}));  // nothing left to tell
  manager.UnregisterCallback(id);
}

TEST(DecodeImageRGBA, DecodesABitmapAndRefusesOtherBytes) {
  // 2x1 24-bit BMP: a blue pixel then a red one (rows bottom-up, BGR, padded to 4).
  const uint8_t bmp[] = {
      'B', 'M', 62, 0, 0, 0, 0, 0, 0, 0, 54, 0, 0, 0,                           // file header
      40, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 1, 0, 24, 0, 0, 0, 0, 0, 8, 0, 0, 0,  // info header
      0x13, 0x0B, 0, 0, 0x13, 0x0B, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
      0xFF, 0, 0, 0, 0, 0xFF, 0, 0,  // pixels
  };
  int w = 0;
  int h = 0;
  auto pixels = DecodeImageRGBA(bmp, sizeof(bmp), &w, &h);
  ASSERT_EQ(w, 2);
  ASSERT_EQ(h, 1);
  ASSERT_EQ(pixels.size(), 8u);
  EXPECT_EQ(pixels[0], 0);
  EXPECT_EQ(pixels[2], 0xFF);
  EXPECT_EQ(pixels[3], 0xFF);
  EXPECT_EQ(pixels[4], 0xFF);
  EXPECT_EQ(pixels[6], 0);

  const uint8_t junk[] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_TRUE(DecodeImageRGBA(junk, sizeof(junk), &w, &h).empty());
  EXPECT_EQ(w, 0);
  EXPECT_TRUE(DecodeImageRGBA(nullptr, 0, &w, &h).empty());
  EXPECT_TRUE(DecodeImageRGBA(bmp, 20, &w, &h).empty());  // cut short
}

// A JPEG Huffman table of more than 256 codes made the decoder write past its
// tables (found by fuzzing); a file with one is refused, a plain one decodes.
TEST(DecodeImageRGBA, RefusesAJpegWhoseHuffmanTableHoldsTooManyCodes) {
  std::vector<uint8_t> jpeg;
  const std::vector<uint8_t> rgb(8 * 8 * 3, 0x80);
  ASSERT_TRUE(stbi_write_jpg_to_func(
      [](void* context, void* data, int size) {
        auto* out = static_cast<std::vector<uint8_t>*>(context);
        out->insert(out->end(), static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
      },
      &jpeg, 8, 8, 3, rgb.data(), 90));
  int w = 0;
  int h = 0;
  ASSERT_EQ(DecodeImageRGBA(jpeg.data(), jpeg.size(), &w, &h).size(), 8u * 8u * 4u);

  // An unused AC table 3 right after the start of the image, whose code
  // lengths are valid: 255 codes of 15 bits and 17 of 16 bits (272 codes),
  // and the codes themselves. The image decodes without the table.
  std::vector<uint8_t> table{0xFF, 0xC4, 0, 0, 0x13};
  table.insert(table.end(), 14, 0);
  table.push_back(255);
  table.push_back(17);
  table.insert(table.end(), 272, 0x01);
  const size_t length = table.size() - 2;
  table[2] = static_cast<uint8_t>(length >> 8);
  table[3] = static_cast<uint8_t>(length);
  jpeg.insert(jpeg.begin() + 2, table.begin(), table.end());
  EXPECT_TRUE(DecodeImageRGBA(jpeg.data(), jpeg.size(), &w, &h).empty());
  EXPECT_EQ(w, 0);
  EXPECT_EQ(h, 0);
  // The same behind fill bytes, which the decoder skips before a marker.
  jpeg.insert(jpeg.begin(), 0xFF);
  jpeg.insert(jpeg.begin() + 3, 0xFF);
  EXPECT_TRUE(DecodeImageRGBA(jpeg.data(), jpeg.size(), &w, &h).empty());
}

// A portable anymap is no menu image: the decoder's reader of its header
// numbers overflowed on a long run of digits (found by fuzzing), so neither a
// plain one nor that one is decoded.
TEST(DecodeImageRGBA, RefusesPortableAnymaps) {
  const std::string plain = std::string("P6 1 1 255\n") + '\x10' + '\x20' + '\x30';
  const std::string overflowing = "P56666666666K#\x01?????????;\x01";
  for (const std::string& bytes : {plain, overflowing}) {
    int w = -1;
    int h = -1;
    EXPECT_TRUE(DecodeImageRGBA(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &w, &h).empty());
    EXPECT_EQ(w, 0);
    EXPECT_EQ(h, 0);
  }
}

TEST(ShowSimpleMessageBox, TheHookReceivesTheBoxInsteadOfTheScreen) {
  std::vector<std::pair<SimpleMessageBoxType, std::string>> boxes;
  auto previous = SetMessageBoxHook([&](SimpleMessageBoxType type, std::string_view text) {
    boxes.emplace_back(type, std::string(text));
  });
  ShowSimpleMessageBox(2, "--game_data_root was not provided.");
  ShowSimpleMessageBox(SimpleMessageBoxType::kWarning, "careful");
  SetMessageBoxHook(previous);
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[0].first, SimpleMessageBoxType::kError);
  EXPECT_EQ(boxes[0].second, "--game_data_root was not provided.");
  EXPECT_EQ(boxes[1].first, SimpleMessageBoxType::kWarning);
}

}  // namespace
}  // namespace vantor::ui

namespace vantor::ui {
namespace {

TEST(ImGuiDrawer, OverlayKeysAreNotTakenFromTheBindings) {
  ImGuiDrawer imgui(nullptr, 64);
  DebugOverlayDialog overlay(&imgui, {});
  KeyEvent f3(nullptr, VirtualKey::kF3, 1, false, false, false, false, false);
  imgui.OnKeyDown(f3);
  EXPECT_FALSE(f3.handled);
  KeyEvent a(nullptr, VirtualKey::kA, 1, false, false, false, false, false);
  imgui.OnKeyDown(a);
  EXPECT_FALSE(a.handled);  // no text field is being edited
}

}  // namespace
}  // namespace vantor::ui
