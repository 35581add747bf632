// The restart for saved settings as a player meets it: the real program on a
// private X server with the validation layer watching, driven by keys as the
// server delivers them. A graphics-backend change on the setup screen, and a
// game location chosen in game from the settings panel, each lead to a restart
// offer; its restart starts a new copy of the program and ends this one, and
// the new copy, told to wait for the old game process, opens the setup screen.
// The setup screen's DLC page installs an extracted DLC folder that the system
// picker gives. A setting changed on the setup screen reaches the game that
// PLAY starts, and the notice of an interrupted earlier session shows above
// the screen.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "program_runner.h"
#include "root_screen.h"
#include "x_keyboard.h"
#include "xvfb_display.h"
#include "xwd_screen.h"

namespace {

namespace fs = std::filesystem;
using quenmark::testing::PressKey;
using quenmark::testing::ReadText;

std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

bool WaitForLog(const fs::path& log, const std::string& text, std::size_t times = 1, int seconds = 90) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (Count(ReadText(log), text) >= times) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

std::vector<std::string> CommandLineOf(pid_t pid) {
  std::vector<std::string> arguments;
  std::istringstream in(ReadText("/proc/" + std::to_string(pid) + "/cmdline"));
  for (std::string argument; std::getline(in, argument, '\0');) arguments.push_back(argument);
  return arguments;
}

// Waits for a process this one adopted (as the subreaper of its orphans) to
// end; answers its exit code, -1 when it did not end in time.
int WaitForAdopted(pid_t pid, int seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // ECHILD until the process's parent ended and it came to this one.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return -1;
}

using vantor::test::XwdPixel;
using vantor::test::XwdScreen;

// The whole screen now, read with xwd; also kept as `file`.
XwdScreen Screenshot(const fs::path& file) {
  if (std::system(("xwd -root -silent > '" + file.string() + "'").c_str()) != 0) return {};
  return vantor::test::ReadXwdScreen(ReadText(file));
}

// The words tesseract reads in a part of the screen, in upper case.
std::string ReadWords(const XwdScreen& screen, int left, int top, int width, int height, const fs::path& file) {
  vantor::test::WritePpm(screen, file, left, top, width, height);
  if (!vantor::test::RecognizeText(file, file)) return {};
  std::string words = ReadText(file.string() + ".txt");
  std::transform(words.begin(), words.end(), words.begin(), [](unsigned char c) { return std::toupper(c); });
  return words;
}

class SetupActionsProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(display_.ok()) << "Xvfb did not start";
    ASSERT_TRUE(quenmark::testing::ParkPointer());
    // The new copy's parent is the old game process, which ends: this test
    // adopts it, so that it can wait for it.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    fs::create_directories(home_);
  }
  // Whatever fails, nothing of the program outlives the test.
  void TearDown() override {
    for (pid_t pid : {first_, second_}) {
      if (pid <= 0) continue;
      for (pid_t game : quenmark::testing::ChildrenWithArgument(pid, "--incident-child=")) kill(game, SIGKILL);
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }

  // A system picker (zenity) that answers `chosen`; its PATH entry, and the
  // program's boxes answered but its picker left to this one.
  quenmark::testing::EnvironmentChanges Picker(const std::string& chosen) {
    const fs::path bin = folder_.path / "bin";
    fs::create_directories(bin);
    std::ofstream(bin / "zenity") << "#!/bin/sh\necho '" << chosen << "'\n";
    fs::permissions(bin / "zenity", fs::perms::owner_all);
    return {{"PATH", bin.string() + ":" + std::getenv("PATH")}, {"QUENMARK_TEST_ANSWER_DIALOGS", "boxes"}};
  }
  // Starts the program on the native renderer with these arguments after the
  // data folder and the log file.
  void Start(std::vector<std::string> extra, quenmark::testing::EnvironmentChanges environment = {}) {
    quenmark::testing::ProgramOptions options;
    // The new copy inherits the environment, not these settings' flags: no
    // release check and no crash-reporting question in either.
    options.environment = {{"HOME", home_.string()},
                           {"VK_INSTANCE_LAYERS", "VK_LAYER_KHRONOS_validation"},
                           {"VK_LOADER_DEBUG", "layer"},
                           {"VANTOR_CHECK_FOR_UPDATES", "false"},
                           {"VANTOR_CRASH_REPORTING", "false"}};
    options.environment.insert(options.environment.end(), environment.begin(), environment.end());
    std::vector<std::string> arguments = {program_.string(), "--log_file=" + log_.string(), "--renderer=native"};
    if (!backend_.empty()) arguments.push_back("--native_backend=" + backend_);
    if (own_data_root_) arguments.push_back("--data_root=" + data_.string());
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    first_ = quenmark::testing::StartProgram(arguments, output_, options);
    old_game_ = quenmark::testing::WaitForChildWith(first_, "--incident-child=", 20000);
    ASSERT_GT(old_game_, 0);
  }
  void Press(std::initializer_list<const char*> keys, int pause_ms) {
    for (const char* key : keys) {
      ASSERT_TRUE(PressKey(key)) << key << ReadText(log_) << quenmark::testing::ProgramOutput(output_, data_);
      std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
    }
  }
  // After "Restart now": the new copy's command line, which ends with "--setup"
  // and the old game process to wait for, and the old program's clean end.
  std::vector<std::string> Restarted() {
    const std::string restarting = "[quenmark] Restarting for saved settings: process ";
    EXPECT_TRUE(WaitForLog(log_, restarting)) << ReadText(log_);
    const std::string text = ReadText(log_);
    if (text.find(restarting) == std::string::npos) return {};
    second_ = static_cast<pid_t>(std::stol(text.substr(text.find(restarting) + restarting.size())));
    const std::vector<std::string> arguments = CommandLineOf(second_);
    const quenmark::testing::Outcome ended = quenmark::testing::WaitForProgram(first_, std::chrono::seconds(60));
    first_ = 0;
    EXPECT_TRUE(ended.exited);
    EXPECT_EQ(ended.code, 0) << ReadText(log_);
    EXPECT_GE(arguments.size(), 3u);
    if (arguments.size() < 3) return arguments;
    EXPECT_EQ(fs::path(arguments[0]).filename(), "quenmark");
    EXPECT_EQ(arguments[arguments.size() - 2], "--setup");
    EXPECT_EQ(arguments.back(), "--restart_wait_pid=" + std::to_string(old_game_));
    return arguments;
  }
  // The new copy starts its session only after the old one ended and shows
  // the setup screen; its QUIT ends it. No validation error in either.
  // `screens_before` is how often the old program showed the setup screen.
  void QuitTheNewCopy(std::size_t screens_before) {
    ASSERT_TRUE(WaitForLog(log_, "[quenmark] Setup presentation ready", screens_before + 1)) << ReadText(log_);
    const std::string text = ReadText(log_);
    const std::size_t restart = text.find("[quenmark] Restarting for saved settings");
    const std::size_t old_end = text.find("Title terminated; hard-exiting process.", restart);
    ASSERT_NE(old_end, std::string::npos) << text;
    EXPECT_LT(old_end, text.find("[quenmark] Corvanth: Valdrune", restart)) << text;
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ASSERT_TRUE(quenmark::testing::ParkPointer());
    Press({"Down", "Down", "Down", "Return"}, 0);
    EXPECT_EQ(WaitForAdopted(second_, 60), 0) << ReadText(log_);
    second_ = 0;
    ExpectNoValidationError();
  }
  void ExpectNoValidationError() {
    const std::string everything = quenmark::testing::ProgramOutput(output_, data_) + ReadText(log_);
    EXPECT_NE(everything.find("adding layers \"VK_LAYER_KHRONOS_validation\""), std::string::npos) << everything;
    EXPECT_EQ(everything.find("Validation Error"), std::string::npos) << everything;
  }
  // The program started first ends by itself with 0 and no validation error.
  void ExpectCleanEnd() {
    const quenmark::testing::Outcome outcome = quenmark::testing::WaitForProgram(first_, std::chrono::seconds(90));
    first_ = 0;
    EXPECT_EQ(outcome.code, 0) << quenmark::testing::ProgramOutput(output_, data_);
    ExpectNoValidationError();
  }

  vantor::test::XvfbDisplay display_{"1280x720x24"};
  quenmark::testing::TestFolder folder_;
  const fs::path home_ = folder_.path / "home", data_ = folder_.path / "data", log_ = folder_.path / "quenmark.log";
  const fs::path output_ = folder_.path / "output.txt";
  pid_t first_ = 0, second_ = 0, old_game_ = 0;
  fs::path program_ = QUENMARK_PROGRAM;
  bool own_data_root_ = true;
  // The configured graphics backend; the written default when empty.
  std::string backend_ = "vulkan";
};

// The written default backend is Direct3D 12, which does not start here: the
// setup screen falls back to Vulkan. That first candidate's failure is not the
// session's: PLAY runs the title to its end, the session is a normal one, and
// the next start warns of nothing.
TEST_F(SetupActionsProgram, ASetupScreenOnTheFallbackEngineLeavesANormalSession) {
  backend_.clear();
  Start({"--game_data_root=" GAME_FOLDER, "--setup=true"}, {{"QUENMARK_STANDIN_FRAMES", "60"}});
  ASSERT_TRUE(WaitForLog(log_, "[quenmark] Setup presentation ready")) << ReadText(log_);
  ASSERT_NE(ReadText(log_).find("[quenmark] Setup screen: the d3d12 engine did not start"), std::string::npos)
      << ReadText(log_);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  Press({"Return"}, 0);
  const quenmark::testing::Outcome played = quenmark::testing::WaitForProgram(first_, std::chrono::seconds(90));
  first_ = 0;
  ASSERT_TRUE(played.exited);
  ASSERT_EQ(played.code, 0) << ReadText(log_);
  ASSERT_NE(ReadText(log_).find("Execution complete"), std::string::npos) << ReadText(log_);
  std::vector<fs::path> manifests;
  for (const auto& entry : fs::directory_iterator(data_ / "incidents")) {
    if (fs::exists(entry.path() / "manifest.json")) manifests.push_back(entry.path() / "manifest.json");
  }
  ASSERT_EQ(manifests.size(), 1u);
  EXPECT_NE(ReadText(manifests[0]).find("\"classification\": \"normal-exit\""), std::string::npos)
      << ReadText(manifests[0]);

  // The next start, to its setup screen and QUIT.
  Start({"--game_data_root=" GAME_FOLDER, "--setup=true"});
  ASSERT_TRUE(WaitForLog(log_, "[quenmark] Setup presentation ready", 2)) << ReadText(log_);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  ASSERT_TRUE(quenmark::testing::ParkPointer());
  Press({"Down", "Down", "Down", "Return"}, 0);
  const quenmark::testing::Outcome quit = quenmark::testing::WaitForProgram(first_, std::chrono::seconds(60));
  first_ = 0;
  EXPECT_TRUE(quit.exited);
  EXPECT_EQ(quit.code, 0) << ReadText(log_);
  const std::string everything = quenmark::testing::ProgramOutput(output_, data_) + ReadText(log_);
  EXPECT_EQ(everything.find("Previous session did not end normally"), std::string::npos) << everything;
  EXPECT_EQ(everything.find("Validation Error"), std::string::npos) << everything;
}

TEST_F(SetupActionsProgram, ABackendChangeOnTheSetupScreenStartsANewCopyThatWaitsForThisOne) {
  Start({"--game_data_root=" GAME_FOLDER, "--setup=true"});
  ASSERT_TRUE(WaitForLog(log_, "[quenmark] Setup presentation ready")) << ReadText(log_);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  // SETTINGS, the display tab, the next graphics backend; then "Restart now"
  // in the offer (its first focus is "Later").
  Press({"Down", "Return"}, 1500);
  Press({"Next", "Right"}, 800);
  Press({"Tab", "Return"}, 500);
  const std::vector<std::string> arguments = Restarted();
  // The roots and the game given at start are repeated.
  for (const std::string& repeated :
       {"--data_root=" + data_.string(), "--log_file=" + log_.string(), std::string("--game_data_root=") + GAME_FOLDER}) {
    EXPECT_NE(std::find(arguments.begin(), arguments.end(), repeated), arguments.end()) << repeated;
  }
  QuitTheNewCopy(1);
  EXPECT_EQ(Count(ReadText(log_), "Execution complete"), 0u) << "the title never ran";
}

TEST_F(SetupActionsProgram, AGameChosenInGameIsSavedAndTheRestartCarriesIt) {
  // The system picker gives the game's default.xex; the title keeps running
  // until the window closes; no game location given.
  quenmark::testing::EnvironmentChanges environment = Picker(std::string(GAME_FOLDER) + "/default.xex");
  environment.emplace_back("QUENMARK_STANDIN_FRAMES", "0");
  Start({}, environment);
  // F1 opens the bar once the title runs; its settings tab opens the panel on
  // the game location row, whose choice is probed and saved.
  // (The output shows it at once; the log file only once flushed.)
  const auto opened = [this] {
    return Count(quenmark::testing::ProgramOutput(output_, data_), "[quenmark] Game menu opened") > 0;
  };
  for (int i = 0; i < 90 && !opened(); ++i) {
    PressKey("F1");  // no window yet answers false
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  }
  ASSERT_TRUE(opened()) << ReadText(log_);
  Press({"Return"}, 1500);
  Press({"Return"}, 500);
  ASSERT_TRUE(WaitForLog(data_ / "quenmark.toml", "custom_game_root")) << ReadText(log_);
  EXPECT_EQ(ReadText(log_).find("[quenmark] Game selected"), std::string::npos) << "no setup screen to refresh";
  // The offer's first focus is "Cancel"; Tab reaches "RESTART".
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  Press({"Tab", "Return"}, 500);
  const std::vector<std::string> arguments = Restarted();
  const std::string chosen = "--game_data_root=" + fs::weakly_canonical(GAME_FOLDER).string();
  EXPECT_NE(std::find(arguments.begin(), arguments.end(), chosen), arguments.end()) << chosen;
  QuitTheNewCopy(0);
}

TEST_F(SetupActionsProgram, ADataFolderChosenInTheSettingsIsUsedByTheRestartedCopy) {
  // Started as a player would, with the default data folder (in a copy of
  // the installation); the folder picker gives a new folder for the data.
  program_ = quenmark::testing::InstallCopy(QUENMARK_PROGRAM, folder_.path / "install");
  own_data_root_ = false;
  const fs::path chosen = folder_.path / "my data";
  fs::create_directories(chosen);
  Start({"--game_data_root=" GAME_FOLDER, "--setup=true"}, Picker(chosen.string()));
  ASSERT_TRUE(WaitForLog(log_, "[quenmark] Setup presentation ready")) << ReadText(log_);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  // SETTINGS, the last tab (advanced), its last row ("default") and two above
  // it ("choose a folder"); then "Restart now" in the offer.
  Press({"Down", "Return"}, 1500);
  Press({"Prior", "End", "Up", "Up", "Return"}, 800);
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  Press({"Tab", "Return"}, 500);
  const std::vector<std::string> arguments = Restarted();
  EXPECT_EQ(std::count_if(arguments.begin(), arguments.end(),
                          [](const std::string& argument) { return argument.starts_with("--data_root"); }),
            0)
      << "a data folder from the location descriptor is not repeated";
  QuitTheNewCopy(1);
  const std::string text = ReadText(log_);
  const std::string moved = "[quenmark] Data root: " + fs::canonical(chosen).string();
  EXPECT_EQ(Count(text, "[quenmark] Data root: "), 2u) << text;
  EXPECT_EQ(Count(text, moved), 1u) << "the restarted copy uses the chosen folder\n" << text;
  EXPECT_GT(text.find(moved), text.find("[quenmark] Restarting for saved settings")) << text;
  EXPECT_NE(text.find("[quenmark] Data root: " + (folder_.path / "install").string()), std::string::npos) << text;
}

TEST_F(SetupActionsProgram, TheSetupScreensDlcPageInstallsAnExtractedFolder) {
  const fs::path pack = folder_.path / "Extra Pack";
  fs::create_directories(pack / "maps");
  std::ofstream(pack / "maps" / "harbour.map") << "harbour";
  Start({"--game_data_root=" GAME_FOLDER, "--setup=true", "--user_data_root=" + (folder_.path / "user").string()},
        Picker(pack.string()));
  ASSERT_TRUE(WaitForLog(log_, "[quenmark] Setup presentation ready")) << ReadText(log_);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  // DLC, then the page's first focus, "add DLC", which opens the picker.
  Press({"Down", "Down", "Return"}, 1500);
  Press({"Return"}, 500);
  // The folder lands in the content tree under its own name.
  bool found = false;
  for (int i = 0; i < 200 && !found; ++i) {
    std::error_code ignored;
    for (auto it = fs::recursive_directory_iterator(folder_.path / "user", ignored);
         !ignored && it != fs::recursive_directory_iterator(); it.increment(ignored)) {
      if (it->path().filename() == "harbour.map" && it->path().parent_path().parent_path().filename() == "Extra Pack") {
        found = ReadText(it->path()) == "harbour";
      }
    }
    if (!found) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(found) << "the extracted folder was not installed\n" << ReadText(log_);
  // The result dialog's button, the page's close, then QUIT on the setup screen.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  Press({"Return", "Escape"}, 1000);
  ASSERT_TRUE(quenmark::testing::ParkPointer());
  Press({"Down", "Down", "Down", "Return"}, 0);
  const quenmark::testing::Outcome ended = quenmark::testing::WaitForProgram(first_, std::chrono::seconds(60));
  first_ = 0;
  EXPECT_EQ(ended.code, 0) << ReadText(log_);
  const std::string everything = quenmark::testing::ProgramOutput(output_, data_) + ReadText(log_);
  EXPECT_EQ(everything.find("Validation Error"), std::string::npos) << everything;
}

TEST_F(SetupActionsProgram, AFrameRateChangedOnTheSetupScreenReachesTheGameStartedFromIt) {
  Start({"--game_data_root=" GAME_FOLDER, "--setup=true"});
  ASSERT_TRUE(WaitForLog(log_, "[quenmark] Setup presentation ready")) << ReadText(log_);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  // SETTINGS, the display tab, its frame-rate row one step up (60 to 120),
  // back to the screen (PLAY has the focus) and PLAY.
  Press({"Down", "Return"}, 1500);
  Press({"Next", "Down", "Down", "Down", "Down", "Right"}, 800);
  EXPECT_NE(ReadText(data_ / "quenmark.toml").find("frame_rate = 120"), std::string::npos)
      << ReadText(data_ / "quenmark.toml");
  Press({"Escape"}, 1500);
  Press({"Return"}, 0);
  // The game's output comes through the program's own at once.
  ASSERT_TRUE(WaitForLog(output_, "[quenmark] Frame rate: ")) << ReadText(output_);
  const std::string text = ReadText(output_);
  EXPECT_NE(text.find("[quenmark] Frame rate: 120 (interpolation clock reset)"), std::string::npos) << text;
  EXPECT_EQ(text.find("[quenmark] Frame rate: 60"), std::string::npos) << text;
  ExpectCleanEnd();
}

// A start that ended abnormally (its game process killed) is offered once at
// the next start: the notice shows above the setup screen, and the session is
// acknowledged.
TEST_F(SetupActionsProgram, TheNoticeOfAnInterruptedSessionShowsAboveTheSetupScreen) {
  Start({"--game_data_root=" GAME_FOLDER}, {{"QUENMARK_STANDIN_FRAMES", "0"}});
  ASSERT_TRUE(WaitForLog(output_, "[quenmark] UI: menu layer ready")) << ReadText(output_);
  kill(old_game_, SIGKILL);
  quenmark::testing::WaitForProgram(first_, std::chrono::seconds(30));
  first_ = 0;
  fs::remove(output_);

  Start({"--game_data_root=" GAME_FOLDER, "--setup=true"});
  ASSERT_TRUE(WaitForLog(output_, "[quenmark] Setup presentation ready")) << ReadText(output_);
  EXPECT_NE(ReadText(output_).find("[quenmark] Previous session did not end normally: session-"), std::string::npos)
      << ReadText(output_);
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
  EXPECT_NE(ReadText(data_ / "incidents" / "acknowledged.txt").find("session-"), std::string::npos);
  // QUIT ends it.
  Press({"Down", "Down", "Down", "Return"}, 0);
  ExpectCleanEnd();
}

}  // namespace
