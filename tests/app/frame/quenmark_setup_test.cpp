// The setup screen from the outside, on a private X server as a player meets
// it: why it opens, what it shows, the launch marker of a start that never got
// to the title's first frame, the game choice through the system picker and
// the start of the title from the screen.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "program_runner.h"
#include "x_keyboard.h"
#include "xvfb_display.h"
#include "xwd_screen.h"

namespace {

using quenmark::testing::PressKey;
using quenmark::testing::ProgramOptions;
using quenmark::testing::ReadText;
using quenmark::testing::TestFolder;
using quenmark::testing::WaitForText;

struct Rgb {
  int r = 0, g = 0, b = 0;
  bool Near(Rgb o, int tolerance = 6) const {
    return std::abs(r - o.r) <= tolerance && std::abs(g - o.g) <= tolerance && std::abs(b - o.b) <= tolerance;
  }
};

// A screenshot of the whole X screen taken by xwd.
struct Screenshot {
  int width = 0, height = 0;
  std::vector<Rgb> pixels;
  Rgb At(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x]; }
  // The rows holding at least `count` pixels of `colour`.
  std::pair<int, int> RowsOf(Rgb colour, int count) const {
    int first = -1, last = -1;
    for (int y = 0; y < height; ++y) {
      int n = 0;
      for (int x = 0; x < width; ++x) n += At(x, y).Near(colour) ? 1 : 0;
      if (n >= count) {
        if (first < 0) first = y;
        last = y;
      }
    }
    return {first, last};
  }
};

Screenshot TakeScreenshot(const std::filesystem::path& file) {
  Screenshot shot;
  if (std::system(("xwd -root -silent -out '" + file.string() + "'").c_str()) != 0) return shot;
  const vantor::test::XwdScreen screen = vantor::test::ReadXwdScreen(ReadText(file));
  shot.width = screen.width;
  shot.height = screen.height;
  for (const vantor::test::XwdPixel& pixel : screen.pixels) shot.pixels.push_back({pixel.r, pixel.g, pixel.b});
  return shot;
}


constexpr Rgb kBackground{8, 15, 27};
constexpr Rgb kPlate{0xf5, 0x8a, 0x35};
constexpr Rgb kTitle{0xf5, 0xf2, 0xeb};
constexpr Rgb kHints{0xc5, 0xd1, 0xdd};

class SetupProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(display.ok()) << "Xvfb did not start";
    // A pointer resting over an item would give it the focus.
    ASSERT_TRUE(quenmark::testing::ParkPointer());
  }
  // Starts the program on the native renderer with this data folder.
  pid_t Start(const std::filesystem::path& program, std::vector<std::string> extra, ProgramOptions options = {}) {
    std::filesystem::create_directories(data);
    std::vector<std::string> arguments = {program.string(), "--data_root=" + data.string(),
                                          "--log_file=" + log.string(), "--renderer=native",
                                          "--native_backend=vulkan"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    std::error_code ignored;
    std::filesystem::remove(log, ignored);
    return quenmark::testing::StartProgram(arguments, folder.path / "output.txt", options);
  }
  // Kills the game process as a crash would; its supervisor then ends.
  void Kill(pid_t pid) {
    const std::vector<pid_t> games = quenmark::testing::ChildrenWithArgument(pid, "--incident-child=");
    for (pid_t game : games) kill(game, SIGKILL);
    quenmark::testing::WaitForProgram(pid, std::chrono::seconds(30));
    // The next start needs the data folder the killed game held.
    for (pid_t game : games) {
      for (int i = 0; i < 200 && kill(game, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  // Waits until the screen shows and a few frames went out.
  Screenshot ShownScreen(const std::string& reason) {
    EXPECT_TRUE(WaitForText(log, "[quenmark] Setup screen: " + reason)) << ReadText(log);
    EXPECT_TRUE(WaitForText(log, "[quenmark] Setup presentation ready")) << ReadText(log);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    return TakeScreenshot(folder.path / "screen.xwd");
  }

  vantor::test::XvfbDisplay display{"1280x720x24"};
  TestFolder folder;
  std::filesystem::path data = folder.path / "data";
  std::filesystem::path log = folder.path / "quenmark.log";
};

TEST_F(SetupProgramTest, AGameThatIsNotReadyShowsTheScreenOnItsOwnEngine) {
  const std::filesystem::path empty = folder.path / "empty game";
  std::filesystem::create_directories(empty);
  // Direct3D 12 (not here) gives way to Vulkan on the platform's own adapter.
  const pid_t pid = Start(QUENMARK_PROGRAM, {"--game_data_root=" + empty.string(), "--show_startup_menu=true",
                                             "--native_backend=d3d12", "--graphics_device=Missing Adapter"});
  const Screenshot shot = ShownScreen("game-not-ready");
  Kill(pid);
  EXPECT_NE(ReadText(log).find("[quenmark] Setup screen: the d3d12 engine did not start: "), std::string::npos);
  ASSERT_EQ(shot.width, 1280) << "no screenshot";
  for (auto [x, y] : {std::pair{2, 2}, {1277, 2}, {2, 717}, {1277, 717}}) {
    const Rgb corner = shot.At(x, y);
    EXPECT_TRUE(corner.Near(kBackground, 3)) << x << "," << y << ": " << corner.r << " " << corner.g << " " << corner.b;
  }
  const auto [plate_top, plate_bottom] = shot.RowsOf(kPlate, 100);
  EXPECT_GE(plate_top, 328) << "the focused first item's plate";
  EXPECT_LE(plate_bottom, 382);
  EXPECT_GE(shot.RowsOf(kTitle, 4).first, 96) << "the light title text";
  EXPECT_LT(shot.RowsOf(kTitle, 4).first, 288);
  // The key hints in the footer's left half, under its line at 645, in their light colour.
  int hint_pixels = 0;
  for (int y = 646; y < 720; ++y) {
    for (int x = 0; x < 640; ++x) hint_pixels += shot.At(x, y).Near(kHints) ? 1 : 0;
  }
  EXPECT_GE(hint_pixels, 20) << "the key hints in their light colour";
}

TEST_F(SetupProgramTest, MarkerOfAStartThatNeverPlayedPickerChoiceAndPlay) {
  // An installation without a game folder beside it, as a first start finds it.
  const std::filesystem::path program = quenmark::testing::InstallCopy(QUENMARK_PROGRAM, folder.path / "install");
  const std::filesystem::path marker = data / "launch.marker";
  pid_t pid = Start(program, {});
  Screenshot shot = ShownScreen("first-run");
  EXPECT_EQ(ReadText(marker), "started\n");
  Kill(pid);

  // Killed before any game frame: the next start with a ready game says so.
  std::ofstream(data / "quenmark.toml") << "custom_game_root = '" << GAME_FOLDER << "'\n";
  pid = Start(program, {});
  shot = ShownScreen("start-failed");
  Kill(pid);
  ASSERT_EQ(shot.width, 1280) << "no screenshot";
  EXPECT_GE(shot.RowsOf(kPlate, 100).first, 380) << "the settings item has the focus";

  // The picker (zenity) gives the game's default.xex; the choice is saved and
  // PLAY starts the title, whose first frame removes the marker.
  std::filesystem::remove(data / "quenmark.toml");
  std::filesystem::remove(marker);
  const std::filesystem::path bin = folder.path / "bin";
  std::filesystem::create_directories(bin);
  std::ofstream(bin / "zenity") << "#!/bin/sh\necho '" << GAME_FOLDER << "/default.xex'\n";
  std::filesystem::permissions(bin / "zenity", std::filesystem::perms::owner_all);
  ProgramOptions options;
  options.environment = {{"PATH", bin.string() + ":" + std::getenv("PATH")}, {"QUENMARK_TEST_ANSWER_DIALOGS", "boxes"}};
  pid = Start(program, {}, options);
  ShownScreen("first-run");
  ASSERT_TRUE(PressKey("Return")) << "no program window";
  EXPECT_TRUE(WaitForText(data / "quenmark.toml", "custom_game_root")) << ReadText(log);
  const std::string check = "import tomllib,sys; d=tomllib.load(open(sys.argv[1],'rb')); "
                            "sys.exit(0 if d.get('custom_game_root')==sys.argv[2] else 1)";
  EXPECT_EQ(std::system(("python3 -c \"" + check + "\" '" + (data / "quenmark.toml").string() + "' '" +
                         std::filesystem::canonical(GAME_FOLDER).string() + "'")
                            .c_str()),
            0)
      << ReadText(data / "quenmark.toml");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_TRUE(PressKey("Return"));
  const quenmark::testing::Outcome ran = quenmark::testing::WaitForProgram(pid, std::chrono::seconds(120));
  const std::string text = ReadText(log);
  EXPECT_EQ(ran.code, 0) << text;
  EXPECT_NE(text.find("Execution complete"), std::string::npos) << text;
  EXPECT_FALSE(std::filesystem::exists(marker)) << "the first game frame removes the marker";

  // Asked for with "setup", the screen's QUIT ends the program without the
  // title and takes the marker away.
  pid = Start(program, {"--setup=true"});
  ShownScreen("requested");
  EXPECT_TRUE(std::filesystem::exists(marker));
  for (const char* key : {"Down", "Down", "Down", "Return"}) ASSERT_TRUE(PressKey(key)) << key;
  const quenmark::testing::Outcome quit = quenmark::testing::WaitForProgram(pid, std::chrono::seconds(60));
  EXPECT_TRUE(quit.exited) << ReadText(log);
  EXPECT_EQ(ReadText(log).find("Execution complete"), std::string::npos) << "the title never ran";
  EXPECT_FALSE(std::filesystem::exists(marker)) << "QUIT removes the marker";
}

// With the native renderer, a start without a given game folder leaves
// "launch.marker" in the data folder until the title presented its first
// frame: a start that never got there keeps it, a start that did removes it.
TEST_F(SetupProgramTest, NativeRendererLaunchMarkerLastsUntilTheFirstPresentedFrame) {
  const std::filesystem::path marker = data / "launch.marker";
  const std::filesystem::path no_title = folder.path / "game without executable";
  std::filesystem::create_directories(no_title);
  auto start = [&](const std::filesystem::path& game) {
    std::filesystem::create_directories(data);
    std::ofstream(data / "quenmark.toml") << "custom_game_root = '" << game.string() << "'\n";
    return Start(QUENMARK_PROGRAM, {});
  };

  pid_t pid = start(no_title);
  ShownScreen("game-not-ready");
  Kill(pid);
  ASSERT_TRUE(std::filesystem::exists(marker)) << "a first start writes the marker; no frame was presented";
  EXPECT_EQ(ReadText(marker), "started\n");

  // The failed start is told; Up and Return on PLAY start the title.
  pid = start(GAME_FOLDER);
  ShownScreen("start-failed");
  ASSERT_TRUE(PressKey("Up")) << "no program window";
  ASSERT_TRUE(PressKey("Return"));
  const quenmark::testing::Outcome ran = quenmark::testing::WaitForProgram(pid, std::chrono::seconds(120));
  const std::string text = ReadText(log);
  EXPECT_EQ(ran.code, 0) << text << ReadText(folder.path / "output.txt");
  EXPECT_NE(text.find("Execution complete"), std::string::npos) << text;
  EXPECT_FALSE(std::filesystem::exists(marker)) << "the first presented frame removes the marker";
}

}  // namespace
