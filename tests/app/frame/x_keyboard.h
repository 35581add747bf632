// Test helper: key presses sent to a program's window on the X server that
// DISPLAY names, as the server would deliver them.
#pragma once

namespace quenmark::testing {

// Gives the one mapped top-level window (640 pixels or wider; the window inside
// its frame where a window manager framed it) the input focus and sends it a
// press and a release of the key (an X keysym name such as
// "Return" or "Up"). False when there is no such window.
bool PressKey(const char* keysym_name);
// Moves the pointer to the screen's top left corner, away from any menu item
// it would hover.
bool ParkPointer();

}  // namespace quenmark::testing
