// Test helper: a small window manager on the X server that DISPLAY names, for
// the tests of what only a window manager grants, such as a window taken to
// full screen. The program asks the window manager for full screen as it does
// on a desktop; a bare X server leaves the window as it was.
#pragma once

#include <sys/types.h>

namespace quenmark::testing {

class WindowManager {
 public:
  // Starts evilwm and waits (a minute at most) until it has announced itself
  // on the root window.
  WindowManager();
  ~WindowManager();
  WindowManager(const WindowManager&) = delete;
  WindowManager& operator=(const WindowManager&) = delete;

  bool ok() const { return running_; }

 private:
  pid_t pid_ = -1;
  bool running_ = false;
};

}  // namespace quenmark::testing
