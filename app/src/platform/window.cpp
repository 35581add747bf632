/*
 * Answers questions about SDL windows for code that holds only a handle or a record. The functions
 * that read or resize a window go through WindowOf on each call, so no SDL pointer is kept here
 * between calls. Client sizes are pixels at this interface, while SDL sets window sizes in logical
 * units, so resizing converts between them. Close requests work by id alone, and key state and the
 * video driver belong to no window.
 */
#include "platform/window.h"

#include <SDL.h>
#include <SDL_syswm.h>
#include <dlfcn.h>

#include <string>

namespace quenmark::platform {
namespace {

constexpr std::uint32_t kVirtualKeyF6 = 0x75;
constexpr std::uint32_t kVirtualKeyF9 = 0x78;
constexpr std::uint32_t kVirtualKeyF10 = 0x79;
constexpr int kDefaultDpi = 96;
// The Windows DPI awareness values DescribeWindow reports.
constexpr int kDpiAwarenessInvalid = -1;
constexpr int kDpiAwarenessSystem = 1;
constexpr int kDpiAwarenessPerMonitor = 2;

// The runtime's window context marks, under this SDL window data name, a window
// whose native window another client destroyed; such a window no longer exists.
constexpr const char* kNativeWindowDestroyedData = "vantor.native-window-destroyed";

// Resolves a record to its live SDL window, or null for an empty record, an id SDL no longer knows
// or a window marked as natively destroyed. The mark is needed because SDL can still find such a
// window by its id.
SDL_Window* WindowOf(const NativeWindow& window) {
  if (!window.valid || window.window == 0) return nullptr;
  auto* sdl_window = static_cast<SDL_Window*>(SdlWindowOfHandle(window.window));
  if (sdl_window != nullptr && SDL_GetWindowData(sdl_window, kNativeWindowDestroyedData) != nullptr) return nullptr;
  return sdl_window;
}

void* ExecutableModule() {
  // The program's own handle; the main program is never unloaded.
  static void* const module = ::dlopen(nullptr, RTLD_LAZY);
  return module;
}

}  // namespace

WindowHandle HandleOfSdlWindow(void* sdl_window) {
  if (!sdl_window) return 0;
  return static_cast<WindowHandle>(SDL_GetWindowID(static_cast<SDL_Window*>(sdl_window)));
}

void* SdlWindowOfHandle(WindowHandle handle) {
  // SDL window ids are 32 bits wide; without the upper bound the cast would cut a larger handle
  // down to what may be another window's id.
  if (handle == 0 || handle > UINT32_MAX) return nullptr;
  return SDL_GetWindowFromID(static_cast<Uint32>(handle));
}

NativeWindow MakeNativeWindow(WindowHandle handle) {
  if (handle == 0) return {};
  return NativeWindow{1, ExecutableModule(), handle, handle};
}

bool X11WindowOf(const NativeWindow& window, void*& display, std::uintptr_t& xid) {
  SDL_Window* sdl_window = WindowOf(window);
  if (!sdl_window) return false;
  SDL_SysWMinfo info;
  // SDL reads the version to learn which layout of the structure the caller was built with, so it
  // must be set before the query.
  SDL_VERSION(&info.version);
  if (SDL_GetWindowWMInfo(sdl_window, &info) != SDL_TRUE || info.subsystem != SDL_SYSWM_X11) return false;
  display = info.info.x11.display;
  xid = static_cast<std::uintptr_t>(info.info.x11.window);
  return display != nullptr && xid != 0;
}

bool WindowClientSize(const NativeWindow& window, std::uint32_t& width, std::uint32_t& height) {
  SDL_Window* sdl_window = WindowOf(window);
  if (!sdl_window) return false;
  if (SDL_GetWindowFlags(sdl_window) & SDL_WINDOW_MINIMIZED) return false;
  int w = 0;
  int h = 0;
  SDL_GetWindowSizeInPixels(sdl_window, &w, &h);
  if (w <= 0 || h <= 0) return false;
  width = static_cast<std::uint32_t>(w);
  height = static_cast<std::uint32_t>(h);
  return true;
}

bool ResizeWindowClient(const NativeWindow& window, std::uint32_t width, std::uint32_t height) {
  SDL_Window* sdl_window = WindowOf(window);
  if (!sdl_window || width == 0 || height == 0 || width > INT32_MAX || height > INT32_MAX) return false;
  // SDL sizes the client area in logical units; scale the pixels asked for.
  int logical_w = 0, logical_h = 0, pixel_w = 0, pixel_h = 0;
  SDL_GetWindowSize(sdl_window, &logical_w, &logical_h);
  SDL_GetWindowSizeInPixels(sdl_window, &pixel_w, &pixel_h);
  // Scales by the window's current ratio of logical to pixel size: with 800 logical units shown as
  // 1600 pixels, a request for 1200 pixels becomes 1200 * 800 / 1600 = 600 units. The product is
  // formed in 64 bits so that it cannot overflow, the division rounds down, and an unknown ratio
  // counts as one to one.
  const auto logical = [](std::uint32_t pixels, int logical_size, int pixel_size) {
    if (logical_size <= 0 || pixel_size <= 0) return static_cast<int>(pixels);
    return static_cast<int>((std::uint64_t{pixels} * static_cast<std::uint64_t>(logical_size)) /
                            static_cast<std::uint64_t>(pixel_size));
  };
  SDL_SetWindowSize(sdl_window, logical(width, logical_w, pixel_w), logical(height, logical_h, pixel_h));
  return true;
}

bool WindowMonitorSize(const NativeWindow& window, std::uint32_t& width, std::uint32_t& height) {
  SDL_Window* sdl_window = WindowOf(window);
  if (!sdl_window) return false;
  const int display = SDL_GetWindowDisplayIndex(sdl_window);
  SDL_Rect bounds{};
  if (display < 0 || SDL_GetDisplayBounds(display, &bounds) != 0 || bounds.w <= 0 || bounds.h <= 0) return false;
  width = static_cast<std::uint32_t>(bounds.w);
  height = static_cast<std::uint32_t>(bounds.h);
  return true;
}

std::string DescribeWindow(const NativeWindow& window) {
  // Without a window the text still has every member: the numbers stay 0, visible is false and the
  // awareness is -1.
  SDL_Window* sdl_window = WindowOf(window);
  int client_w = 0;
  int client_h = 0;
  bool visible = false;
  unsigned dpi = 0;
  int awareness = kDpiAwarenessInvalid;
  int monitor[4] = {0, 0, 0, 0};
  unsigned refresh = 0;
  if (sdl_window) {
    const int display = SDL_GetWindowDisplayIndex(sdl_window);
    SDL_Rect bounds{};
    if (display >= 0 && SDL_GetDisplayBounds(display, &bounds) == 0) {
      monitor[0] = bounds.x;
      monitor[1] = bounds.y;
      monitor[2] = bounds.w;
      monitor[3] = bounds.h;
      SDL_DisplayMode mode{};
      if (SDL_GetCurrentDisplayMode(display, &mode) == 0 && mode.refresh_rate > 0) {
        refresh = static_cast<unsigned>(mode.refresh_rate);
      }
    }
    SDL_GetWindowSizeInPixels(sdl_window, &client_w, &client_h);
    const Uint32 flags = SDL_GetWindowFlags(sdl_window);
    awareness = (flags & SDL_WINDOW_ALLOW_HIGHDPI) ? kDpiAwarenessPerMonitor : kDpiAwarenessSystem;
    // The window's scale from logical units to pixels, expressed as Windows DPI.
    int logical_w = 0;
    int logical_h = 0;
    SDL_GetWindowSize(sdl_window, &logical_w, &logical_h);
    // 1600 pixels over 800 logical units give 96 * 1600 / 800 = 192; a width of 0 on either side
    // gives plain 96 and avoids dividing by zero.
    dpi = logical_w > 0 && client_w > 0 ? static_cast<unsigned>(kDefaultDpi * client_w / logical_w) : kDefaultDpi;
    visible = (flags & SDL_WINDOW_SHOWN) && !(flags & SDL_WINDOW_HIDDEN);
  }
  std::string text;
  text += "\"client\":[" + std::to_string(client_w) + "," + std::to_string(client_h) + "]";
  text += ",\"visible\":";
  text += visible ? "true" : "false";
  text += ",\"dpi\":" + std::to_string(dpi);
  text += ",\"dpi_awareness\":" + std::to_string(awareness);
  text += ",\"monitor\":[" + std::to_string(monitor[0]) + "," + std::to_string(monitor[1]) + "," +
          std::to_string(monitor[2]) + "," + std::to_string(monitor[3]) + "]";
  text += ",\"refresh_hz\":" + std::to_string(refresh);
  return text;
}

bool RequestWindowClose(const NativeWindow& window) {
  if (!window.valid || window.window == 0 || window.window > UINT32_MAX) return false;
  SDL_Event event{};
  event.type = SDL_WINDOWEVENT;
  event.window.windowID = static_cast<Uint32>(window.window);
  event.window.event = SDL_WINDOWEVENT_CLOSE;
  // SDL returns 1 for a queued event, 0 when a filter dropped it and a negative number on error.
  // The id is not looked up first, so true does not prove that the window still exists.
  return SDL_PushEvent(&event) == 1;
}

std::string UnaskedWindowlessVideoDriver() {
  const char* driver = SDL_GetCurrentVideoDriver();
  if (driver == nullptr) return {};
  const std::string name = driver;
  if (name != "offscreen" && name != "dummy") return {};
  // The hint reads the environment variable too.
  const char* asked = SDL_GetHint(SDL_HINT_VIDEODRIVER);
  if (asked != nullptr && *asked != '\0') return {};
  return name;
}

std::uint32_t FunctionKeyForIndex(std::uint32_t index) {
  if (index <= 2) return kVirtualKeyF6 + index;
  if (index == 3) return kVirtualKeyF9;
  return kVirtualKeyF10;
}

bool IsFunctionKeyDown(std::uint32_t index) {
  const std::uint32_t key = FunctionKeyForIndex(index);
  // SDL numbers these keys consecutively, as the virtual key codes do, so the offset carries over:
  // index 3 gives 0x78 - 0x75 = 3, and F6 + 3 is F9.
  const SDL_Scancode scancode = static_cast<SDL_Scancode>(SDL_SCANCODE_F6 + (key - kVirtualKeyF6));
  int count = 0;
  // SDL owns this array and updates it as events are pumped, so the answer is as fresh as the last
  // pump.
  const Uint8* state = SDL_GetKeyboardState(&count);
  return state && scancode < count && state[scancode] != 0;
}

}  // namespace quenmark::platform
