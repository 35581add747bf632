/*
 * Fetches a 1x1 image of the window, keeps its low 24 bits and frees it; the failure value ~0 can
 * equal no masked pixel.
 */
#include "window_pixel.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace gpu::ui::testing {

unsigned long WindowPixel(void* display, std::uintptr_t window, int x, int y) {
  XImage* image = XGetImage(static_cast<Display*>(display), window, x, y, 1, 1, AllPlanes, ZPixmap);
  if (image == nullptr) return ~0ul;
  const unsigned long pixel = XGetPixel(image, 0, 0) & 0xFFFFFF;
  XDestroyImage(image);
  return pixel;
}

}  // namespace gpu::ui::testing
