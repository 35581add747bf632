// The controls screen on a real window under Xvfb: SDL events pushed into the
// window reach the layer, which hands keys, buttons and motion to the capture.
#include <gtest/gtest.h>

#include <SDL.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <filesystem>
#include <fstream>

#include <vantor/ui/raster_drawer.h>
#include <vantor/ui/window.h>
#include <vantor/ui/windowed_app_context.h>

#include "config/config_file.h"
#include "controls/key_text.h"
#include "menu/texts.h"
#include "menu/ui/menu_ui.h"
#include "raster_snapshot.h"
#include "virtual_pad.h"
#include "xvfb_display.h"

namespace quenmark::menu {
namespace {

// Builds the full input path for the tests: an X display, an SDL window, a software presenter and
// the menu layer listening on the window. Events go in through SDL and come out as configs in
// saved. Set-up stops at the first failed step, but TearDown still runs then, which is why it
// tests window for null.
class ControlsWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(xvfb.ok());
    ASSERT_TRUE(context.Initialize());
    window = vantor::ui::Window::Create(context, "controls", 1280, 720);
    ASSERT_TRUE(window && window->Open());
    presenter = std::make_unique<vantor::ui::SoftwarePresenter>(&context);
    window->SetPresenter(presenter.get());
    ASSERT_TRUE(ui.Initialize(drawer, presenter.get()));
    window->AddInputListener(ui.input_listener(), UINT64_MAX - 1);
    context.PumpEvents();  // the window's own first events
  }
  void TearDown() override {
    // The listener is removed before the layer shuts down, and the window lets go of the presenter
    // before it is destroyed, because the window was given plain pointers to both.
    if (window) window->RemoveInputListener(ui.input_listener());
    ui.Shutdown();
    if (window) window->SetPresenter(nullptr);
    presenter.reset();
    window.reset();
  }
  void Open(controls::Config config) {
    // Let the server's own events for the new window arrive first.
    for (int i = 0; i < 10; ++i) {
      // Ten rounds of 10 ms give the display server about 100 ms to deliver focus, size and
      // pointer events. Arriving later, they could be taken as input by a running capture.
      context.PumpEvents();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    Paint();
    // The save callback accepts each config and records it, so these tests see no failed saves.
    // "F2" is the game-menu key that the refusal case in the key test relies on.
    ui.OpenControls(
        std::move(config),
        [this](const controls::Config& c) {
          saved.push_back(c);
          return true;
        },
        [] {}, "F2");
    // A failed ASSERT here leaves only this helper, not the calling test.
    ASSERT_NE(screen().document(), nullptr);
    Paint();
  }
  Controls& screen() { return ui.controls(); }
  void Push(SDL_Event event) {
    // SDL_PushEvent returns 1 only when the event was queued; 0 means a filter dropped it. Pumping
    // right away delivers it before the helper returns, so tests need no waiting.
    ASSERT_EQ(SDL_PushEvent(&event), 1);
    context.PumpEvents();
  }
  void KeyEvent(SDL_Keycode key, bool down) {
    SDL_Event event{};
    event.type = down ? SDL_KEYDOWN : SDL_KEYUP;
    // The window id routes the event to this window. A modifier is told by its own key-down event,
    // as Chord sends it, and not through keysym.mod, which is not filled in here.
    event.key.windowID = window->sdl_window_id();
    event.key.state = down ? SDL_PRESSED : SDL_RELEASED;
    event.key.keysym.sym = key;
    event.key.keysym.scancode = SDL_GetScancodeFromKey(key);
    Push(event);
  }
  // Holds the modifiers, taps the key, releases them in reverse.
  void Chord(std::vector<SDL_Keycode> keys) {
    for (SDL_Keycode k : keys) KeyEvent(k, true);
    for (auto it = keys.rbegin(); it != keys.rend(); ++it) KeyEvent(*it, false);
  }
  void Motion(int32_t x, int32_t y, int32_t dx, int32_t dy) {
    SDL_Event event{};
    event.type = SDL_MOUSEMOTION;
    event.motion.windowID = window->sdl_window_id();
    // Position and relative movement are separate fields that SDL does not reconcile for pushed
    // events, so the caller has to keep them in agreement.
    event.motion.x = x;
    event.motion.y = y;
    event.motion.xrel = dx;
    event.motion.yrel = dy;
    Push(event);
  }
  void Paint() { presenter->PaintFromUIThread(); }
  // Starts a capture on the binding's slot and lets it listen.
  void Listen(int32_t binding, int32_t slot) {
    // No key or button may be held when this is called, since a capture first waits for everything
    // to be released. Two paints take it from the command to the listening state.
    screen().RunCommand("bind", binding, slot);
    Paint();
    Paint();
    ASSERT_EQ(screen().capture_state(), controls::KeyCapture::kListening);
  }
  std::string Status() { return screen().document()->GetElementById("controls-status")->GetInnerRML(); }
  bool StatusIsError() { return screen().document()->GetElementById("controls-status")->IsClassSet("error"); }

  // Members are built in this order and destroyed in reverse, so the display exists before the SDL
  // context and outlives the window. The screen is larger than the 1280x720 window.
  vantor::test::XvfbDisplay xvfb{"1600x1200x24"};
  vantor::ui::SDLWindowedAppContext context;
  std::unique_ptr<vantor::ui::Window> window;
  std::unique_ptr<vantor::ui::SoftwarePresenter> presenter;
  vantor::ui::RasterImmediateDrawer drawer;
  Ui ui;
  std::vector<controls::Config> saved;
};

controls::Config KeyboardPlayer() {
  controls::Config config;
  config.version = 1;
  config.players[0].device = "keyboard";
  return config;
}

TEST_F(ControlsWindowTest, KeysAndChordsAreCapturedOrRefused) {
  Open(KeyboardPlayer());
  screen().RunCommand("page", 1, 0);
  // Alt+X must be stored as one chord, so Alt cannot be taken at the moment it goes down; yet
  // Shift pressed and released by itself does count. The game-menu key is refused even with
  // Control held.
  const struct {
    const char* what;
    std::vector<SDL_Keycode> keys;
    const char* captured;  // null: refused
    const char* status_key;
  } cases[] = {
      {"Alt+X", {SDLK_LALT, SDLK_x}, "Alt+X", nullptr},
      {"Shift alone", {SDLK_LSHIFT}, "Shift", nullptr},
      {"F11", {SDLK_F11}, nullptr, "c-reserved"},
      {"the game-menu key", {SDLK_LCTRL, SDLK_F2}, nullptr, "c-reserved"},
      {"Q with Control held", {SDLK_LCTRL, SDLK_q}, nullptr, "c-modifier-conflict"},
  };
  for (const auto& c : cases) {
    // Every case binds slot 1 of binding 0, so slot 0 keeps its key and each capture replaces the
    // previous one in slot 1.
    Listen(0, 1);
    const size_t saves = saved.size();
    Chord(c.keys);
    Paint();
    if (c.captured) {
      ASSERT_EQ(saved.size(), saves + 1) << c.what;
      EXPECT_EQ(controls::SplitKeys(saved.back().players[0].keys[0]).at(1), c.captured) << c.what;
    } else {
      EXPECT_EQ(saved.size(), saves) << c.what;
      EXPECT_EQ(screen().status(), TextForKey(c.status_key)) << c.what;
      EXPECT_TRUE(StatusIsError()) << c.what;
      // A refusal leaves the capture listening so the player can try another key. The test must
      // therefore end it with Escape, while an accepted key ends it by itself.
      ASSERT_EQ(screen().capture_state(), controls::KeyCapture::kListening) << c.what;
      Chord({SDLK_ESCAPE});
    }
    Paint();
    ASSERT_EQ(screen().capture_state(), controls::KeyCapture::kIdle) << c.what;
  }
  // Shift replaced Alt+X in slot 1; capture Alt+X again for the saved file.
  Listen(0, 1);
  Chord({SDLK_LALT, SDLK_x});
  Paint();
  Paint();
  // Slots are stored as one comma-separated string: slot 0 still holds Space and slot 1 the chord.
  ASSERT_EQ(saved.back().players[0].keys[0], "Space,Alt+X");

  Listen(0, 1);
  Chord({SDLK_DELETE});
  Paint();
  EXPECT_EQ(saved.back().players[0].keys[0], "Space") << "Delete clears the slot";
  Paint();

  if (const char* dir = std::getenv("QUENMARK_MENU_SNAPSHOT_DIR")) {
    GameConfig game;
    // The last save is the one with the slot cleared, so the one before it, with "Space,Alt+X", is
    // written out.
    game.controls = saved[saved.size() - 2];
    ASSERT_TRUE(SaveGameConfig(std::filesystem::path(dir) / "controls-driven.toml", game));
  }
}

TEST_F(ControlsWindowTest, MouseMotionBindsStickDirectionsOnly) {
  Open(KeyboardPlayer());
  Motion(400, 300, 0, 0);  // the first motion only records the position
  const struct {
    int32_t binding, dx, dy;
    const char* captured;
  } cases[] = {{12, -5, 0, nullptr}, {12, -6, 0, "MouseLeft"}, {12, 8, -8, "MouseUp"}, {0, 8, -8, nullptr}};
  int32_t x = 400, y = 300;
  for (const auto& c : cases) {
    Listen(c.binding, 0);
    const size_t saves = saved.size();
    // The position is carried on from case to case, 400 to 395 to 389 and so on, so that it
    // matches the relative movement sent with it.
    x += c.dx;
    y += c.dy;
    Motion(x, y, c.dx, c.dy);
    Paint();
    if (c.captured) {
      ASSERT_EQ(saved.size(), saves + 1) << c.dx << "," << c.dy;
      EXPECT_EQ(controls::SplitKeys(saved.back().players[0].keys[c.binding]).at(0), c.captured);
    } else {
      EXPECT_EQ(saved.size(), saves) << c.binding << ": " << c.dx << "," << c.dy;
      Chord({SDLK_ESCAPE});
    }
    Paint();
    ASSERT_EQ(screen().capture_state(), controls::KeyCapture::kIdle);
  }
}

TEST_F(ControlsWindowTest, FirstMotionAfterOpeningNeverCaptures) {
  Open(KeyboardPlayer());
  Listen(12, 0);
  // Forty pixels would be far over the threshold, but the first motion has no earlier position to
  // be measured from. Without this rule a pointer resting anywhere could bind a direction as soon
  // as it is seen.
  Motion(300, 300, -40, 0);
  Paint();
  EXPECT_TRUE(saved.empty());
  EXPECT_EQ(screen().capture_state(), controls::KeyCapture::kListening);
}

// The deadzones page of a virtual pad in the raster drawer; the stick circles
// show their fill. Written as a PPM when QUENMARK_MENU_SNAPSHOT_DIR is set.
TEST(ControlsSnapshotTest, DeadzonesPageShowsTheStickCircles) {
  testing::VirtualPad pad("Pad");
  ASSERT_TRUE(pad.ok()) << SDL_GetError();
  vantor::ui::RasterImmediateDrawer drawer;
  drawer.clear_color = 0xFF000000u;
  Ui ui;
  ASSERT_TRUE(ui.Initialize(drawer, nullptr));
  vantor::ui::AppUIDrawContext draw(1280, 720);
  ui.Draw(draw);
  controls::Config config;
  config.version = 1;
  // The pad's id is known only at run time, so it is looked up as the device that is not the
  // keyboard.
  for (const controls::Device& d : controls::DeviceMonitor::Get().Snapshot()->devices) {
    if (!d.keyboard) config.players[0].device = d.id;
  }
  ui.OpenControls(config, [](const controls::Config&) { return true; }, [] {}, "F2");
  ui.controls().RunCommand("page", 6, 0);
  ui.Draw(draw);
  ui.Draw(draw);
  const vantor::ui::RasterTarget& target = drawer.own_target();
  int circles = 0;
  for (int s = 0; s < 2; ++s) {
    Rml::Element* zone = ui.controls().document()->GetElementById("zone-" + std::to_string(s));
    ASSERT_NE(zone, nullptr);
    Rml::Element* graph = zone->GetParentNode();
    // A point inside the circle, off its axes and outside the deadzone.
    const auto x = uint32_t(graph->GetAbsoluteLeft() + graph->GetOffsetWidth() * 0.3f);
    const auto y = uint32_t(graph->GetAbsoluteTop() + graph->GetOffsetHeight() * 0.3f);
    // In a 108 pixel graph the point is 32.4 pixels in from the left and top, 21.6 from the centre
    // on both axes. That is about 30.5 pixels away: inside the radius of 54 and outside a 15%
    // deadzone of 8.1.
    const uint32_t p = target.At(x, y);
    // The mask drops the top byte, so only the three colour bytes are compared.
    if ((p & 0xFFFFFF) == 0x3c261a) ++circles;
    EXPECT_NEAR(graph->GetOffsetWidth(), 108.f, 3.f);
  }
  EXPECT_EQ(circles, 2);
  vantor::test::WriteSnapshotIfAsked(target, "controls-deadzones-1280x720.ppm");
  ui.Shutdown();
}

}  // namespace
}  // namespace quenmark::menu
