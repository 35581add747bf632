/*
 * Drives a Layer through an ImmediateDrawer and checks what reaches a Dispatcher whose backend
 * records interface operations as text. Drawer calls between Begin and End build a frame inside
 * the layer, and Deliver posts what the given dispatcher has not had yet. The fixture's Delivered
 * then drains the dispatcher and takes the recorded strings, so a case compares one delivery at a
 * time. Layer, drawer and script belong to the fixture, while dispatchers and textures are locals
 * of a case and end before it.
 */
#include "gpu/ui/layer.h"

#include <gtest/gtest.h>

#include <memory>
#include <utility>
#include <string>
#include <vector>

#include "core_log_capture.h"
#include "gpu/host/dispatcher.h"
#include "gpu/ui/immediate_drawer.h"
#include "recording_backend.h"
#include "vantor/ui/presenter.h"

namespace gpu::ui {
namespace {

using Strings = std::vector<std::string>;
using vantor::ui::ImmediateDraw;
using vantor::ui::ImmediateDrawBatch;
using vantor::ui::ImmediatePrimitiveType;
using vantor::ui::ImmediateTexture;
using vantor::ui::ImmediateTextureFilter;
using vantor::ui::ImmediateVertex;

class LayerTest : public ::testing::Test {
 protected:
  void SetUp() override { script_ = testing::InstallRecordingBackends(); }

  std::unique_ptr<Dispatcher> Started() {
    auto dispatcher = std::make_unique<Dispatcher>(true, false);
    RenderMode mode;
    mode.api = 1;
    std::string report;
    EXPECT_TRUE(dispatcher->Initialize(report, mode)) << report;
    return dispatcher;
  }

  // Delivers, waits until the engine ran what was posted and answers the
  // interface operations it saw.
  Strings Delivered(Dispatcher& dispatcher, bool expect = true) {
    // Deliver has to come before Drain, which waits for work already posted. Taking the log with
    // exchange leaves it empty, so the next call answers just what was recorded after this one.
    EXPECT_EQ(layer_.Deliver(dispatcher), expect);
    std::string report;
    EXPECT_TRUE(dispatcher.Drain(report)) << report;
    std::lock_guard lock(script_->mutex);
    return std::exchange(script_->ui, {});
  }

  std::unique_ptr<ImmediateTexture> Texture(std::uint32_t size, const std::uint8_t* data = nullptr) {
    return drawer_.MakeTexture(size, size, ImmediateTextureFilter::kLinear, false, data);
  }

  // One frame of one triangle per texture given (null: untextured).
  void DrawFrame(std::vector<ImmediateTexture*> textures) {
    const ImmediateVertex vertices[3] = {{0, 0, 0, 0, ~0u}, {10, 0, 1, 0, ~0u}, {0, 10, 0, 1, ~0u}};
    drawer_.Begin(context_, 640, 360);
    drawer_.BeginBatch(ImmediateDrawBatch{vertices, 3, nullptr, 0});
    // Each texture becomes one draw over the same three vertices, which is why the recorded text
    // for {kept, null} reads "frame 2".
    for (ImmediateTexture* texture : textures) {
      ImmediateDraw draw;
      draw.count = 3;
      draw.texture = texture;
      drawer_.DrawIndexed(draw);
    }
    drawer_.EndBatch();
    drawer_.End();
  }

  std::shared_ptr<testing::BackendScript> script_;
  Layer layer_;
  // Must stay declared after layer_, from which it is built: members are constructed in
  // declaration order.
  ImmediateDrawer drawer_{layer_};
  vantor::ui::UIDrawContext context_{nullptr, 1280, 720};
};

TEST_F(LayerTest, EachDeliveryPostsOnlyWhatChangedAndANewEngineReceivesEverythingAgain) {
  auto first = Started();
  auto kept = Texture(4);
  DrawFrame({kept.get(), nullptr});
  // The upload comes before the frame that draws with it. A texture made without data arrives
  // white, hence ffffffff.
  EXPECT_EQ(Delivered(*first), (Strings{"upload 1 4x4 ffffffff", "frame 2"}));

  // No drawer End since: no frame; a texture made and dropped between two
  // deliveries never reaches the engine.
  Texture(2).reset();
  EXPECT_EQ(Delivered(*first), Strings{});

  auto dropped = Texture(8);
  // Number 3, not 2: the texture dropped above used up 2 although it was never posted.
  EXPECT_EQ(Delivered(*first), Strings{"upload 3 8x8 ffffffff"});
  dropped.reset();
  EXPECT_EQ(Delivered(*first), Strings{"release 3"});
  EXPECT_EQ(Delivered(*first), Strings{});

  // A release pending for the old engine is dropped; the new one gets every
  // live texture and the current frame.
  auto late = Texture(2);
  EXPECT_EQ(Delivered(*first), Strings{"upload 4 2x2 ffffffff"});
  late.reset();
  auto second = Started();
  const Strings everything = Delivered(*second);
  EXPECT_EQ(everything, (Strings{"upload 1 4x4 ffffffff", "frame 2"}));

  // The same dispatcher after ResetDelivery, as when a screen opens or closes.
  layer_.ResetDelivery();
  EXPECT_EQ(Delivered(*second), everything);
}

TEST_F(LayerTest, ARefusedPostStopsTheDeliveryAndTheDrawCallbackStillRuns) {
  auto dispatcher = Started();
  int draws = 0;
  layer_.SetDrawCallback([&draws] { ++draws; });
  // Nothing was made or drawn, so nothing is posted, yet the delivery succeeds and the draw
  // callback runs.
  EXPECT_EQ(Delivered(*dispatcher), Strings{});
  EXPECT_EQ(draws, 1);

  const std::uint8_t pixel[4] = {1, 2, 3, 4};
  auto texture = Texture(1, pixel);
  DrawFrame({texture.get()});
  std::string report;
  ASSERT_TRUE(dispatcher->Shutdown(report)) << report;
  EXPECT_FALSE(layer_.Deliver(*dispatcher));
  EXPECT_EQ(draws, 2);
  EXPECT_TRUE(script_->ui.empty());

  // What the refused delivery took counts as delivered to that dispatcher;
  // the next engine receives it.
  auto next = Started();
  // The pixel bytes 1, 2, 3, 4 show as 01020304, in memory order.
  EXPECT_EQ(Delivered(*next), (Strings{"upload 1 1x1 01020304", "frame 1"}));
}

TEST_F(LayerTest, AnEngineRefusalIsLoggedOncePerOperationKindAndKeepsTheRendererRunning) {
  quenmark::testing::CoreLogCapture log;
  auto dispatcher = Started();
  script_->Answer("UploadUiTexture", false, R"({"reason":"native-ui-views-exhausted"})");
  script_->Answer("UploadUiTexture", false, R"({"reason":"native-ui-views-exhausted"})");
  auto a = Texture(2);
  auto b = Texture(2);
  // Both uploads reach the backend and use up one prepared refusal each; the log line checked
  // below still appears once.
  EXPECT_EQ(Delivered(*dispatcher).size(), 2u);
  std::string failure;
  EXPECT_FALSE(dispatcher->PostedFailure(failure)) << failure;
  EXPECT_EQ(log.Matching("[quenmark] UI layer: upload failed: ").size(), 1u);
}

TEST_F(LayerTest, ThePresentCallbackRunsOnceAfterTheFirstPresentThatShowedAFrame) {
  struct Case {
    bool ok;
    bool presented;
    int runs;  // after this present
  };
  // The rows run in order on one layer. A failed present and one that showed nothing leave the
  // count at 0, the third row runs the callback, and the fourth finds it already used up.
  const Case cases[] = {{false, true, 0}, {true, false, 0}, {true, true, 1}, {true, true, 1}};
  int runs = 0;
  layer_.SetPresentCallback([&runs] { ++runs; });
  for (const Case& c : cases) {
    layer_.NotePresent(c.ok, c.presented);
    EXPECT_EQ(runs, c.runs) << c.ok << c.presented;
  }
  EXPECT_FALSE(layer_.HasPresentCallback());
  // Setting a callback again arms it for one more present, so the count goes from 1 to 2.
  layer_.SetPresentCallback([&runs] { ++runs; });
  layer_.NotePresent(true, true);
  EXPECT_EQ(runs, 2);
}

// The menus' canvas follows the size the presents report; reports without a
// usable size leave the last one.
TEST_F(LayerTest, ThePresentedSizeIsTheLastReportedSize) {
  std::uint32_t width = 0, height = 0;
  EXPECT_FALSE(layer_.PresentedSize(width, height));
  // Order matters, because a report without a usable size expects the size of the row before it.
  // The zero width and the pair lacking its comma both keep 640x360, and the "image" array in the
  // second row must not be taken for the size.
  const std::pair<const char*, std::pair<std::uint32_t, std::uint32_t>> cases[] = {
      {R"({"presented":true,"backend":"vulkan","generation":1,"image":0,"size":[1280,720],"fence":5})", {1280, 720}},
      {R"({"presented":true,"slot":0,"key":1,"buffer":0,"size":[640,360],"image":[0,0,640,360]})", {640, 360}},
      {R"({"presented":false,"skipped":"window-empty"})", {640, 360}},
      {R"({"size":[0,720]})", {640, 360}},
      {R"({"size":[1920 1080]})", {640, 360}},
      {R"({"size":[1920,1080]})", {1920, 1080}},
  };
  for (const auto& [report, size] : cases) {
    layer_.NotePresentedSize(report);
    ASSERT_TRUE(layer_.PresentedSize(width, height)) << report;
    EXPECT_EQ(std::make_pair(width, height), size) << report;
  }
}

TEST_F(LayerTest, TheDrawerBuildsTheFrameFromBatchesAndDraws) {
  const ImmediateVertex quad[4] = {};
  const std::uint16_t quad_indices[6] = {0, 1, 2, 2, 1, 3};
  const ImmediateVertex strip[6] = {};
  auto texture = Texture(1);

  drawer_.Begin(context_, 320, 180);
  drawer_.BeginBatch(ImmediateDrawBatch{quad, 4, quad_indices, 6});
  ImmediateDraw indexed;
  indexed.count = 3;
  indexed.index_offset = 3;
  indexed.base_vertex = 1;
  indexed.texture = texture.get();
  indexed.scissor = true;
  indexed.scissor_left = 1;
  indexed.scissor_top = 2;
  indexed.scissor_right = 3;
  indexed.scissor_bottom = 4;
  drawer_.DrawIndexed(indexed);
  drawer_.EndBatch();
  drawer_.BeginBatch(ImmediateDrawBatch{strip, 6, nullptr, 0});
  ImmediateDraw listed;
  listed.count = 6;
  drawer_.DrawIndexed(listed);
  // Neither the line draw nor the empty one below may reach the frame, which ends up with two
  // draws.
  ImmediateDraw lines = listed;
  lines.primitive_type = ImmediatePrimitiveType::kLines;
  drawer_.DrawIndexed(lines);
  ImmediateDraw empty = listed;
  empty.count = 0;
  drawer_.DrawIndexed(empty);
  drawer_.EndBatch();
  drawer_.End();

  const auto frame = layer_.CurrentFrame();
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(frame->canvas, (std::array<float, 2>{320, 180}));
  EXPECT_EQ(frame->vertices.size(), 10u);
  // The batch without indices gets 0 to 5 generated after the quad's six, so its draw starts at
  // index 6. Its indices count from the batch's own first vertex, and vertex offset 4 skips the
  // quad. The indexed draw keeps its own offsets, 3 and 1, because its batch comes first.
  EXPECT_EQ(frame->indices, (std::vector<std::uint16_t>{0, 1, 2, 2, 1, 3, 0, 1, 2, 3, 4, 5}));
  ASSERT_EQ(frame->draws.size(), 2u);
  const UiDraw& a = frame->draws[0];
  EXPECT_EQ(a.texture, 1u);
  EXPECT_EQ(a.first_index, 3u);
  EXPECT_EQ(a.index_count, 3u);
  EXPECT_EQ(a.vertex_offset, 1);
  EXPECT_TRUE(a.scissor);
  EXPECT_EQ(a.scissor_rect, (std::array<float, 4>{1, 2, 3, 4}));
  const UiDraw& b = frame->draws[1];
  EXPECT_EQ(b.texture, 0u);
  EXPECT_EQ(b.first_index, 6u);
  EXPECT_EQ(b.index_count, 6u);
  EXPECT_EQ(b.vertex_offset, 4);
  EXPECT_FALSE(b.scissor);

  // A zero size gives no texture.
  EXPECT_EQ(drawer_.MakeTexture(0, 4, ImmediateTextureFilter::kLinear, false, nullptr), nullptr);
}

}  // namespace
}  // namespace gpu::ui
