// The restart for saved settings as a player meets it: the real program on a
// private X server with the validation layer watching. On the setup screen the
// player changes the graphics backend in the settings panel and chooses
// "Restart now" (keys as the server delivers them); the program starts a new
// copy of itself and ends, and the new copy waits for the old game process to
// end before it opens the setup screen again.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "program_runner.h"
#include "x_keyboard.h"
#include "xvfb_display.h"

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

TEST(RestartProgram, ABackendChangeOnTheSetupScreenStartsANewCopyThatWaitsForThisOne) {
  vantor::test::XvfbDisplay display("1280x720x24");
  ASSERT_TRUE(display.ok()) << "Xvfb did not start";
  ASSERT_TRUE(quenmark::testing::ParkPointer());
  // The new copy's parent is the old game process, which ends: this test
  // adopts it, so that it can wait for it.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  quenmark::testing::TestFolder folder;
  const fs::path home = folder.path / "home", data = folder.path / "data", log = folder.path / "quenmark.log";
  fs::create_directories(home);
  quenmark::testing::ProgramOptions options;
  // The new copy inherits the environment, not these settings' flags: no
  // release check and no crash-reporting question in either.
  options.environment = {{"HOME", home.string()},
                         {"VK_INSTANCE_LAYERS", "VK_LAYER_KHRONOS_validation"},
                         {"VK_LOADER_DEBUG", "layer"},
                         {"VANTOR_CHECK_FOR_UPDATES", "false"},
                         {"VANTOR_CRASH_REPORTING", "false"}};
  const fs::path output = folder.path / "output.txt";
  const pid_t first = quenmark::testing::StartProgram(
      {QUENMARK_PROGRAM, "--data_root=" + data.string(), "--log_file=" + log.string(),
       "--game_data_root=" GAME_FOLDER, "--renderer=native", "--native_backend=vulkan", "--setup=true"},
      output, options);
  pid_t running = first, second = 0;
  // Whatever fails, nothing of the program outlives the test.
  struct Cleanup {
    const pid_t* pids[2];
    ~Cleanup() {
      for (const pid_t* pid : pids) {
        if (*pid <= 0) continue;
        for (pid_t game : quenmark::testing::ChildrenWithArgument(*pid, "--incident-child=")) kill(game, SIGKILL);
        kill(*pid, SIGKILL);
        waitpid(*pid, nullptr, 0);
      }
    }
  } cleanup{{&running, &second}};

  ASSERT_TRUE(WaitForLog(log, "[quenmark] Setup presentation ready")) << ReadText(log);
  const pid_t old_game = quenmark::testing::WaitForChildWith(first, "--incident-child=", 10000);
  ASSERT_GT(old_game, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  // SETTINGS, the display tab, the next graphics backend; then "Restart now"
  // in the offer (its first focus is "Later").
  for (const char* key : {"Down", "Return"}) ASSERT_TRUE(PressKey(key)) << key << ReadText(log);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  for (const char* key : {"Next", "Right"}) {
    ASSERT_TRUE(PressKey(key)) << key << ReadText(log) << quenmark::testing::ProgramOutput(output, data);
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
  }
  for (const char* key : {"Tab", "Return"}) {
    ASSERT_TRUE(PressKey(key)) << key << ReadText(log) << quenmark::testing::ProgramOutput(output, data);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  const std::string restarting = "[quenmark] Restarting for saved settings: process ";
  ASSERT_TRUE(WaitForLog(log, restarting)) << ReadText(log);
  std::string text = ReadText(log);
  second = static_cast<pid_t>(std::stol(text.substr(text.find(restarting) + restarting.size())));
  const std::vector<std::string> arguments = CommandLineOf(second);

  const quenmark::testing::Outcome ended = quenmark::testing::WaitForProgram(first, std::chrono::seconds(60));
  running = 0;
  EXPECT_TRUE(ended.exited);
  EXPECT_EQ(ended.code, 0) << ReadText(log);
  ASSERT_GE(arguments.size(), 3u);
  EXPECT_EQ(fs::path(arguments[0]).filename(), "quenmark");
  EXPECT_EQ(arguments[arguments.size() - 2], "--setup");
  EXPECT_EQ(arguments.back(), "--restart_wait_pid=" + std::to_string(old_game));
  for (const std::string& repeated :
       {"--data_root=" + data.string(), "--log_file=" + log.string(), std::string("--game_data_root=") + GAME_FOLDER}) {
    EXPECT_NE(std::find(arguments.begin(), arguments.end(), repeated), arguments.end()) << repeated;
  }

  // The new copy (told to wait for the old game process) starts its session
  // only after the old one ended, and shows the setup screen; its QUIT ends it.
  ASSERT_TRUE(WaitForLog(log, "[quenmark] Setup presentation ready", 2)) << ReadText(log);
  text = ReadText(log);
  const std::size_t old_end = text.find("Title terminated; hard-exiting process.", text.find(restarting));
  const std::size_t new_start = text.find("[quenmark] Corvanth: Valdrune", text.find(restarting));
  ASSERT_NE(old_end, std::string::npos) << text;
  EXPECT_LT(old_end, new_start) << text;
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  ASSERT_TRUE(quenmark::testing::ParkPointer());
  for (const char* key : {"Down", "Down", "Down", "Return"}) ASSERT_TRUE(PressKey(key)) << key;
  EXPECT_EQ(WaitForAdopted(second, 60), 0) << ReadText(log);
  second = 0;

  const std::string everything = quenmark::testing::ProgramOutput(output, data) + ReadText(log);
  EXPECT_NE(everything.find("adding layers \"VK_LAYER_KHRONOS_validation\""), std::string::npos) << everything;
  EXPECT_EQ(everything.find("Validation Error"), std::string::npos) << everything;
  EXPECT_EQ(Count(everything, "Execution complete"), 0u) << "the title never ran";
}

}  // namespace
