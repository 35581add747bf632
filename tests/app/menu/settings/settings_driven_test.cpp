// The settings panel on a real window under Xvfb, painted by a software
// presenter: SDL keys pushed into the queue change a setting in the file and
// on the panel, and Escape leaves it.
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "menu/settings/settings.h"
#include "menu_window.h"
#include "outside_toml.h"
#include "raster_snapshot.h"

namespace quenmark::menu {
namespace {

namespace fs = std::filesystem;

class SettingsDriven : public ::testing::Test {
 protected:
  void SetUp() override {
    SetLanguageCode("en");
    folder_ = fs::temp_directory_path() / ("quenmark-driven-" + std::to_string(std::random_device{}()));
    fs::create_directories(folder_);
    ASSERT_TRUE(menu_.ok());
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }
  void Key(SDL_Keycode key) {
    ASSERT_TRUE(menu_.Key(key));
    // Row callbacks run at the start of the next menu frame.
    menu_.Paint();
    menu_.Paint();
  }

  fs::path folder_;
  testing::MenuWindow menu_;
  Ui& ui_ = menu_.ui;
  Settings settings_;
};

TEST_F(SettingsDriven, KeysChangeTheFrameRateAndEscapeLeaves) {
  const fs::path file = folder_ / "quenmark.toml";
  std::ofstream(file) << "frame_rate = 60\nvsync = true\nkeep_me = \"yes\"\n";
  settings_.Initialize(folder_, true, {});
  int closed = 0;
  settings_.Open(ui_, 0, false, [] {}, [](const std::string&) {}, [&] { ++closed; });
  menu_.Paint();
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
  const vantor::ui::RasterTarget& frame = menu_.presenter().last_frame();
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
