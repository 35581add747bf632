/*
 * Asks the server for the window's current size, fills that rectangle through a short-lived
 * graphics context and closes the connection whether or not the window was known.
 */
#include "x_paint.h"

#include <X11/Xlib.h>

namespace quenmark::testing {

bool PaintWindow(unsigned long window, unsigned long rgb) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  XWindowAttributes attributes{};
  const bool known = XGetWindowAttributes(display, window, &attributes) != 0;
  if (known) {
    GC context = XCreateGC(display, window, 0, nullptr);
    XSetForeground(display, context, rgb);
    XFillRectangle(display, window, context, 0, 0, static_cast<unsigned>(attributes.width),
                   static_cast<unsigned>(attributes.height));
    XFreeGC(display, context);
    // Drawing requests are only queued; this returns once the server has processed them.
    XSync(display, False);
  }
  XCloseDisplay(display);
  return known;
}

}  // namespace quenmark::testing
