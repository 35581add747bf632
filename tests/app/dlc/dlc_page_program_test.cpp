// The DLC page as a player meets it, through the real program on a private
// 1280 x 720 X server with the validation layer watching: packages dropped
// into the data folder's "dlc" folder wait for the next start on the setup
// screen's page; once this run's start has tried them, the game menu's page
// says why another title's package and a truncated one did not install.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <thread>

#include "program_runner.h"
#include "screen_program_fixture.h"

namespace {

namespace fs = std::filesystem;
using quenmark::testing::ReadText;
using quenmark::testing::Orange;
using vantor::test::XwdScreen;

// The setup screen's first item (PLAY) with the focus, and the page's orange
// rule under its tab, on a 1280 x 720 screen.
bool PlayFocused(const XwdScreen& screen) { return Orange(screen.At(470, 353)); }
bool PageShown(const XwdScreen& screen) { return Orange(screen.At(300, 119)); }

class DlcPageProgram : public quenmark::testing::ScreenProgramTest {
 protected:
  void SetUp() override {
    ScreenProgramTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(quenmark::testing::RunProgram({MAKE_FIXTURES, fixtures_.string()}, folder_.path / "fixtures.txt").code,
              0);
    const fs::path source = data_ / "dlc";
    fs::create_directories(source);
    fs::copy_file(fixtures_ / "package.stfs", source / "pack.con");
    fs::copy_file(fixtures_ / "package_other_title.stfs", source / "other_title.stfs");
    fs::copy_file(fixtures_ / "package.stfs", source / "truncated.con");
    fs::resize_file(source / "truncated.con", fs::file_size(source / "truncated.con") - 0x1000);
  }

  void Press(std::initializer_list<const char*> keys) {
    for (const char* key : keys) {
      ASSERT_TRUE(quenmark::testing::PressKey(key)) << key << Everything();
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
    }
  }
  bool WaitForLine(const std::string& line) {
    return WaitFor([&] { return Everything().find(line) != std::string::npos; }, 90);
  }
  // Waits until the page on the screen reads every one of `wanted` and none
  // of `unwanted`, as the OCR engine (tesseract) reads it; `base`.txt keeps
  // the last reading.
  bool WaitForPage(const fs::path& base, std::initializer_list<const char*> wanted, const char* unwanted) {
    return WaitForScreen(
        [&](const XwdScreen& screen) {
          if (!PageShown(screen)) return false;
          vantor::test::WritePpm(screen, base.string() + ".ppm");
          if (!vantor::test::RecognizeText(base.string() + ".ppm", base)) return false;
          const std::string text = ReadText(base.string() + ".txt");
          for (const char* line : wanted) {
            if (text.find(line) == std::string::npos) return false;
          }
          return text.find(unwanted) == std::string::npos;
        },
        60);
  }

  const fs::path fixtures_ = folder_.path / "fixtures";
};

TEST_F(DlcPageProgram, PackagesThisStartCouldNotInstallSayWhyOnThePage) {
  environment_.emplace_back("QUENMARK_STANDIN_FRAMES", "0");
  quenmark::testing::ProgramOptions options;
  options.environment = environment_;
  pid_ = quenmark::testing::StartProgram({QUENMARK_PROGRAM, "--log_file=" + log_.string(), "--renderer=native",
                                          "--native_backend=vulkan", "--data_root=" + data_.string(),
                                          "--game_data_root=" GAME_FOLDER, "--setup=true"},
                                         output_, options);
  ASSERT_TRUE(WaitForLine("[quenmark] Setup presentation ready")) << Everything();
  ASSERT_TRUE(WaitForScreen(PlayFocused)) << "the setup screen's PLAY has no focus";
  // The setup screen's DLC page, before any start tried the packages.
  Press({"Down", "Down", "Return"});
  const fs::path before = folder_.path / "before";
  EXPECT_TRUE(WaitForPage(before, {"No DLC installed yet.", "Installs on restart"}, "another game"))
      << "the setup screen's page reads:\n" << ReadText(before.string() + ".txt");
  EXPECT_EQ(Everything().find("Installing DLC package"), std::string::npos) << Everything();
  // Back on the setup screen, a click on PLAY: the start installs what it can.
  Press({"Escape"});
  ASSERT_TRUE(WaitForScreen([](const XwdScreen& screen) { return !PageShown(screen); })) << "the page stays";
  ASSERT_EQ(std::system("xdotool mousemove 640 353 sleep 0.3 click 1 sleep 0.3 mousemove 0 0"), 0);
  ASSERT_TRUE(WaitForLine("[quenmark] DLC auto-install: 1 new package(s), 0 mirrored dir(s)")) << Everything();
  ASSERT_TRUE(WaitForLine("[quenmark] Frame rate:")) << Everything();
  // F1 and the bar's DLC tab.
  Press({"F1"});
  ASSERT_TRUE(WaitForLine("[quenmark] Game menu opened")) << Everything();
  Press({"Right", "Return"});
  const fs::path after = folder_.path / "after";
  EXPECT_TRUE(WaitForPage(after, {"Installed", "Made for another game", "Damaged or incomplete"},
                          "Installs on restart"))
      << "the game menu's page reads:\n" << ReadText(after.string() + ".txt");
  // The reason's help beside the focused row of such a package.
  Press({"Up"});
  const fs::path help = folder_.path / "help";
  EXPECT_TRUE(WaitForPage(help, {"could not be installed"}, "Installs on restart"))
      << "the focused row's help reads:\n" << ReadText(help.string() + ".txt");

  ASSERT_EQ(std::system("xdotool key alt+F4 alt+F4"), 0);
  ExpectCleanEnd();
}

}  // namespace
