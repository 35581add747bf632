#pragma once
// Native windows as the renderer, the presentation and the diagnostics see
// them, and the state of the function keys they react to.
//
// The windows of this program are SDL windows (the runtime's window context
// makes them); a window handle is the SDL window id, which stays unique for the
// process, so a handle of a destroyed window is recognised as such instead of
// pointing at freed memory.

#include <cstdint>
#include <string>

namespace quenmark::platform {

using WindowHandle = std::uintptr_t;

// One native window. Does not own the window; copied freely. An empty record
// has every member zero.
struct NativeWindow {
  std::uint32_t valid = 0;       // 1 when the record holds a window
  void* module = nullptr;        // the executable's module handle
  WindowHandle window = 0;
  WindowHandle window_again = 0;  // the same window (the surface owner)
};

// The handle of an SDL window (an SDL_Window*), 0 for none.
WindowHandle HandleOfSdlWindow(void* sdl_window);
// The SDL window (an SDL_Window*) of a handle; null when it no longer exists.
void* SdlWindowOfHandle(WindowHandle handle);

// The record of a window: valid, the executable's module handle and the handle
// twice; the empty record for handle 0.
NativeWindow MakeNativeWindow(WindowHandle handle);

// The X display (a Display*) and window id of a record's window, read from
// SDL's window-manager information; false when the record names no existing
// X11 window.
bool X11WindowOf(const NativeWindow& window, void*& display, std::uintptr_t& xid);

// The client size in pixels. False, outputs untouched, when the record is
// empty, the window no longer exists or is minimised, or a size is 0.
bool WindowClientSize(const NativeWindow& window, std::uint32_t& width, std::uint32_t& height);

// Resizes the window, keeping its position and without raising it, so that its
// client area becomes width x height pixels. Call on the thread that owns the
// window. False when the record names no window or a size is 0.
bool ResizeWindowClient(const NativeWindow& window, std::uint32_t width, std::uint32_t height);

// The full size of the monitor the window is on; false without a window or
// when the monitor cannot be read (outputs untouched).
bool WindowMonitorSize(const NativeWindow& window, std::uint32_t& width, std::uint32_t& height);

// JSON members (no braces) describing the window, in this order:
// "client":[w,h],"visible":b,"dpi":n,"dpi_awareness":n,"monitor":[l,t,w,h],"refresh_hz":n
std::string DescribeWindow(const NativeWindow& window);

// Posts a close request to the window without waiting; false for an empty
// record or when it could not be posted.
bool RequestWindowClose(const NativeWindow& window);

// The name of the window system's video driver once the window context runs, when it
// is one that shows no window on any screen ("offscreen", "dummy") although none was
// asked for (SDL_VIDEODRIVER unset): SDL falls back to it where no display is
// available. Empty otherwise, and where every window is shown (Windows).
std::string UnaskedWindowlessVideoDriver();

// The Windows virtual key that IsFunctionKeyDown tests for an index: F6, F7, F8
// for 0 to 2, F9 for 3, F10 for 4 and every larger index.
std::uint32_t FunctionKeyForIndex(std::uint32_t index);
// True while that key is held down (no edge detection).
bool IsFunctionKeyDown(std::uint32_t index);

}  // namespace quenmark::platform
