#include "x_keyboard.h"

#include <X11/Xlib.h>

#include <chrono>
#include <thread>

namespace quenmark::testing {
namespace {

// The window may close between a press and its release (the key ended the
// program): errors of the requests are not the test's business.
int IgnoreErrors(Display*, XErrorEvent*) { return 0; }

Window ProgramWindow(Display* display) {
  Window root = 0, parent = 0, *children = nullptr;
  unsigned count = 0;
  Window found = 0;
  if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) {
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
