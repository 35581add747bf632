// The fixture of the tests that drive the program's screens from the outside: a
// private X server with the pointer parked, a scratch folder with an empty home,
// an environment with the Vulkan validation layer on and no update check or
// crash report, and at the end the program (and its game process) killed if a
// test left it running.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "program_runner.h"
#include "root_screen.h"
#include "x_keyboard.h"
#include "xvfb_display.h"

namespace quenmark::testing {

// The menus' colour of a focused button and of the panel's rule: orange.
inline bool Orange(const vantor::test::XwdPixel& pixel) { return pixel.r > 200 && pixel.r > pixel.b + 120; }

class ScreenProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(display_.ok()) << "Xvfb did not start";
    ASSERT_TRUE(ParkPointer());
    std::filesystem::create_directories(home_);
    environment_ = {{"HOME", home_.string()},
                    {"VK_INSTANCE_LAYERS", "VK_LAYER_KHRONOS_validation"},
                    {"VK_LOADER_DEBUG", "layer"},
                    {"VANTOR_CHECK_FOR_UPDATES", "false"},
                    {"VANTOR_CRASH_REPORTING", "false"}};
  }
  void TearDown() override {
    if (pid_ <= 0) return;
    for (pid_t game : ChildrenWithArgument(pid_, "--incident-child=")) kill(game, SIGKILL);
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }

  // What the program printed, its session's output and its log.
  std::string Everything() { return ProgramOutput(output_, data_) + ReadText(log_); }

  // Whether `condition` comes to hold within `seconds`.
  static bool WaitFor(const std::function<bool()>& condition, int seconds = 60) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
      if (condition()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  // The program ends (within a minute) with 0, the validation layer having
  // watched it without an error.
  void ExpectCleanEnd() {
    const Outcome ended = WaitForProgram(pid_, std::chrono::seconds(60));
    pid_ = 0;
    EXPECT_EQ(ended.code, 0) << Everything();
    const std::string everything = Everything();
    EXPECT_NE(everything.find("adding layers \"VK_LAYER_KHRONOS_validation\""), std::string::npos) << everything;
    EXPECT_EQ(everything.find("Validation Error"), std::string::npos) << everything;
  }

  vantor::test::XwdScreen Shot() { return vantor::test::ReadRootScreen(folder_.path / "screen.xwd"); }
  bool WaitForScreen(const std::function<bool(const vantor::test::XwdScreen&)>& wanted, int seconds = 30) {
    return vantor::test::WaitForRootScreen(folder_.path / "screen.xwd", wanted, seconds);
  }

  vantor::test::XvfbDisplay display_{"1280x720x24"};
  TestFolder folder_;
  const std::filesystem::path home_ = folder_.path / "home", data_ = folder_.path / "data",
                              log_ = folder_.path / "quenmark.log", output_ = folder_.path / "output.txt";
  EnvironmentChanges environment_;
  pid_t pid_ = 0;
};

}  // namespace quenmark::testing
