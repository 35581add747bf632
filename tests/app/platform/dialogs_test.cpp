// The player's message box under a running X server that can draw it (the X
// fonts SDL's box needs are installed): unanswered it waits for the player;
// with the test answer set it returns at once and leaves its caption and text
// on the standard error stream, as where no box can open.
#include "platform/dialogs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "xvfb_display.h"

namespace {

struct Shown {
  bool returned = false;
  std::string standard_error;
};

// Shows the fatal message in a child process with the answer value given (none
// unsets it) and waits up to `limit` for the box to return. A box still open
// then is closed with its process group (SDL draws it in a process of its own).
Shown ShowInChild(const std::optional<std::string>& answer, std::chrono::milliseconds limit) {
  const std::filesystem::path output =
      std::filesystem::temp_directory_path() / ("dialogs-test-" + std::to_string(::getpid()) + ".txt");
  const pid_t child = fork();
  if (child == 0) {
    setpgid(0, 0);
    if (answer) {
      setenv("QUENMARK_TEST_ANSWER_DIALOGS", answer->c_str(), 1);
    } else {
      unsetenv("QUENMARK_TEST_ANSWER_DIALOGS");
    }
    const int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) dup2(fd, STDERR_FILENO);
    quenmark::platform::ShowFatalMessage("quenmark", "The renderer stopped: native-d3d-start-isolated-unproved");
    _exit(0);
  }
  Shown shown;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    if (waitpid(child, &status, WNOHANG) == child) {
      shown.returned = WIFEXITED(status) && WEXITSTATUS(status) == 0;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!shown.returned) {
    kill(-child, SIGKILL);
    waitpid(child, &status, 0);
  }
  std::ifstream in(output);
  shown.standard_error.assign(std::istreambuf_iterator<char>(in), {});
  std::filesystem::remove(output);
  return shown;
}

// The private display's variables last only as long as the test: the other
// tests of this program see the environment they were started with.
class SavedEnvironment {
 public:
  SavedEnvironment() {
    for (const char* name : kNames) {
      const char* value = getenv(name);
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
  }
  ~SavedEnvironment() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name, value->c_str(), 1);
      } else {
        unsetenv(name);
      }
    }
  }

 private:
  static constexpr const char* kNames[] = {"DISPLAY", "SDL_VIDEODRIVER", "SDL_AUDIODRIVER"};
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

TEST(PlayerMessageBox, WaitsForThePlayerUnlessTheTestAnswersIt) {
  const SavedEnvironment saved;
  vantor::test::XvfbDisplay display;
  ASSERT_TRUE(display.ok()) << "Xvfb did not start (Debian package xvfb)";

  const Shown waiting = ShowInChild(std::nullopt, std::chrono::seconds(3));
  EXPECT_FALSE(waiting.returned) << "no message box could open under Xvfb: SDL's X11 box needs the X fonts "
                                    "(Debian package xfonts-base)";
  EXPECT_EQ(waiting.standard_error, "");

  for (const char* answer : {"1", "boxes"}) {
    SCOPED_TRACE(answer);
    const Shown answered = ShowInChild(std::string(answer), std::chrono::seconds(20));
    EXPECT_TRUE(answered.returned);
    EXPECT_EQ(answered.standard_error, "quenmark: The renderer stopped: native-d3d-start-isolated-unproved\n");
  }
}

}  // namespace
