// Kept apart: SDL_syswm.h brings the X11 headers and their macros.
#include <SDL2/SDL.h>
#include <SDL2/SDL_syswm.h>

#include "vantor/ui/window.h"

namespace vantor::ui {

NativeWindowHandle Window::native_handle() const {
  NativeWindowHandle handle;
  if (!sdl_window_) return handle;
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (!SDL_GetWindowWMInfo(sdl_window_, &info)) return handle;
  switch (info.subsystem) {
#if defined(SDL_VIDEO_DRIVER_X11)
    case SDL_SYSWM_X11:
      handle.kind = NativeWindowHandle::Kind::kX11;
      handle.display = info.info.x11.display;
      handle.window = static_cast<uint64_t>(info.info.x11.window);
      break;
#endif
#if defined(SDL_VIDEO_DRIVER_WAYLAND)
    case SDL_SYSWM_WAYLAND:
      handle.kind = NativeWindowHandle::Kind::kWayland;
      handle.display = info.info.wl.display;
      handle.window = reinterpret_cast<uint64_t>(info.info.wl.surface);
      break;
#endif
    default: break;
  }
  return handle;
}

}  // namespace vantor::ui
