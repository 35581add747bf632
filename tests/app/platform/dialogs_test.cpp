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

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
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

constexpr const char* kRendererStopped = "The renderer stopped: native-d3d-start-isolated-unproved";

// Shows the fatal message in a child process with the answer value given (none
// unsets it) and waits up to `limit` for the box to return. A box still open
// then is closed with its process group (SDL draws it in a process of its own).
// `while_open` runs while the child shows its box (or has returned).
Shown ShowInChild(const std::optional<std::string>& answer, std::chrono::milliseconds limit,
                  const std::string& message = kRendererStopped, const std::function<void()>& while_open = {}) {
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
    quenmark::platform::ShowFatalMessage("quenmark", message);
    _exit(0);
  }
  if (while_open) while_open();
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

// The width of the mapped top-level window titled `title`, waited for up to
// `limit`; 0 when none appeared.
int BoxWidth(const std::string& title, std::chrono::milliseconds limit) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return 0;
  int width = 0;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (width == 0 && std::chrono::steady_clock::now() < deadline) {
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) {
      for (unsigned i = 0; i < count && width == 0; ++i) {
        // The name as SDL sets it (UTF-8 text, which XFetchName does not read).
        XWindowAttributes attributes;
        XTextProperty name{};
        if (XGetWindowAttributes(display, children[i], &attributes) && attributes.map_state == IsViewable &&
            XGetWMName(display, children[i], &name) && name.value != nullptr &&
            std::string(reinterpret_cast<const char*>(name.value), name.nitems) == title) {
          width = attributes.width;
        }
        if (name.value) XFree(name.value);
      }
      if (children) XFree(children);
    }
    if (width == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  XCloseDisplay(display);
  return width;
}

TEST(MessageBoxText, LinesAreBrokenAtSpacesAndLongWordsAfterASlash) {
  const struct {
    std::string text;
    std::size_t columns;
    std::string wrapped;
  } cases[] = {
      {"short text", 72, "short text"},
      {"aaa bbb ccc", 7, "aaa bbb\nccc"},
      {"aaa  bbb ccc ", 8, "aaa bbb\nccc"},
      {"one\ntwo three\n\nend", 5, "one\ntwo\nthree\n\nend"},
      {"Cannot write to /x/yy/zzz/w: denied", 8, "Cannot\nwrite to\n/x/yy/\nzzz/w:\ndenied"},
      {"C:\\Games\\Valdrune", 9, "C:\\Games\\\nValdrune"},
      {"abcdefghij", 4, "abcd\nefgh\nij"},
      // Characters, not bytes, and never half of one.
      {"\xC3\xA9 \xC3\xA9 \xC3\xA9", 3, "\xC3\xA9 \xC3\xA9\n\xC3\xA9"},
      {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", 2, "\xC3\xA9\xC3\xA9\n\xC3\xA9\xC3\xA9\n\xC3\xA9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quenmark::platform::WrapMessageText(c.text, c.columns), c.wrapped) << c.text;
  }
}

TEST(PlayerMessageBox, ALongMessageIsWrappedToFitTheScreen) {
  const SavedEnvironment saved;
  vantor::test::XvfbDisplay display("1280x720x24");
  ASSERT_TRUE(display.ok()) << "Xvfb did not start (Debian package xvfb)";
  const std::string folder = "/home/player/Games/Corvanth Valdrune/installation/read-only/data";
  const std::string message =
      "Could not prepare the data folder.\nData preparation failed for " + folder + ": Cannot write to " + folder +
      ": filesystem error: cannot create directories: Read-only file system [" + folder +
      "]. Choose a writable data folder or use --data_root / VANTOR_DATA_ROOT.\nDiagnostic log: "
      "/tmp/quenmark/bootstrap\nResolve the reported issue and retry. Use --data_root or VANTOR_DATA_ROOT to select "
      "an isolated writable folder.";
  std::istringstream lines(quenmark::platform::WrapMessageText(message));
  for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), quenmark::platform::kMessageBoxColumns);

  int width = 0;
  const Shown shown = ShowInChild(std::nullopt, std::chrono::seconds(3), message,
                                  [&] { width = BoxWidth("quenmark", std::chrono::seconds(60)); });
  EXPECT_FALSE(shown.returned);
  ASSERT_GT(width, 0) << "no message box appeared under Xvfb: SDL's X11 box needs the X fonts "
                         "(Debian package xfonts-base)";
  EXPECT_LT(width, 1280) << "the box runs past the edges of the screen";
}

}  // namespace
