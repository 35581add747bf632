#pragma once
// The program's own windows as the software swap chains take them: a handle
// no test registered is the SDL window ID the program gives DXGI, as it would
// give a window handle on Windows. The window is found through SDL and reached
// over the device's own connection to the X server, so that a present on the
// queue thread never shares SDL's.

#include <cstdint>

#include "d3d12/com.h"

namespace d3d12::software {

// The client rectangle of the window, from the X server: 0 x 0 while it is not
// mapped. False when the handle names no window of the program.
bool ProgramWindowRect(HWND window, RECT& rect);
// Writes packed B8G8R8A8 rows into the window's top-left corner; whatever lies
// outside the window is clipped. False when the window cannot take them.
bool ShowOnProgramWindow(HWND window, const std::uint8_t* bytes, UINT width, UINT height);

}  // namespace d3d12::software
