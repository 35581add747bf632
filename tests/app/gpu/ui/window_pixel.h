// One pixel of an X window, read from the X server (kept apart from the tests:
// Xlib's macros clash with GoogleTest's names).
#pragma once

#include <cstdint>

namespace gpu::ui::testing {

// 0xRRGGBB, or ~0 when the pixel cannot be read.
unsigned long WindowPixel(void* display, std::uintptr_t window, int x, int y);

}  // namespace gpu::ui::testing
