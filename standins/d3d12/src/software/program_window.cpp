#include "software/program_window.h"

#include <SDL.h>
#include <SDL_syswm.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace d3d12::software {
namespace {

template <typename T>
struct Reply {
  T* value = nullptr;
  ~Reply() { std::free(value); }
};

// The device's one connection to the X server of the program's windows,
// opened on the first window and used under its own lock: the engine thread
// asks for sizes, the queue threads write images.
struct Connection {
  std::mutex mutex;
  xcb_connection_t* connection = nullptr;
  struct Window {
    HWND handle;
    xcb_window_t window;
    xcb_gcontext_t context;
  };
  std::vector<Window> windows;

  ~Connection() {
    if (connection != nullptr) xcb_disconnect(connection);
  }

  // Under the lock.
  const Window* Find(HWND handle) {
    for (const Window& known : windows) {
      if (known.handle == handle) return &known;
    }
    const auto id = reinterpret_cast<std::uintptr_t>(handle);
    if (id == 0 || id > UINT32_MAX) return nullptr;
    SDL_Window* sdl_window = SDL_GetWindowFromID(static_cast<Uint32>(id));
    if (sdl_window == nullptr) return nullptr;
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (SDL_GetWindowWMInfo(sdl_window, &info) != SDL_TRUE || info.subsystem != SDL_SYSWM_X11 ||
        info.info.x11.display == nullptr || info.info.x11.window == 0) {
      return nullptr;
    }
    if (connection == nullptr) {
      xcb_connection_t* opened = xcb_connect(DisplayString(info.info.x11.display), nullptr);
      if (xcb_connection_has_error(opened) != 0) {
        xcb_disconnect(opened);
        return nullptr;
      }
      connection = opened;
    }
    const auto window = static_cast<xcb_window_t>(info.info.x11.window);
    const xcb_gcontext_t context = xcb_generate_id(connection);
    xcb_create_gc(connection, context, window, 0, nullptr);
    windows.push_back({handle, window, context});
    return &windows.back();
  }

  // Errors of requests nobody waits for (a window destroyed under an image)
  // arrive as events; they are dropped, the next query answers for the window.
  void DropEvents() {
    while (xcb_generic_event_t* event = xcb_poll_for_event(connection)) std::free(event);
  }
};

Connection& Program() {
  static Connection connection;
  return connection;
}

}  // namespace

bool ProgramWindowRect(HWND window, RECT& rect) {
  Connection& c = Program();
  std::lock_guard lock(c.mutex);
  const Connection::Window* known = c.Find(window);
  if (known == nullptr) return false;
  const xcb_get_window_attributes_cookie_t attributes_asked = xcb_get_window_attributes(c.connection, known->window);
  const xcb_get_geometry_cookie_t geometry_asked = xcb_get_geometry(c.connection, known->window);
  Reply<xcb_get_window_attributes_reply_t> attributes{
      xcb_get_window_attributes_reply(c.connection, attributes_asked, nullptr)};
  Reply<xcb_get_geometry_reply_t> geometry{xcb_get_geometry_reply(c.connection, geometry_asked, nullptr)};
  c.DropEvents();
  if (attributes.value == nullptr || geometry.value == nullptr) return false;
  const bool shown = attributes.value->map_state == XCB_MAP_STATE_VIEWABLE;
  rect = RECT{0, 0, shown ? geometry.value->width : 0, shown ? geometry.value->height : 0};
  return true;
}

bool ShowOnProgramWindow(HWND window, const std::uint8_t* bytes, UINT width, UINT height) {
  Connection& c = Program();
  std::lock_guard lock(c.mutex);
  const Connection::Window* known = c.Find(window);
  if (known == nullptr || width == 0 || height == 0) return false;
  Reply<xcb_get_geometry_reply_t> geometry{
      xcb_get_geometry_reply(c.connection, xcb_get_geometry(c.connection, known->window), nullptr)};
  // Rows of 32-bit pixels, blue first, are what a 24- or 32-bit TrueColor
  // window of a little-endian server takes as they are.
  if (geometry.value == nullptr || (geometry.value->depth != 24 && geometry.value->depth != 32)) {
    c.DropEvents();
    return false;
  }
  const std::size_t row = static_cast<std::size_t>(width) * 4;
  // One request carries at most the server's request length (in 4-byte
  // units, with big requests), less the request's own header.
  const std::size_t request = static_cast<std::size_t>(xcb_get_maximum_request_length(c.connection)) * 4;
  const UINT rows_per_request =
      static_cast<UINT>(std::clamp<std::size_t>(request > 64 ? (request - 64) / row : 1, 1, height));
  for (UINT y = 0; y < height; y += rows_per_request) {
    const UINT rows = std::min(rows_per_request, height - y);
    xcb_put_image(c.connection, XCB_IMAGE_FORMAT_Z_PIXMAP, known->window, known->context,
                  static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(rows), 0, static_cast<std::int16_t>(y),
                  0, geometry.value->depth, static_cast<std::uint32_t>(rows * row), bytes + y * row);
  }
  // The round trip puts the image on the server before the present counts as shown.
  Reply<xcb_get_input_focus_reply_t> synced{
      xcb_get_input_focus_reply(c.connection, xcb_get_input_focus(c.connection), nullptr)};
  c.DropEvents();
  return synced.value != nullptr;
}

}  // namespace d3d12::software
