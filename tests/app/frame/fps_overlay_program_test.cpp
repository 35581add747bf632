// The frame-rate overlay over the running title, through the real program on
// a private 1280 x 720 X server with the validation layer watching: the
// stand-in title runs its frame loop until it is stopped, and the screen, read
// with xwd, shows the overlay's orange edge and dark plate at the top left
// exactly when `show_fps_overlay` is on.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "program_runner.h"
#include "x_keyboard.h"
#include "xvfb_display.h"
#include "xwd_screen.h"

namespace {

using quenmark::testing::ChildrenWithArgument;
using quenmark::testing::ProgramOptions;
using quenmark::testing::ProgramOutput;
using quenmark::testing::ReadText;
using quenmark::testing::StartProgram;
using quenmark::testing::TestFolder;
using quenmark::testing::WaitForProgram;

using Pixel = vantor::test::XwdPixel;

Pixel ScreenPixel(const std::string& dump, int x, int y) { return vantor::test::ReadXwdScreen(dump).At(x, y); }

bool Near(const Pixel& p, int r, int g, int b) {
  return std::abs(p.r - r) <= 2 && std::abs(p.g - g) <= 2 && std::abs(p.b - b) <= 2;
}

TEST(FrameRateOverlay, ShowsOverTheRunningTitleExactlyWhenTheSettingIsOn) {
  vantor::test::XvfbDisplay display("1280x720x24");
  ASSERT_TRUE(display.ok()) << "Xvfb did not start";
  for (const bool on : {true, false}) {
    SCOPED_TRACE(on ? "overlay on" : "overlay off");
    TestFolder folder;
    std::filesystem::create_directories(folder.path / "home");
    ProgramOptions options;
    options.environment = {{"HOME", (folder.path / "home").string()},
                           {"QUENMARK_STANDIN_FRAMES", "0"},
                           {"VK_INSTANCE_LAYERS", "VK_LAYER_KHRONOS_validation"},
                           {"VK_LOADER_DEBUG", "layer"}};
    const auto output = folder.path / "output.txt";
    const pid_t pid = StartProgram({QUENMARK_PROGRAM, "--game_data_root=" GAME_FOLDER,
                                    "--data_root=" + (folder.path / "data").string(),
                                    "--log_file=" + (folder.path / "quenmark.log").string(),
                                    std::string("--show_fps_overlay=") + (on ? "true" : "false"),
                                    std::string("--crash_reporting=false")},
                                   output, options);
    ASSERT_GT(pid, 0);
    // The title's grey background shows once its frames reach the screen
    // (black before); with the overlay on, its plate follows within a few
    // frames.
    const std::string shot = (folder.path / "screen.xwd").string();
    std::string dump;
    bool shown = false, overlay = false;
    for (int i = 0; i < 120 && !(shown && (overlay || !on)); ++i) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      if (std::system(("xwd -root -silent > '" + shot + "'").c_str()) != 0) continue;
      dump = ReadText(shot);
      const Pixel background = ScreenPixel(dump, 200, 28);
      shown = background.r > 0 && background.r == background.g && background.g == background.b;
      overlay = Near(ScreenPixel(dump, 1, 28), 0xF2, 0x70, 0x1F);
    }
    if (shown && !on) {  // a few more frames, in which an overlay would have shown
      std::this_thread::sleep_for(std::chrono::seconds(3));
      if (std::system(("xwd -root -silent > '" + shot + "'").c_str()) == 0) dump = ReadText(shot);
    }
    const std::vector<pid_t> children = ChildrenWithArgument(pid, "--incident-child=");
    for (const pid_t child : children) ::kill(child, SIGTERM);
    ::kill(pid, SIGTERM);
    WaitForProgram(pid, std::chrono::seconds(120));
    // The next case's screen must not still show this run's window: every
    // process of the run has ended first (a loaded machine takes its time).
    for (const pid_t child : children) EXPECT_TRUE(quenmark::testing::WaitUntilEnded(child)) << child;
    const std::string text = ProgramOutput(output, folder.path / "data") + ReadText(folder.path / "quenmark.log");
    ASSERT_TRUE(shown) << "the title's frames never reached the screen\n" << text;
    const Pixel edge = ScreenPixel(dump, 1, 28), plate = ScreenPixel(dump, 60, 16), beside = ScreenPixel(dump, 200, 28);
    EXPECT_EQ(beside.r, beside.g);  // the title's background right of the plate
    EXPECT_EQ(beside.g, beside.b);
    if (on) {
      EXPECT_TRUE(Near(edge, 0xF2, 0x70, 0x1F)) << edge.r << "," << edge.g << "," << edge.b;
      // The dark blue plate over the grey background.
      EXPECT_LT(plate.r, plate.b) << plate.r << "," << plate.g << "," << plate.b;
      EXPECT_LT(plate.b, beside.b);
    } else {
      const auto rgb = [](const Pixel& p) {
        return std::to_string(p.r) + "," + std::to_string(p.g) + "," + std::to_string(p.b);
      };
      EXPECT_TRUE(edge.r == beside.r && edge.g == beside.g && edge.b == beside.b)
          << "edge " << rgb(edge) << " beside " << rgb(beside) << "\n" << text;
      EXPECT_TRUE(plate.r == beside.r && plate.g == beside.g && plate.b == beside.b)
          << "plate " << rgb(plate) << " beside " << rgb(beside);
    }
    EXPECT_NE(text.find("adding layers \"VK_LAYER_KHRONOS_validation\""), std::string::npos) << text;
    EXPECT_EQ(text.find("Validation Error"), std::string::npos) << text;
  }
}

// Without the native renderer the menu layer draws the overlay over the
// emulated GPU's frames, and F1 turns it off and on again on the screen.
TEST(FrameRateOverlay, FOneTogglesItWithoutTheNativeRenderer) {
  vantor::test::XvfbDisplay display("1280x720x24");
  ASSERT_TRUE(display.ok()) << "Xvfb did not start";
  TestFolder folder;
  std::filesystem::create_directories(folder.path / "home");
  ProgramOptions options;
  options.environment = {{"HOME", (folder.path / "home").string()}, {"QUENMARK_STANDIN_FRAMES", "0"}};
  const auto output = folder.path / "output.txt";
  const pid_t pid = StartProgram({QUENMARK_PROGRAM, "--game_data_root=" GAME_FOLDER,
                                  "--data_root=" + (folder.path / "data").string(), "--renderer=xenos",
                                  "--show_fps_overlay=true", "--crash_reporting=false", "--check_for_updates=false"},
                                 output, options);
  ASSERT_GT(pid, 0);
  const std::string shot = (folder.path / "screen.xwd").string();
  // Whether the overlay's orange edge shows within `seconds`.
  const auto edge_within = [&](bool wanted, int seconds) {
    for (int i = 0; i < seconds * 2; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      if (std::system(("xwd -root -silent > '" + shot + "'").c_str()) != 0) continue;
      if (Near(ScreenPixel(ReadText(shot), 1, 28), 0xF2, 0x70, 0x1F) == wanted) return true;
    }
    return false;
  };
  const bool shown = edge_within(true, 120);
  bool hidden = false, again = false;
  if (shown) {
    hidden = quenmark::testing::PressKey("F1") && edge_within(false, 5);
    again = quenmark::testing::PressKey("F1") && edge_within(true, 5);
  }
  for (const pid_t child : ChildrenWithArgument(pid, "--incident-child=")) ::kill(child, SIGTERM);
  ::kill(pid, SIGTERM);
  WaitForProgram(pid, std::chrono::seconds(20));
  const std::string text = ProgramOutput(output, folder.path / "data");
  EXPECT_TRUE(shown) << "the overlay never showed\n" << text;
  EXPECT_TRUE(hidden) << "F1 left the overlay on the screen\n" << text;
  EXPECT_TRUE(again) << "the second F1 did not bring it back\n" << text;
}

}  // namespace
