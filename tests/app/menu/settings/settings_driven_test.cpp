// The settings panel on a real window under Xvfb, painted by a software
// presenter: SDL keys pushed into the queue change a setting in the file and
// on the panel, and Escape leaves it.
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include <SDL.h>

#include <vantor/cvar.h>
#include <vantor/ui/raster_drawer.h>
#include <vantor/ui/window.h>
#include <vantor/ui/windowed_app_context.h>

#include "menu/settings/settings.h"
#include "menu/ui/menu_ui.h"
#include "outside_toml.h"
#include "raster_snapshot.h"
#include "xvfb_display.h"

namespace quenmark::menu {
namespace {

namespace fs = std::filesystem;

class SettingsDriven : public ::testing::Test {
 protected:
  void SetUp() override {
    SetLanguageCode("en");
    folder_ = fs::temp_directory_path() / ("quenmark-driven-" + std::to_string(std::random_device{}()));
    fs::create_directories(folder_);
    ASSERT_TRUE(xvfb_.ok());
    ASSERT_TRUE(context_.Initialize());
    window_ = vantor::ui::Window::Create(context_, "settings", 1280, 720);
    ASSERT_TRUE(window_ && window_->Open());
    presenter_ = std::make_unique<vantor::ui::SoftwarePresenter>(&context_);
    window_->SetPresenter(presenter_.get());
    ASSERT_TRUE(ui_.Initialize(drawer_, presenter_.get()));
    window_->AddInputListener(ui_.input_listener(), UINT64_MAX - 1);
  }
  void TearDown() override {
    if (window_) window_->RemoveInputListener(ui_.input_listener());
    ui_.Shutdown();
    if (window_) window_->SetPresenter(nullptr);
    presenter_.reset();
    window_.reset();
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }
  void Key(SDL_Keycode key) {
    for (Uint32 type : {Uint32(SDL_KEYDOWN), Uint32(SDL_KEYUP)}) {
      SDL_Event event{};
      event.type = type;
      event.key.windowID = window_->sdl_window_id();
      event.key.state = type == SDL_KEYDOWN ? SDL_PRESSED : SDL_RELEASED;
      event.key.keysym.sym = key;
      event.key.keysym.scancode = SDL_GetScancodeFromKey(key);
      ASSERT_EQ(SDL_PushEvent(&event), 1);
      context_.PumpEvents();
    }
    // Row callbacks run at the start of the next menu frame.
    presenter_->PaintFromUIThread();
    presenter_->PaintFromUIThread();
  }

  fs::path folder_;
  vantor::test::XvfbDisplay xvfb_{"1600x1200x24"};
  vantor::ui::SDLWindowedAppContext context_;
  std::unique_ptr<vantor::ui::Window> window_;
  std::unique_ptr<vantor::ui::SoftwarePresenter> presenter_;
  vantor::ui::RasterImmediateDrawer drawer_;
  Ui ui_;
  Settings settings_;
};

TEST_F(SettingsDriven, KeysChangeTheFrameRateAndEscapeLeaves) {
  const fs::path file = folder_ / "quenmark.toml";
  std::ofstream(file) << "frame_rate = 60\nvsync = true\nkeep_me = \"yes\"\n";
  settings_.Initialize(folder_, true, {});
  int closed = 0;
  settings_.Open(ui_, 0, false, [] {}, [](const std::string&) {}, [&] { ++closed; });
  presenter_->PaintFromUIThread();
  Key(SDLK_PAGEDOWN);
  ASSERT_EQ(settings_.tab, 1);
  for (int i = 0; i < 4; ++i) Key(SDLK_DOWN);
  ASSERT_EQ(ui_.panel().FocusedKey(), "frame_rate");
  Key(SDLK_RIGHT);
  EXPECT_EQ(settings_.config.frame_rate, 120);
  EXPECT_EQ(testing::Tomllib(file, "(d['frame_rate'], d['vsync'], d['keep_me'])"), "(120, True, 'yes')");
  Rml::Element* row = ui_.panel().document()->GetElementById("frame_rate");
  ASSERT_NE(row, nullptr);
  EXPECT_NE(row->GetInnerRML().find("\u2022 120<"), std::string::npos) << row->GetInnerRML();
  const vantor::ui::RasterTarget& frame = presenter_->last_frame();
  EXPECT_EQ(frame.width, 1280u);
  if (const char* dir = std::getenv("QUENMARK_MENU_SNAPSHOT_DIR")) {
    fs::copy_file(file, fs::path(dir) / "settings-driven.toml", fs::copy_options::overwrite_existing);
  }
  vantor::test::WriteSnapshotIfAsked(frame, "settings-display-1280x720.ppm");

  Key(SDLK_ESCAPE);
  EXPECT_EQ(closed, 1);
  EXPECT_FALSE(ui_.panel_open);
}

}  // namespace
}  // namespace quenmark::menu
