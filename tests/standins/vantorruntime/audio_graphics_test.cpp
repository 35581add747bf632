/*
 * Drives the runtime's sound output and its plain graphics path through SDL, with the dummy audio
 * driver and an Xvfb display in place of real hardware. The audio tests fill the client table,
 * submit frames and look at how many wait in the queue. The graphics tests load the "xenos"
 * plug-in, set up presentation, join presenter, drawer and window, and then pump events until
 * something has been painted. They judge the result by reading pixels back from the presenter's
 * last frame. Pointers between these objects are cleared by hand at the end of those tests, before
 * the locals are destroyed.
 */
#include <SDL2/SDL.h>
#include <gtest/gtest.h>

#include <vector>

#include "vantor/audio/audio_system.h"
#include "vantor/system/graphics_system.h"
#include "vantor/ui/immediate_drawer.h"
#include "vantor/ui/raster_drawer.h"
#include "vantor/ui/window.h"
#include "vantor/ui/windowed_app_context.h"
#include "xvfb_display.h"

namespace vantor {
namespace {

TEST(SDLAudioSystem, ClientsSubmitFramesToTheOutput) {
  // SDL reads this variable when its audio starts, so it has to be set before Create. The dummy
  // driver accepts sound without a sound card.
  setenv("SDL_AUDIODRIVER", "dummy", 1);
  auto audio = audio::sdl::SDLAudioSystem::Create(nullptr);
  ASSERT_NE(audio, nullptr);
  std::vector<size_t> clients;
  // RegisterClient returns false once the table is full, which ends the loop; clients then holds
  // each index it gave out.
  size_t index = 0;
  while (audio->RegisterClient(0x82000000, 1, &index)) clients.push_back(index);
  EXPECT_EQ(clients.size(), audio::kMaxClients);
  // Freeing one slot of a full table leaves a single free place, so the next registration must get
  // this same index back.
  audio->UnregisterClient(clients[3]);
  ASSERT_TRUE(audio->RegisterClient(0x82000000, 2, &index));
  EXPECT_EQ(index, clients[3]);

  std::vector<float> frame(audio::kFrameSamples * audio::kFrameChannels, 0.25f);
  // Twenty frames go in without a pause, well over the eight that the check below lets wait, so a
  // queue that simply grew would be noticed.
  for (int i = 0; i < 20; ++i) audio->SubmitFrame(index, frame.data());
  // Never more than a few frames wait for the device, silent output or not.
  EXPECT_LE(audio->queued_frames(), 8u);
  audio->SubmitFrame(99, frame.data());  // no such client: ignored
  audio->Shutdown();
}

TEST(SDLAudioSystem, WithoutADeviceTheOutputIsSilentButWorks) {
  // No driver has this name, so the device cannot be opened. Create must still return a usable
  // object, with has_device() false.
  setenv("SDL_AUDIODRIVER", "no-such-driver", 1);
  auto audio = audio::sdl::SDLAudioSystem::Create(nullptr);
  ASSERT_NE(audio, nullptr);
  EXPECT_FALSE(audio->has_device());
  size_t index = 0;
  ASSERT_TRUE(audio->RegisterClient(1, 1, &index));
  std::vector<float> frame(audio::kFrameSamples * audio::kFrameChannels, 0.5f);
  audio->SubmitFrame(index, frame.data());
  // With no device to drain it, a queue would only grow, so a submitted frame must not be kept.
  EXPECT_EQ(audio->queued_frames(), 0u);
  // The environment belongs to the whole process, so the name that cannot be opened is not left
  // for tests that run later.
  setenv("SDL_AUDIODRIVER", "dummy", 1);
}

TEST(LoadGpuPlugin, OnlyTheRuntimesOwnPluginLoads) {
  EXPECT_EQ(system::LoadGpuPlugin("vulkan-emulator", "any"), nullptr);
  EXPECT_EQ(system::LoadGpuPlugin("", "any"), nullptr);
  auto gpu = system::LoadGpuPlugin("xenos", "any");
  ASSERT_NE(gpu, nullptr);
  EXPECT_EQ(gpu->GetPresenter(), nullptr);  // before presentation is set up
  // A null app context has to come back as a failure status; the test treats success here as an
  // error.
  EXPECT_NE(gpu->SetupPresentation(nullptr), system::kStatusSuccess);
}

// The plain plug-in shows the window: its presenter paints the drawers with
// the rasterising drawer into the window's surface.
TEST(LoadGpuPlugin, ThePlainPresenterPaintsDrawersIntoTheWindow) {
  // Declared first so that it is destroyed last: context, plug-in, drawer and window all go away
  // while the display still runs.
  test::XvfbDisplay xvfb;
  ASSERT_TRUE(xvfb.ok());
  ui::SDLWindowedAppContext context;
  ASSERT_TRUE(context.Initialize());
  auto gpu = system::LoadGpuPlugin("xenos", "any");
  ASSERT_NE(gpu, nullptr);
  ASSERT_EQ(gpu->SetupPresentation(&context), system::kStatusSuccess);
  ASSERT_EQ(gpu->Setup(nullptr, nullptr), system::kStatusSuccess);
  ui::Presenter* presenter = gpu->GetPresenter();
  ASSERT_NE(presenter, nullptr);
  ASSERT_NE(gpu->GetDrawerFactory(), nullptr);
  auto drawer = gpu->GetDrawerFactory()->CreateImmediateDrawer();
  ASSERT_NE(drawer, nullptr);
  drawer->SetPresenter(presenter);

  auto window = ui::Window::Create(context, "quenmark", 160, 90);
  ASSERT_NE(window, nullptr);
  ASSERT_TRUE(window->Open());
  window->SetPresenter(presenter);

  // Paints one red square from (10, 10) to (50, 50). Colours are packed with red in the lowest
  // byte and alpha in the highest, so 0xFF0000FF is opaque red.
  struct Square : ui::UIDrawer {
    ui::ImmediateDrawer* drawer;
    void Draw(ui::UIDrawContext& ctx) override {
      // The coordinate space gets the size of the render target, so one unit is one pixel and the
      // vertices can be given in pixels.
      drawer->Begin(ctx, static_cast<float>(ctx.render_target_width()), static_cast<float>(ctx.render_target_height()));
      ui::ImmediateVertex v[4] = {{10, 10, 0, 0, 0xFF0000FFu}, {50, 10, 1, 0, 0xFF0000FFu},
                                  {10, 50, 0, 1, 0xFF0000FFu}, {50, 50, 1, 1, 0xFF0000FFu}};
      // Two triangles, 0-1-2 and 2-1-3, share the diagonal from corner 1 to corner 2 and together
      // cover the square.
      uint16_t i[6] = {0, 1, 2, 2, 1, 3};
      drawer->BeginBatch({v, 4, i, 6});
      ui::ImmediateDraw draw;
      draw.count = 6;
      drawer->DrawIndexed(draw);
      drawer->EndBatch();
      drawer->End();
    }
  } square;
  square.drawer = drawer.get();
  presenter->AddUIDrawerFromUIThread(&square, 10);
  // Painting takes place while events are handled, so the loop pumps until the first paint. It
  // gives up after 1000 rounds of 5 ms, about five seconds, and the assertion below then reports
  // the failure.
  for (int i = 0; i < 1000 && presenter->paint_count() == 0; ++i) {
    context.PumpEvents();
    SDL_Delay(5);
  }
  ASSERT_GT(presenter->paint_count(), 0u);
  const auto& frame = static_cast<ui::SoftwarePresenter*>(presenter)->last_frame();
  ASSERT_EQ(frame.width, 160u);
  // (20, 20) lies inside the square. (100, 60) lies beyond 50 on both axes, so it shows the opaque
  // black background.
  EXPECT_EQ(frame.At(20, 20), 0xFF0000FFu);
  EXPECT_EQ(frame.At(100, 60), 0xFF000000u);
  // The copy on the window's surface holds the same picture.
  SDL_Surface* surface = SDL_GetWindowSurface(window->sdl_window());
  ASSERT_NE(surface, nullptr);
  uint32_t pixel = 0;
  // The surface's pixel format depends on the display, so the pixel at (20, 20) is converted to
  // the frame's layout before comparing. Its address is 20 rows of pitch bytes plus 20 pixels of
  // BytesPerPixel.
  SDL_ConvertPixels(1, 1, surface->format->format,
                    static_cast<uint8_t*>(surface->pixels) + 20 * surface->pitch + 20 * surface->format->BytesPerPixel,
                    surface->pitch, SDL_PIXELFORMAT_ABGR8888, &pixel, 4);
  // Alpha is masked off because a window surface need not carry it; red in the low byte is what
  // counts.
  EXPECT_EQ(pixel & 0x00FFFFFFu, 0x000000FFu);

  // The presenter holds a pointer to square, and the window and drawer hold the presenter, so the
  // links are undone while all of them are alive.
  presenter->RemoveUIDrawerFromUIThread(&square);
  window->SetPresenter(nullptr);
  drawer->SetPresenter(nullptr);
}

}  // namespace
}  // namespace vantor

#include "vantor/ui/binds.h"
#include "vantor/ui/imgui_drawer.h"
#include "vantor/ui/overlays.h"

namespace vantor {
namespace {

// The frame's overlay path: a key binding opens the debug overlay, which
// ImGui draws through the rasterising drawer into the plain presenter's frame.
TEST(LoadGpuPlugin, AKeyBindingOpensAnOverlayThatThePresenterShows) {
  test::XvfbDisplay xvfb;
  ASSERT_TRUE(xvfb.ok());
  ui::SDLWindowedAppContext context;
  ASSERT_TRUE(context.Initialize());
  auto gpu = system::LoadGpuPlugin("xenos", "any");
  ASSERT_EQ(gpu->SetupPresentation(&context), system::kStatusSuccess);
  auto window = ui::Window::Create(context, "quenmark", 320, 240);
  ASSERT_NE(window, nullptr);
  // Passes the window's key presses on to the binding table; without this listener F3 would reach
  // the window but not the binding.
  struct Frame : ui::WindowInputListener {
    void OnKeyDown(ui::KeyEvent& e) override { ui::ProcessKeyEvent(e); }
  } frame;
  window->AddInputListener(&frame, 0);
  ASSERT_TRUE(window->Open());
  ui::Presenter* presenter = gpu->GetPresenter();
  auto drawer = gpu->GetDrawerFactory()->CreateImmediateDrawer();
  drawer->SetPresenter(presenter);
  ui::ImGuiDrawer imgui(window.get(), 64);
  imgui.SetPresenter(presenter);
  imgui.SetImmediateDrawer(drawer.get());
  window->SetPresenter(presenter);

  std::unique_ptr<ui::DebugOverlayDialog> overlay;
  // The callback is a toggle: it creates the dialog when there is none and destroys it otherwise.
  // It captures overlay and imgui by reference, so the binding must be removed before they go out
  // of scope.
  ASSERT_TRUE(ui::RegisterBind("bind_debug_overlay", "F3", "Toggle debug overlay", [&] {
    if (overlay) {
      overlay.reset();
    } else {
      overlay = std::make_unique<ui::DebugOverlayDialog>(&imgui, [] { return ui::FrameStats{16.7, 60.0, true}; });
    }
  }));
  auto* software = static_cast<ui::SoftwarePresenter*>(presenter);
  // Counts the pixels that are not black. The mask drops alpha, since the empty frame is
  // 0xFF000000 and would otherwise count as lit everywhere.
  auto lit_pixels = [&] {
    const auto& f = software->last_frame();
    size_t lit = 0;
    for (uint32_t p : f.pixels) lit += (p & 0x00FFFFFFu) != 0;
    return lit;
  };
  // Queues an F3 press addressed to this window by its id. A failed ASSERT in here leaves the
  // lambda, not the test.
  auto press_f3 = [&] {
    SDL_Event event{};
    event.type = SDL_KEYDOWN;
    event.key.windowID = window->sdl_window_id();
    event.key.keysym.scancode = SDL_SCANCODE_F3;
    event.key.keysym.sym = SDLK_F3;
    ASSERT_EQ(SDL_PushEvent(&event), 1);
  };
  press_f3();
  // Taken before events are pumped, so the check after the loop demands at least one further
  // paint.
  uint64_t paints = presenter->paint_count();
  // The dialog exists before its pixels do, so the loop waits for both, for at most about ten
  // seconds.
  for (int i = 0; i < 1000 && (!overlay || lit_pixels() == 0); ++i) {
    context.PumpEvents();
    SDL_Delay(10);
  }
  ASSERT_NE(overlay, nullptr);
  EXPECT_GT(presenter->paint_count(), paints);
  EXPECT_GT(lit_pixels(), 50u);  // the overlay's text and background

  press_f3();
  for (int i = 0; i < 1000 && overlay; ++i) {
    context.PumpEvents();
    SDL_Delay(5);
  }
  EXPECT_EQ(overlay, nullptr);
  // The dialog is gone before the frame is repainted, so the black picture needs a wait of its
  // own.
  for (int i = 0; i < 1000 && lit_pixels() != 0; ++i) {
    context.PumpEvents();
    SDL_Delay(5);
  }
  EXPECT_EQ(lit_pixels(), 0u);  // back to the black frame
  // Nothing in the test removed the ImGui drawer from the presenter; closing its one dialog must
  // have done so.
  EXPECT_FALSE(presenter->HasUIDrawer(&imgui));

  // Undone before the locals die, because the binding's callback, the window's listener and the
  // drawers all point at them.
  ui::UnregisterBind("bind_debug_overlay");
  window->RemoveInputListener(&frame);
  imgui.SetPresenter(nullptr);
  imgui.SetImmediateDrawer(nullptr);
  window->SetPresenter(nullptr);
}

}  // namespace
}  // namespace vantor
