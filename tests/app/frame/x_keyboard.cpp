#include "x_keyboard.h"

#include <X11/Xlib.h>

#include <chrono>
#include <thread>

namespace quenmark::testing {
namespace {

// The window may close between a press and its release (the key ended the
// program): errors of the requests are not the test's business.
int IgnoreErrors(Display*, XErrorEvent*) { return 0; }

// The first mapped child of `parent` 640 pixels or wider; 0 when none.
Window WideChild(Display* display, Window parent) {
  Window root = 0, above = 0, *children = nullptr;
  unsigned count = 0;
  Window found = 0;
  if (XQueryTree(display, parent, &root, &above, &children, &count)) {
    for (unsigned i = 0; i < count && !found; ++i) {
      XWindowAttributes attributes;
      if (XGetWindowAttributes(display, children[i], &attributes) && attributes.map_state == IsViewable &&
          attributes.width >= 640) {
        found = children[i];
      }
    }
    if (children) XFree(children);
  }
  return found;
}

// The program's window: a top-level window of the screen, or, where a window
// manager framed it, the window inside the frame (a key sent to the frame
// would never reach the program).
Window ProgramWindow(Display* display) {
  Window found = WideChild(display, DefaultRootWindow(display));
  while (found) {
    const Window inner = WideChild(display, found);
    if (!inner) break;
    found = inner;
  }
  return found;
}

}  // namespace

bool PressKey(const char* keysym_name) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return false;
  XSetErrorHandler(IgnoreErrors);
  const Window window = ProgramWindow(display);
  if (window) {
    XSetInputFocus(display, window, RevertToParent, CurrentTime);
    XSync(display, False);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    for (int type : {KeyPress, KeyRelease}) {
      XEvent event{};
      event.xkey.type = type;
      event.xkey.display = display;
      event.xkey.window = window;
      event.xkey.root = DefaultRootWindow(display);
      event.xkey.subwindow = None;
      event.xkey.time = CurrentTime;
      event.xkey.same_screen = True;
      event.xkey.keycode = XKeysymToKeycode(display, XStringToKeysym(keysym_name));
      XSendEvent(display, window, True, type == KeyPress ? KeyPressMask : KeyReleaseMask, &event);
      XSync(display, False);
      std::this_thread::sleep_for(std::chrono::milliseconds(120));
    }
  }
  XCloseDisplay(display);
  return window != 0;
}

bool ParkPointer() {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return false;
  XWarpPointer(display, None, DefaultRootWindow(display), 0, 0, 0, 0, 0, 0);
  XSync(display, False);
  XCloseDisplay(display);
  return true;
}

}  // namespace quenmark::testing
