// Kept apart: SDL_syswm.h brings the X11 headers and their macros.
#include <SDL2/SDL.h>
#include <SDL2/SDL_syswm.h>

#include <atomic>
#include <cstring>

#include "sdl_dispatch.h"
#include "vantor/ui/window.h"

namespace vantor::ui {
namespace {

// The last window id a request failed on as no longer existing; 0 for none.
std::atomic<uint64_t> failed_window{0};

#if defined(SDL_VIDEO_DRIVER_X11)
int (*previous_x_error_handler)(Display*, XErrorEvent*) = nullptr;

// A window destroyed by another client (xdotool windowclose, a window manager's
// kill) makes every later request that names it fail. Those failures are
// expected until the window's close request has ended the program (Xlib's own
// handler would end the process at once, with the title's threads running);
// the first one is how the event loop learns of the destruction.
int OnXError(Display* display, XErrorEvent* error) {
  if (error->error_code == BadWindow || error->error_code == BadDrawable) {
    if (error->resourceid != 0 && failed_window.exchange(error->resourceid) != error->resourceid) {
      SDL_Event wake{};
      wake.type = SDL_USEREVENT;
      SDL_PushEvent(&wake);
    }
    return 0;
  }
  return previous_x_error_handler != nullptr ? previous_x_error_handler(display, error) : 0;
}
#endif

}  // namespace

namespace detail {

void WatchWindowDestruction() {
#if defined(SDL_VIDEO_DRIVER_X11)
  const char* driver = SDL_GetCurrentVideoDriver();
  if (driver == nullptr || std::strcmp(driver, "x11") != 0) return;
  // The raw X events carry DestroyNotify, which SDL does not report.
  SDL_EventState(SDL_SYSWMEVENT, SDL_ENABLE);
  if (previous_x_error_handler == nullptr) previous_x_error_handler = XSetErrorHandler(OnXError);
#endif
}

uint64_t DestroyedNativeWindow(const SDL_Event& event) {
#if defined(SDL_VIDEO_DRIVER_X11)
  if (event.type == SDL_SYSWMEVENT && event.syswm.msg != nullptr && event.syswm.msg->subsystem == SDL_SYSWM_X11) {
    const XEvent& x = event.syswm.msg->msg.x11.event;
    if (x.type == DestroyNotify) return static_cast<uint64_t>(x.xdestroywindow.window);
  }
#else
  (void)event;
#endif
  return failed_window.load(std::memory_order_relaxed);
}

}  // namespace detail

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
