// The setup screen before the title as a player meets it: the real program on
// a private 1280 x 720 X server with the validation layer watching, an empty
// home, driven by keys as the server delivers them.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include "program_runner.h"
#include "x_keyboard.h"
#include "xvfb_display.h"
#include "xwd_screen.h"

namespace {

namespace fs = std::filesystem;
using quenmark::testing::ReadText;

using vantor::test::XwdPixel;
using vantor::test::XwdScreen;

// The whole screen now, read with xwd; also kept as `file`.
XwdScreen Screenshot(const fs::path& file) {
  if (std::system(("xwd -root -silent > '" + file.string() + "'").c_str()) != 0) return {};
  return vantor::test::ReadXwdScreen(ReadText(file));
}

// The words tesseract reads in a part of the screen, in upper case.
std::string ReadWords(const XwdScreen& screen, int left, int top, int width, int height, const fs::path& file) {
  {
    std::ofstream out(file, std::ios::binary);
    out << "P6\n" << width << " " << height << "\n255\n";
    for (int y = top; y < top + height; ++y) {
      for (int x = left; x < left + width; ++x) {
        const XwdPixel p = screen.At(x, y);
        out << static_cast<char>(std::max(p.r, 0)) << static_cast<char>(std::max(p.g, 0))
            << static_cast<char>(std::max(p.b, 0));
      }
    }
  }
  const fs::path text = file.string() + ".txt";
  if (std::system(("tesseract '" + file.string() + "' '" + file.string() + "' >/dev/null 2>&1").c_str()) != 0) {
    return {};
  }
  std::string words = ReadText(text);
  std::transform(words.begin(), words.end(), words.begin(), [](unsigned char c) { return std::toupper(c); });
  return words;
}

class SetupFlowProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(display_.ok()) << "Xvfb did not start";
    ASSERT_TRUE(quenmark::testing::ParkPointer());
    fs::create_directories(home_);
  }
  // Whatever fails, nothing of the program outlives the test.
  void TearDown() override {
    if (pid_ <= 0) return;
    for (pid_t game : quenmark::testing::ChildrenWithArgument(pid_, "--incident-child=")) kill(game, SIGKILL);
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }

  // Starts the program on the native renderer with the stand-in title's game
  // and these arguments after the data folder and the log file.
  void Start(const std::vector<std::string>& extra, const quenmark::testing::EnvironmentChanges& environment = {}) {
    quenmark::testing::ProgramOptions options;
    options.environment = {{"HOME", home_.string()},
                           {"VK_INSTANCE_LAYERS", "VK_LAYER_KHRONOS_validation"},
                           {"VK_LOADER_DEBUG", "layer"},
                           {"VANTOR_CHECK_FOR_UPDATES", "false"},
                           {"VANTOR_CRASH_REPORTING", "false"}};
    options.environment.insert(options.environment.end(), environment.begin(), environment.end());
    std::vector<std::string> arguments = {QUENMARK_PROGRAM, "--log_file=" + log_.string(),
                                          "--data_root=" + data_.string(), "--game_data_root=" GAME_FOLDER,
                                          "--renderer=native", "--native_backend=vulkan"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    pid_ = quenmark::testing::StartProgram(arguments, output_, options);
    ASSERT_GT(pid_, 0);
  }
  // What the program and its game process wrote so far.
  std::string Output() const { return quenmark::testing::ProgramOutput(output_, data_); }
  bool WaitForOutput(const std::string& text, int seconds = 90) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
      if (Output().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  void Press(std::initializer_list<const char*> keys, int pause_ms) {
    for (const char* key : keys) {
      ASSERT_TRUE(quenmark::testing::PressKey(key)) << key << "\n" << Output();
      std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
    }
  }
  // The program ends by itself with 0 and no validation error.
  void ExpectCleanEnd() {
    const quenmark::testing::Outcome outcome = quenmark::testing::WaitForProgram(pid_, std::chrono::seconds(90));
    pid_ = 0;
    const std::string text = Output();
    EXPECT_EQ(outcome.code, 0) << text;
    EXPECT_NE(text.find("adding layers \"VK_LAYER_KHRONOS_validation\""), std::string::npos) << text;
    EXPECT_EQ(text.find("Validation Error"), std::string::npos) << text;
  }

  vantor::test::XvfbDisplay display_{"1280x720x24"};
  quenmark::testing::TestFolder folder_;
  const fs::path home_ = folder_.path / "home", data_ = folder_.path / "data", log_ = folder_.path / "quenmark.log";
  const fs::path output_ = folder_.path / "output.txt";
  pid_t pid_ = 0;
};

TEST_F(SetupFlowProgram, AFrameRateChangedOnTheSetupScreenReachesTheGameStartedFromIt) {
  Start({"--setup=true"});
  ASSERT_TRUE(WaitForOutput("[quenmark] Setup presentation ready")) << Output();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  // SETTINGS, the display tab, its frame-rate row one step up (60 to 120),
  // back to the screen (PLAY has the focus) and PLAY.
  Press({"Down", "Return"}, 1500);
  Press({"Next", "Down", "Down", "Down", "Down", "Right"}, 800);
  EXPECT_NE(ReadText(data_ / "quenmark.toml").find("frame_rate = 120"), std::string::npos)
      << ReadText(data_ / "quenmark.toml");
  Press({"Escape"}, 1500);
  Press({"Return"}, 0);
  ASSERT_TRUE(WaitForOutput("[quenmark] Frame rate: ")) << Output();
  const std::string text = Output();
  EXPECT_NE(text.find("[quenmark] Frame rate: 120 (interpolation clock reset)"), std::string::npos) << text;
  EXPECT_EQ(text.find("[quenmark] Frame rate: 60"), std::string::npos) << text;
  ExpectCleanEnd();
}

// A start that ended abnormally (its game process killed) is offered once at
// the next start: the notice shows above the setup screen, and the session is
// acknowledged.
TEST_F(SetupFlowProgram, TheNoticeOfAnInterruptedSessionShowsAboveTheSetupScreen) {
  Start({}, {{"QUENMARK_STANDIN_FRAMES", "0"}});
  const pid_t game = quenmark::testing::WaitForChildWith(pid_, "--incident-child=", 20000);
  ASSERT_GT(game, 0);
  ASSERT_TRUE(WaitForOutput("[quenmark] UI: menu layer ready")) << Output();
  kill(game, SIGKILL);
  quenmark::testing::WaitForProgram(pid_, std::chrono::seconds(30));
  pid_ = 0;
  fs::remove(output_);

  Start({"--setup=true"});
  ASSERT_TRUE(WaitForOutput("[quenmark] Setup presentation ready")) << Output();
  EXPECT_NE(Output().find("[quenmark] Previous session did not end normally: session-"), std::string::npos)
      << Output();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const XwdScreen screen = Screenshot(folder_.path / "notice.xwd");
  ASSERT_TRUE(screen.ok());
  // The notice at the top right: its red edge over the setup screen, and its
  // words.
  const XwdPixel edge = screen.At(894, 100);
  EXPECT_TRUE(std::abs(edge.r - 0xC8) <= 8 && std::abs(edge.g - 0x32) <= 8 && std::abs(edge.b - 0x2B) <= 8)
      << edge.r << "," << edge.g << "," << edge.b;
  const std::string words = ReadWords(screen, 890, 70, 370, 110, folder_.path / "notice.ppm");
  EXPECT_NE(words.find("INTERRUPTED"), std::string::npos) << words;
  EXPECT_NE(words.find("DIAGNOSTICS FOLDER"), std::string::npos) << words;
  // The session is not offered again.
  std::string acknowledged;
  for (const auto& entry : fs::directory_iterator(data_ / "incidents")) {
    if (entry.path().filename() == "acknowledged.txt") acknowledged = ReadText(entry.path());
  }
  EXPECT_NE(acknowledged.find("session-"), std::string::npos);
  // QUIT ends it.
  Press({"Down", "Down", "Down", "Return"}, 0);
  ExpectCleanEnd();
}

}  // namespace
