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

#include <filesystem>
#include <functional>
#include <string>

#include "program_runner.h"
#include "root_screen.h"
#include "x_keyboard.h"
#include "xvfb_display.h"

namespace quenmark::testing {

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
