// The UI screen on lavapipe under a private X server: the window shows the
// black background with the interface over it, read back from the X server.

#include "gpu/ui/screen.h"

#include <SDL.h>

#include <chrono>
#include <memory>
#include <thread>

#include "gpu/backend/native_backend.h"
#include "gpu/host/engine.h"
#include "gpu/ui/immediate_drawer.h"
#include "gpu/ui/layer.h"
#include "platform/window.h"
#include "support/vulkan_test.h"
#include "support/window_environment.h"
#include "vantor/ui/presenter.h"
#include "window_pixel.h"

namespace gpu::ui {
namespace {

const auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new vulkan::test::WindowEnvironment("1280x720x24"));

constexpr int kWidth = 320;
constexpr int kHeight = 180;

class ScreenTest : public vulkan::test::VulkanTest {
 protected:
  void SetUp() override {
    VulkanTest::SetUp();
    SetBackendFactory(CreateNativeBackend);
    window_ = SDL_CreateWindow("screen", 0, 0, kWidth, kHeight, SDL_WINDOW_SHOWN);
    ASSERT_NE(window_, nullptr) << SDL_GetError();
    handle_ = quenmark::platform::HandleOfSdlWindow(window_);
  }
  void TearDown() override {
    if (window_ != nullptr) SDL_DestroyWindow(window_);
    VulkanTest::TearDown();
  }

  // The window's pixel as 0xRRGGBB, read from the X server.
  unsigned long Pixel(int x, int y) {
    void* display = nullptr;
    std::uintptr_t xid = 0;
    if (!quenmark::platform::X11WindowOf(quenmark::platform::MakeNativeWindow(handle_), display, xid)) return ~0ul;
    return testing::WindowPixel(display, xid, x, y);
  }

  // Waits (up to ten seconds) until the window shows the background with the
  // interface's white quad over its top-left quarter.
  bool ShowsTheInterface() {
    for (int i = 0; i < 500; ++i) {
      if (Pixel(kWidth / 4, kHeight / 4) == 0xFFFFFF && Pixel(kWidth * 3 / 4, kHeight * 3 / 4) == 0 &&
          Pixel(kWidth - 1, 0) == 0) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  void DrawQuad(ImmediateDrawer& drawer) {
    // Canvas 640x360, scaled to the window: the quad covers its top-left quarter.
    const vantor::ui::ImmediateVertex quad[4] = {
        {0, 0, 0, 0, ~0u}, {320, 0, 1, 0, ~0u}, {0, 180, 0, 1, ~0u}, {320, 180, 1, 1, ~0u}};
    const std::uint16_t indices[6] = {0, 1, 2, 2, 1, 3};
    vantor::ui::UIDrawContext context(nullptr, kWidth, kHeight);
    drawer.Begin(context, 640, 360);
    drawer.BeginBatch(vantor::ui::ImmediateDrawBatch{quad, 4, indices, 6});
    vantor::ui::ImmediateDraw draw;
    draw.count = 6;
    drawer.DrawIndexed(draw);
    drawer.EndBatch();
    drawer.End();
  }

  static RenderMode Mode() {
    RenderMode mode;
    mode.api = 1;
    return mode;
  }

  SDL_Window* window_ = nullptr;
  quenmark::platform::WindowHandle handle_ = 0;
};

TEST_F(ScreenTest, PresentsTheInterfaceOverBlackAndOpensAgainAfterClose) {
  Layer layer;
  ImmediateDrawer drawer(layer);
  DrawQuad(drawer);
  Screen screen(layer);
  for (int round = 0; round < 2; ++round) {
    std::string report;
    ASSERT_TRUE(screen.Open(handle_, Mode(), report)) << report;
    EXPECT_TRUE(screen.Open(handle_, Mode(), report)) << "an open screen stays open";
    EXPECT_TRUE(ShowsTheInterface()) << "round " << round;
    screen.Close();
    EXPECT_FALSE(screen.IsOpen());
    screen.Close();
  }
  // The destructor closes an open screen.
  std::string report;
  ASSERT_TRUE(screen.Open(handle_, Mode(), report)) << report;
}

TEST_F(ScreenTest, AFailedOpenLeavesTheScreenClosed) {
  Layer layer;
  Screen screen(layer);
  std::string report;
  EXPECT_FALSE(screen.Open(0, Mode(), report));
  EXPECT_NE(report.find("reason"), std::string::npos) << report;
  EXPECT_FALSE(screen.IsOpen());
  screen.Close();
  ASSERT_TRUE(screen.Open(handle_, Mode(), report)) << report;
}

}  // namespace
}  // namespace gpu::ui
