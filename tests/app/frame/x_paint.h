// Test helper: paints a window of the test's X server one colour over the
// test's own connection, as another client of the server would.
#pragma once

namespace quenmark::testing {

// Fills the whole of `window` with `rgb` (0xRRGGBB); false when the window is unknown.
bool PaintWindow(unsigned long window, unsigned long rgb);

}  // namespace quenmark::testing
