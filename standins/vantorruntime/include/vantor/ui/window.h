// A desktop window on SDL2 with window listeners and prioritised input
// listeners. Every operation runs on the UI thread of its context.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vantor/ui/ui_event.h"

struct SDL_Window;

namespace vantor::ui {

// The SDL window data name (SDL_SetWindowData) that marks a window whose native
// window another client destroyed: a window so marked no longer exists, although
// SDL still holds it until the program closes it.
inline constexpr const char* kNativeWindowDestroyedData = "vantor.native-window-destroyed";


class Presenter;
class WindowedAppContext;

class WindowListener {
 public:
  virtual ~WindowListener() = default;
  virtual void OnOpened(UISetupEvent& /*e*/) {}
  virtual void OnClosing(UIEvent& /*e*/) {}
  // A close asked for by the user (or by RequestClose): the window closes only
  // when every listener answers true.
  virtual bool OnCloseRequest(UIEvent& /*e*/) { return true; }
  virtual void OnMonitorUpdate(MonitorUpdateEvent& /*e*/) {}
  virtual void OnFileDrop(FileDropEvent& /*e*/) {}
  virtual void OnDpiChanged(UISetupEvent& /*e*/) {}
  virtual void OnResize(UISetupEvent& /*e*/) {}
  virtual void OnGotFocus(UISetupEvent& /*e*/) {}
  virtual void OnLostFocus(UISetupEvent& /*e*/) {}
  virtual void OnClosed(UISetupEvent& /*e*/) {}
};

// Input listeners are called from the highest order value down (equal values
// in the order they were added) until one marks the event handled.
class WindowInputListener {
 public:
  virtual ~WindowInputListener() = default;
  virtual void OnKeyDown(KeyEvent& /*e*/) {}
  virtual void OnKeyUp(KeyEvent& /*e*/) {}
  virtual void OnKeyChar(KeyCharEvent& /*e*/) {}
  virtual void OnMouseDown(MouseEvent& /*e*/) {}
  virtual void OnMouseMove(MouseEvent& /*e*/) {}
  virtual void OnMouseUp(MouseEvent& /*e*/) {}
  virtual void OnMouseWheel(MouseEvent& /*e*/) {}
  virtual void OnTouchEvent(TouchEvent& /*e*/) {}
};

// What a Vulkan surface (or any other native consumer) needs of the window.
struct NativeWindowHandle {
  enum class Kind : uint32_t { kNone = 0, kX11 = 1, kWayland = 2, kWin32 = 3 };
  Kind kind = Kind::kNone;
  void* display = nullptr;  // X11 Display* / wl_display*
  uint64_t window = 0;      // X11 Window / wl_surface* / HWND
};

class Window {
 public:
  // Lifecycle phases; phases 1 to 4 have a client size.
  enum class Phase : uint32_t {
    kNotOpened = 0,
    kOpening = 1,
    kOpen = 2,
    kOpenBeforeClosing = 3,
    kClosing = 4,
    kClosed = 5,
  };
  static constexpr uint32_t kDefaultDpi = 96;

  // A window of the given client size, not yet shown; null when the context
  // has not been initialised.
  static std::unique_ptr<Window> Create(WindowedAppContext& app_context, std::string_view title,
                                        uint32_t desired_width, uint32_t desired_height);
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  WindowedAppContext& app_context() const { return *app_context_; }

  // Shows the window and tells the listeners (OnOpened, OnResize, OnDpiChanged,
  // OnGotFocus when it has focus). True when it is open.
  bool Open();
  // Closes at once: OnClosing, the native window goes away, OnClosed.
  void Close();
  // Asks to close the way a user's close does: the listeners' OnCloseRequest
  // first, and only when all answer true the window closes. Runs from the
  // queue, so it can be called from any thread through the context.
  void RequestClose();

  Phase phase() const { return phase_; }
  uint32_t mode() const { return static_cast<uint32_t>(phase_); }
  bool HasClientSize() const { return phase_ >= Phase::kOpening && phase_ <= Phase::kClosing; }

  const std::string& title() const { return title_; }
  void SetTitle(std::string_view title);

  bool IsFullscreen() const { return fullscreen_; }
  void SetFullscreen(bool fullscreen);

  bool HasFocus() const { return has_focus_; }
  // Client size in pixels (0 without a native window).
  uint32_t GetActualPhysicalWidth() const;
  uint32_t GetActualPhysicalHeight() const;
  uint32_t client_width() const { return GetActualPhysicalWidth(); }
  uint32_t client_height() const { return GetActualPhysicalHeight(); }
  uint32_t GetDpi() const;
  float GetDpiScale() const { return static_cast<float>(GetDpi()) / static_cast<float>(kDefaultDpi); }

  NativeWindowHandle native_handle() const;
  SDL_Window* sdl_window() const { return sdl_window_; }
  uint32_t sdl_window_id() const { return sdl_window_id_; }

  void AddListener(WindowListener* listener);
  void RemoveListener(WindowListener* listener);
  void AddInputListener(WindowInputListener* listener, uint64_t z_order);
  void RemoveInputListener(WindowInputListener* listener);

  Presenter* presenter() const { return presenter_; }
  // Attaches a presenter (null detaches); the presenter paints the client area.
  void SetPresenter(Presenter* presenter);

  // Event entry points (the SDL dispatcher and tests). Each goes to the input
  // listeners by priority, then, when still unhandled, to the keyboard-and-mouse
  // input state the runtime's input driver reads.
  void OnKeyDown(KeyEvent& e);
  void OnKeyUp(KeyEvent& e);
  void OnKeyChar(KeyCharEvent& e);
  void OnMouseDown(MouseEvent& e);
  void OnMouseMove(MouseEvent& e);
  void OnMouseUp(MouseEvent& e);
  void OnMouseWheel(MouseEvent& e);
  // A user close (the title bar's button, Alt+F4 of the desktop).
  void OnUserCloseRequest();
  void OnNativeResize();
  void OnNativeFocus(bool focused);

 private:
  Window(WindowedAppContext& app_context, std::string_view title, uint32_t width, uint32_t height);
  template <typename F>
  void ForEachListener(F&& f);
  template <typename E, typename F>
  void DispatchInput(E& e, F&& f);
  void ApplyFullscreen();

  struct InputListenerEntry {
    WindowInputListener* listener;
    uint64_t z_order;
    uint64_t sequence;
  };

  WindowedAppContext* app_context_;
  std::string title_;
  uint32_t desired_width_;
  uint32_t desired_height_;
  SDL_Window* sdl_window_ = nullptr;
  uint32_t sdl_window_id_ = 0;
  Phase phase_ = Phase::kNotOpened;
  bool fullscreen_ = false;
  // The client size in window units before full screen, restored on leaving.
  int windowed_width_ = 0;
  int windowed_height_ = 0;
  bool has_focus_ = false;
  uint32_t last_width_ = 0;
  uint32_t last_height_ = 0;
  uint32_t last_dpi_ = 0;
  std::vector<WindowListener*> listeners_;
  std::vector<InputListenerEntry> input_listeners_;
  uint64_t next_sequence_ = 0;
  Presenter* presenter_ = nullptr;
};

}  // namespace vantor::ui
