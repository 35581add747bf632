/*
 * Connects SDL windows and their events to the Window class and its listeners. An event enters
 * DispatchSdlEvent, is matched to a live window by its SDL id, is converted to the UI's own event
 * type and goes to that window's handlers. Input handlers offer it to the input listeners in
 * z-order and then feed the keyboard-and-mouse state, with presses and motion withheld if a
 * listener handled them. The window's phase moves forward from not opened to closed and decides
 * which requests and native changes still count. The live-window map and the listener lists may
 * change during a callback, so the loops work on snapshots or stop after the call.
 */
#include <SDL2/SDL.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "sdl_dispatch.h"
#include "vantor/ui/presenter.h"
#include "vantor/ui/window.h"
#include "vantor/ui/windowed_app_context.h"

namespace vantor::ui {
namespace {

// Live windows by SDL window id; only touched on the UI thread.
std::map<uint32_t, Window*>& LiveWindows() {
  // The map holds plain pointers and owns nothing: Create adds an entry and the destructor erases
  // it.
  static std::map<uint32_t, Window*> windows;
  return windows;
}

Window* FindWindow(uint32_t sdl_id) {
  auto& windows = LiveWindows();
  auto it = windows.find(sdl_id);
  // A null result is normal for an event that names no window or one already destroyed, so callers
  // drop the event.
  return it == windows.end() ? nullptr : it->second;
}

MouseButton ButtonFromSdl(uint8_t button) {
  switch (button) {
    case SDL_BUTTON_LEFT: return MouseButton::kLeft;
    case SDL_BUTTON_RIGHT: return MouseButton::kRight;
    case SDL_BUTTON_MIDDLE: return MouseButton::kMiddle;
    case SDL_BUTTON_X1: return MouseButton::kX1;
    case SDL_BUTTON_X2: return MouseButton::kX2;
    // Other buttons are still dispatched to listeners, as kNone.
    default: return MouseButton::kNone;
  }
}

// Decodes UTF-8 text into code points (invalid bytes are skipped).
std::vector<char32_t> DecodeUtf8(const char* text) {
  std::vector<char32_t> out;
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  while (*p) {
    char32_t c = *p;
    // The lead byte's high bits give the number of continuation bytes: 0xC3 >> 5 is 0x6, so one
    // follows. A stray continuation byte or an invalid lead gives -1 and is skipped.
    int extra = c < 0x80 ? 0 : (c >> 5) == 0x6 ? 1 : (c >> 4) == 0xE ? 2 : (c >> 3) == 0x1E ? 3 : -1;
    if (extra < 0) {
      ++p;
      continue;
    }
    // Keeps the payload bits of the lead byte. For the bytes C3 A9 the mask is 0x3F >> 1 = 0x1F,
    // leaving 3, and the loop then forms (3 << 6) | 0x29 = 0xE9.
    c &= extra == 0 ? 0x7F : (0x3F >> extra);
    ++p;
    bool ok = true;
    for (int i = 0; i < extra; ++i, ++p) {
      // The terminating zero also fails this test, so a sequence cut short does not read past the
      // end of the text. The offending byte is not consumed and the outer loop examines it as a
      // new lead byte.
      if ((*p & 0xC0) != 0x80) {
        ok = false;
        break;
      }
      c = (c << 6) | (*p & 0x3F);
    }
    if (ok) out.push_back(c);
  }
  return out;
}

}  // namespace

namespace detail {

VirtualKey VirtualKeyFromSdl(const SDL_Keysym& keysym) {
  SDL_Keycode code = keysym.sym;
  // The keycode comes first so that the keyboard layout decides: on a French layout the key at the
  // US Q position reports SDLK_a and becomes 'A'.
  if (code >= SDLK_a && code <= SDLK_z) return static_cast<VirtualKey>('A' + (code - SDLK_a));
  if (code >= SDLK_0 && code <= SDLK_9) return static_cast<VirtualKey>('0' + (code - SDLK_0));
  SDL_Scancode sc = keysym.scancode;
  // F1 to F12 and F13 to F24 are two separate runs of SDL scancodes, so each needs its own base:
  // F13 gives 0x7C and F24 gives 0x87.
  if (sc >= SDL_SCANCODE_F1 && sc <= SDL_SCANCODE_F12) return static_cast<VirtualKey>(0x70 + (sc - SDL_SCANCODE_F1));
  if (sc >= SDL_SCANCODE_F13 && sc <= SDL_SCANCODE_F24) return static_cast<VirtualKey>(0x7C + (sc - SDL_SCANCODE_F13));
  // SDL places keypad 0 after keypad 9, so this range starts at 1 and the switch below handles 0.
  if (sc >= SDL_SCANCODE_KP_1 && sc <= SDL_SCANCODE_KP_9) return static_cast<VirtualKey>(0x61 + (sc - SDL_SCANCODE_KP_1));
  // Reached when the layout yields no Latin letter, as with a Cyrillic one; the key's physical
  // position then names the letter.
  if (sc >= SDL_SCANCODE_A && sc <= SDL_SCANCODE_Z) return static_cast<VirtualKey>('A' + (sc - SDL_SCANCODE_A));
  switch (sc) {
    case SDL_SCANCODE_KP_0: return VirtualKey::kNumpad0;
    case SDL_SCANCODE_BACKSPACE: return VirtualKey::kBack;
    case SDL_SCANCODE_TAB: return VirtualKey::kTab;
    case SDL_SCANCODE_CLEAR: return VirtualKey::kClear;
    case SDL_SCANCODE_RETURN:
    case SDL_SCANCODE_RETURN2:
    case SDL_SCANCODE_KP_ENTER: return VirtualKey::kReturn;
    // Left and right modifiers merge into one code here, unlike the two Windows keys further down.
    case SDL_SCANCODE_LSHIFT:
    case SDL_SCANCODE_RSHIFT: return VirtualKey::kShift;
    case SDL_SCANCODE_LCTRL:
    case SDL_SCANCODE_RCTRL: return VirtualKey::kControl;
    case SDL_SCANCODE_LALT:
    case SDL_SCANCODE_RALT: return VirtualKey::kMenu;
    case SDL_SCANCODE_PAUSE: return VirtualKey::kPause;
    case SDL_SCANCODE_CAPSLOCK: return VirtualKey::kCapital;
    case SDL_SCANCODE_ESCAPE: return VirtualKey::kEscape;
    case SDL_SCANCODE_SPACE: return VirtualKey::kSpace;
    case SDL_SCANCODE_PAGEUP: return VirtualKey::kPrior;
    case SDL_SCANCODE_PAGEDOWN: return VirtualKey::kNext;
    case SDL_SCANCODE_END: return VirtualKey::kEnd;
    case SDL_SCANCODE_HOME: return VirtualKey::kHome;
    case SDL_SCANCODE_LEFT: return VirtualKey::kLeft;
    case SDL_SCANCODE_UP: return VirtualKey::kUp;
    case SDL_SCANCODE_RIGHT: return VirtualKey::kRight;
    case SDL_SCANCODE_DOWN: return VirtualKey::kDown;
    case SDL_SCANCODE_PRINTSCREEN: return VirtualKey::kSnapshot;
    case SDL_SCANCODE_INSERT: return VirtualKey::kInsert;
    case SDL_SCANCODE_DELETE: return VirtualKey::kDelete;
    case SDL_SCANCODE_LGUI: return VirtualKey::kLWin;
    case SDL_SCANCODE_RGUI: return VirtualKey::kRWin;
    case SDL_SCANCODE_APPLICATION: return VirtualKey::kApps;
    case SDL_SCANCODE_KP_MULTIPLY: return VirtualKey::kMultiply;
    case SDL_SCANCODE_KP_PLUS: return VirtualKey::kAdd;
    case SDL_SCANCODE_KP_MINUS: return VirtualKey::kSubtract;
    case SDL_SCANCODE_KP_PERIOD: return VirtualKey::kDecimal;
    case SDL_SCANCODE_KP_DIVIDE: return VirtualKey::kDivide;
    case SDL_SCANCODE_NUMLOCKCLEAR: return VirtualKey::kNumLock;
    case SDL_SCANCODE_SCROLLLOCK: return VirtualKey::kScroll;
    case SDL_SCANCODE_SEMICOLON: return VirtualKey::kOem1;
    case SDL_SCANCODE_EQUALS: return VirtualKey::kOemPlus;
    case SDL_SCANCODE_COMMA: return VirtualKey::kOemComma;
    case SDL_SCANCODE_MINUS: return VirtualKey::kOemMinus;
    case SDL_SCANCODE_PERIOD: return VirtualKey::kOemPeriod;
    case SDL_SCANCODE_SLASH: return VirtualKey::kOem2;
    case SDL_SCANCODE_GRAVE: return VirtualKey::kOem3;
    case SDL_SCANCODE_LEFTBRACKET: return VirtualKey::kOem4;
    case SDL_SCANCODE_BACKSLASH: return VirtualKey::kOem5;
    case SDL_SCANCODE_RIGHTBRACKET: return VirtualKey::kOem6;
    case SDL_SCANCODE_APOSTROPHE: return VirtualKey::kOem7;
    default: return VirtualKey::kNone;
  }
}

// A window destroyed from outside is a close request, as if its close button
// had been pressed. It is marked first: from then on the window is gone for
// everyone who asks SDL about it (its renderer stops presenting to it).
void CloseDestroyedWindow(const SDL_Event& event) {
  // The id may come from this event or from an earlier failed request, so the same window can be
  // reported again with later events.
  const uint64_t destroyed = DestroyedNativeWindow(event);
  if (destroyed == 0) return;
  for (const auto& [id, window] : LiveWindows()) {
    if (window->native_handle().window != destroyed) continue;
    // The mark makes a repeated report harmless: the listeners are asked to close only once for a
    // destroyed window.
    if (SDL_GetWindowData(window->sdl_window(), kNativeWindowDestroyedData) != nullptr) return;
    SDL_SetWindowData(window->sdl_window(), kNativeWindowDestroyedData, window);
    window->OnUserCloseRequest();
    // Leaving the loop at once matters, because listeners run by the close request may destroy a
    // window and so erase the map entry being iterated.
    return;
  }
}

void DispatchSdlEvent(const SDL_Event& event) {
  // Runs before the switch for every event type, since a failed request is announced by a plain
  // wake-up event. The cases below look up their window afterwards, so one destroyed by this call
  // is not found.
  CloseDestroyedWindow(event);
  switch (event.type) {
    case SDL_WINDOWEVENT: {
      Window* window = FindWindow(event.window.windowID);
      if (!window) return;
      switch (event.window.event) {
        case SDL_WINDOWEVENT_CLOSE: window->OnUserCloseRequest(); break;
        case SDL_WINDOWEVENT_SIZE_CHANGED:
        case SDL_WINDOWEVENT_RESIZED:
        // SDL can send several of these for one change; OnNativeResize compares against the last
        // reported values, so listeners are not told twice.
        case SDL_WINDOWEVENT_DISPLAY_CHANGED: window->OnNativeResize(); break;
        case SDL_WINDOWEVENT_EXPOSED:
          if (window->presenter()) window->presenter()->RequestUIPaintFromUIThread();
          break;
        case SDL_WINDOWEVENT_FOCUS_GAINED: window->OnNativeFocus(true); break;
        case SDL_WINDOWEVENT_FOCUS_LOST: window->OnNativeFocus(false); break;
        default: break;
      }
      return;
    }
    case SDL_KEYDOWN:
    case SDL_KEYUP: {
      Window* window = FindWindow(event.key.windowID);
      if (!window) return;
      VirtualKey key = VirtualKeyFromSdl(event.key.keysym);
      if (key == VirtualKey::kNone) return;
      uint16_t mod = event.key.keysym.mod;
      // The fourth argument is SDL's repeat flag for a press and always true for a release.
      KeyEvent e(window, key, 1, event.type == SDL_KEYDOWN ? event.key.repeat != 0 : true,
                 (mod & KMOD_SHIFT) != 0, (mod & KMOD_CTRL) != 0, (mod & KMOD_ALT) != 0, (mod & KMOD_GUI) != 0);
      if (event.type == SDL_KEYDOWN) {
        window->OnKeyDown(e);
      } else {
        window->OnKeyUp(e);
      }
      return;
    }
    case SDL_TEXTINPUT: {
      Window* window = FindWindow(event.text.windowID);
      if (!window) return;
      // One text event can carry several characters, and each becomes its own event with its own
      // handled flag.
      for (char32_t c : DecodeUtf8(event.text.text)) {
        KeyCharEvent e(window);
        e.character = c;
        window->OnKeyChar(e);
      }
      return;
    }
    case SDL_MOUSEMOTION: {
      Window* window = FindWindow(event.motion.windowID);
      if (!window) return;
      MouseEvent e(window, MouseButton::kNone, event.motion.x, event.motion.y);
      e.relative_x = static_cast<float>(event.motion.xrel);
      e.relative_y = static_cast<float>(event.motion.yrel);
      window->OnMouseMove(e);
      return;
    }
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP: {
      Window* window = FindWindow(event.button.windowID);
      if (!window) return;
      MouseEvent e(window, ButtonFromSdl(event.button.button), event.button.x, event.button.y);
      if (event.type == SDL_MOUSEBUTTONDOWN) {
        window->OnMouseDown(e);
      } else {
        window->OnMouseUp(e);
      }
      return;
    }
    case SDL_MOUSEWHEEL: {
      Window* window = FindWindow(event.wheel.windowID);
      if (!window) return;
      int sign = event.wheel.direction == SDL_MOUSEWHEEL_FLIPPED ? -1 : 1;
      int x = 0;
      int y = 0;
      // The position is the current mouse state, read when the event is dispatched.
      SDL_GetMouseState(&x, &y);
      // One wheel step counts as 120, so a vertical value of 2 in flipped direction gives 2 * 120
      // * -1 = -240.
      MouseEvent e(window, MouseButton::kNone, x, y, event.wheel.x * 120 * sign, event.wheel.y * 120 * sign);
      window->OnMouseWheel(e);
      return;
    }
    default: return;
  }
}

}  // namespace detail

Window::Window(WindowedAppContext& app_context, std::string_view title, uint32_t width, uint32_t height)
    : app_context_(&app_context), title_(title), desired_width_(width), desired_height_(height) {}

std::unique_ptr<Window> Window::Create(WindowedAppContext& app_context, std::string_view title,
                                       uint32_t desired_width, uint32_t desired_height) {
  // SDL's video system must already be running; otherwise, or when SDL cannot create the window,
  // the caller gets null.
  if (SDL_WasInit(SDL_INIT_VIDEO) == 0) return nullptr;
  std::unique_ptr<Window> window(new Window(app_context, title, desired_width, desired_height));
  window->sdl_window_ = SDL_CreateWindow(window->title_.c_str(), SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED,
                                         static_cast<int>(desired_width), static_cast<int>(desired_height),
                                         SDL_WINDOW_HIDDEN | SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI);
  if (!window->sdl_window_) return nullptr;
  window->sdl_window_id_ = SDL_GetWindowID(window->sdl_window_);
  // From here on events can reach the window. The map keeps its address, which stays the same when
  // the unique_ptr is moved.
  LiveWindows()[window->sdl_window_id_] = window.get();
  return window;
}

Window::~Window() {
  // This range test, like the other phase comparisons, relies on the declared order of the Phase
  // values.
  if (phase_ >= Phase::kOpening && phase_ <= Phase::kOpenBeforeClosing) Close();
  // The presenter is detached while the native window still exists, so it is told to let go before
  // SDL destroys it.
  SetPresenter(nullptr);
  if (sdl_window_) {
    LiveWindows().erase(sdl_window_id_);
    SDL_DestroyWindow(sdl_window_);
    sdl_window_ = nullptr;
  }
}

template <typename F>
void Window::ForEachListener(F&& f) {
  // Listeners may add or remove others during the call. Those added are not called in this round,
  // and those removed before their turn are skipped. The window must outlive the loop, which reads
  // listeners_ between calls.
  std::vector<WindowListener*> snapshot = listeners_;
  for (WindowListener* listener : snapshot) {
    if (std::find(listeners_.begin(), listeners_.end(), listener) == listeners_.end()) continue;
    f(*listener);
  }
}

template <typename E, typename F>
void Window::DispatchInput(E& e, F&& f) {
  std::vector<InputListenerEntry> snapshot = input_listeners_;
  for (const InputListenerEntry& entry : snapshot) {
    // Tested before each listener, so the first one to mark the event handled hides it from those
    // of lower order.
    if (e.handled) return;
    auto still = std::find_if(input_listeners_.begin(), input_listeners_.end(),
                              [&](const InputListenerEntry& x) { return x.sequence == entry.sequence; });
    if (still == input_listeners_.end()) continue;
    f(*entry.listener, e);
  }
}

bool Window::Open() {
  if (phase_ == Phase::kOpen) return true;
  // A window opens once. After Close, or during the OnOpened callbacks, this returns false.
  if (!sdl_window_ || phase_ != Phase::kNotOpened) return false;
  // Must be set before ApplyFullscreen, which does nothing in the kNotOpened phase.
  phase_ = Phase::kOpening;
  SDL_ShowWindow(sdl_window_);
  ApplyFullscreen();
  UISetupEvent opened(this);
  opened.is_initial = true;
  ForEachListener([&](WindowListener& l) { l.OnOpened(opened); });
  // A listener may have closed the window in OnOpened; the phase must not be put back to kOpen
  // then.
  if (phase_ != Phase::kOpening) return phase_ == Phase::kOpen;
  phase_ = Phase::kOpen;
  // Recorded before the initial callbacks so that OnNativeResize later reports only real changes
  // from these values.
  last_width_ = GetActualPhysicalWidth();
  last_height_ = GetActualPhysicalHeight();
  last_dpi_ = GetDpi();
  UISetupEvent dpi(this);
  dpi.is_initial = true;
  ForEachListener([&](WindowListener& l) { l.OnDpiChanged(dpi); });
  UISetupEvent resize(this);
  resize.is_initial = true;
  ForEachListener([&](WindowListener& l) { l.OnResize(resize); });
  // Focus may have arrived already while opening; OnNativeFocus ignores a state that is already
  // set.
  if (SDL_GetWindowFlags(sdl_window_) & SDL_WINDOW_INPUT_FOCUS) OnNativeFocus(true);
  if (presenter_) presenter_->RequestUIPaintFromUIThread();
  return phase_ == Phase::kOpen;
}

void Window::Close() {
  // A window that was never opened closes silently, without OnClosing or OnClosed.
  if (phase_ == Phase::kNotOpened) {
    phase_ = Phase::kClosed;
    return;
  }
  // Makes a nested Close from an OnClosing listener, or a second call later, do nothing.
  if (phase_ >= Phase::kClosing) return;
  phase_ = Phase::kClosing;
  UIEvent closing(this);
  ForEachListener([&](WindowListener& l) { l.OnClosing(closing); });
  input::mnk::detail::ReleaseAll();
  if (sdl_window_) SDL_HideWindow(sdl_window_);
  // Cleared directly, so closing does not call OnLostFocus, and a focus-lost event that SDL sends
  // for the hidden window is ignored.
  has_focus_ = false;
  phase_ = Phase::kClosed;
  UISetupEvent closed(this);
  ForEachListener([&](WindowListener& l) { l.OnClosed(closed); });
}

void Window::OnUserCloseRequest() {
  // Requests that arrive before opening or once closing has begun are ignored.
  if (phase_ != Phase::kOpen && phase_ != Phase::kOpening) return;
  UIEvent request(this);
  bool may_close = true;
  std::vector<WindowListener*> snapshot = listeners_;
  for (WindowListener* listener : snapshot) {
    if (std::find(listeners_.begin(), listeners_.end(), listener) == listeners_.end()) continue;
    // The first listener to refuse ends the round, which is why this does not use ForEachListener;
    // the remaining ones are not asked.
    if (!listener->OnCloseRequest(request)) {
      may_close = false;
      break;
    }
  }
  if (!may_close) return;
  phase_ = Phase::kOpenBeforeClosing;
  Close();
}

void Window::RequestClose() {
  // The id is captured instead of the window, because the window may be destroyed before the
  // deferred call runs; the lookup then finds nothing.
  uint32_t id = sdl_window_id_;
  app_context_->CallInUIThreadDeferred([id] {
    if (Window* window = FindWindow(id)) window->OnUserCloseRequest();
  });
}

void Window::SetTitle(std::string_view title) {
  title_ = std::string(title);
  if (sdl_window_) SDL_SetWindowTitle(sdl_window_, title_.c_str());
}

void Window::SetFullscreen(bool fullscreen) {
  if (fullscreen_ == fullscreen) return;
  // Before opening, only the wish is stored; Open applies it.
  fullscreen_ = fullscreen;
  ApplyFullscreen();
}

void Window::ApplyFullscreen() {
  if (!sdl_window_ || phase_ < Phase::kOpening || phase_ > Phase::kOpenBeforeClosing) return;
  const bool was_fullscreen = (SDL_GetWindowFlags(sdl_window_) & SDL_WINDOW_FULLSCREEN_DESKTOP) != 0;
  // Saved before the switch and only when coming from windowed mode, so the fullscreen size does
  // not replace the size to restore.
  if (fullscreen_ && !was_fullscreen) SDL_GetWindowSize(sdl_window_, &windowed_width_, &windowed_height_);
  SDL_SetWindowFullscreen(sdl_window_, fullscreen_ ? SDL_WINDOW_FULLSCREEN_DESKTOP : 0);
  // Without a window manager the X server leaves the window at the screen's
  // size; the windowed size comes back as a window manager would restore it.
  if (!fullscreen_ && was_fullscreen) {
    // Falls back to the size requested at creation when no positive windowed size was saved.
    const int width = windowed_width_ > 0 ? windowed_width_ : static_cast<int>(desired_width_);
    const int height = windowed_height_ > 0 ? windowed_height_ : static_cast<int>(desired_height_);
    SDL_SetWindowSize(sdl_window_, width, height);
  }
}

uint32_t Window::GetActualPhysicalWidth() const {
  if (!sdl_window_) return 0;
  int w = 0;
  int h = 0;
  SDL_GetWindowSizeInPixels(sdl_window_, &w, &h);
  return w > 0 ? static_cast<uint32_t>(w) : 0;
}

uint32_t Window::GetActualPhysicalHeight() const {
  if (!sdl_window_) return 0;
  int w = 0;
  int h = 0;
  SDL_GetWindowSizeInPixels(sdl_window_, &w, &h);
  return h > 0 ? static_cast<uint32_t>(h) : 0;
}

uint32_t Window::GetDpi() const {
  // The desktop's scale of this window: pixels per window unit, as DPI.
  if (!sdl_window_) return kDefaultDpi;
  int units_w = 0;
  int units_h = 0;
  SDL_GetWindowSize(sdl_window_, &units_w, &units_h);
  uint32_t pixels_w = GetActualPhysicalWidth();
  if (units_w <= 0 || pixels_w == 0) return kDefaultDpi;
  // Adding half the divisor rounds to the nearest value, and the 64-bit product avoids overflow.
  // 1920 pixels over 1280 units gives 1.5 times kDefaultDpi.
  return static_cast<uint32_t>((static_cast<uint64_t>(pixels_w) * kDefaultDpi + units_w / 2) / units_w);
}

void Window::AddListener(WindowListener* listener) {
  if (!listener || std::find(listeners_.begin(), listeners_.end(), listener) != listeners_.end()) return;
  listeners_.push_back(listener);
}

void Window::RemoveListener(WindowListener* listener) {
  listeners_.erase(std::remove(listeners_.begin(), listeners_.end(), listener), listeners_.end());
}

void Window::AddInputListener(WindowInputListener* listener, uint64_t z_order) {
  if (!listener) return;
  // A listener has at most one entry, so adding it again moves it to the new order, behind those
  // of equal order.
  RemoveInputListener(listener);
  InputListenerEntry entry{listener, z_order, next_sequence_++};
  // Highest order first; equal orders keep the order of adding.
  auto it = std::find_if(input_listeners_.begin(), input_listeners_.end(),
                         [&](const InputListenerEntry& x) { return x.z_order < z_order; });
  // Inserts before the first lower order: adding 4 to 5, 3, 3 gives 5, 4, 3, 3.
  input_listeners_.insert(it, entry);
}

void Window::RemoveInputListener(WindowInputListener* listener) {
  input_listeners_.erase(std::remove_if(input_listeners_.begin(), input_listeners_.end(),
                                        [&](const InputListenerEntry& x) { return x.listener == listener; }),
                         input_listeners_.end());
}

void Window::SetPresenter(Presenter* presenter) {
  if (presenter_ == presenter) return;
  Presenter* old = presenter_;
  // Replaced before either SetWindow call, so code called from there already sees the new
  // presenter. The old one is released before the new one is attached.
  presenter_ = presenter;
  if (old) old->SetWindow(nullptr);
  if (presenter_) {
    presenter_->SetWindow(this);
    // Before opening no paint is requested here; Open does so when it finishes.
    if (phase_ == Phase::kOpen) presenter_->RequestUIPaintFromUIThread();
  }
}

void Window::OnKeyDown(KeyEvent& e) {
  DispatchInput(e, [](WindowInputListener& l, KeyEvent& ev) { l.OnKeyDown(ev); });
  // A press that a listener handled stays out of the game's input state.
  if (!e.handled) input::mnk::detail::FeedKey(e.virtual_key, true);
}

void Window::OnKeyUp(KeyEvent& e) {
  DispatchInput(e, [](WindowInputListener& l, KeyEvent& ev) { l.OnKeyUp(ev); });
  // A release always reaches the input state, so no key stays held because a
  // menu consumed its release.
  input::mnk::detail::FeedKey(e.virtual_key, false);
}

void Window::OnKeyChar(KeyCharEvent& e) {
  // Characters go to listeners only; the input state works on keys and buttons.
  DispatchInput(e, [](WindowInputListener& l, KeyCharEvent& ev) { l.OnKeyChar(ev); });
}

void Window::OnMouseDown(MouseEvent& e) {
  DispatchInput(e, [](WindowInputListener& l, MouseEvent& ev) { l.OnMouseDown(ev); });
  if (!e.handled) input::mnk::detail::FeedMouseButton(e.button, true);
}

void Window::OnMouseMove(MouseEvent& e) {
  DispatchInput(e, [](WindowInputListener& l, MouseEvent& ev) { l.OnMouseMove(ev); });
  if (!e.handled) input::mnk::detail::FeedMouseMotion(e.relative_x, e.relative_y);
}

void Window::OnMouseUp(MouseEvent& e) {
  DispatchInput(e, [](WindowInputListener& l, MouseEvent& ev) { l.OnMouseUp(ev); });
  // Fed even when handled, as for keys, so a button does not stay held after a listener consumed
  // its release.
  input::mnk::detail::FeedMouseButton(e.button, false);
}

void Window::OnMouseWheel(MouseEvent& e) {
  DispatchInput(e, [](WindowInputListener& l, MouseEvent& ev) { l.OnMouseWheel(ev); });
}

void Window::OnNativeResize() {
  // While opening, changes need no report because Open records the size and DPI itself.
  if (phase_ != Phase::kOpen) return;
  uint32_t w = GetActualPhysicalWidth();
  uint32_t h = GetActualPhysicalHeight();
  uint32_t dpi = GetDpi();
  if (dpi != last_dpi_) {
    // Stored before the callbacks, so a nested call does not report the same change again.
    // Listeners hear of a DPI change before the new size.
    last_dpi_ = dpi;
    UISetupEvent e(this);
    ForEachListener([&](WindowListener& l) { l.OnDpiChanged(e); });
  }
  if (w != last_width_ || h != last_height_) {
    last_width_ = w;
    last_height_ = h;
    UISetupEvent e(this);
    ForEachListener([&](WindowListener& l) { l.OnResize(e); });
  }
  // Requested even when neither value changed.
  if (presenter_) presenter_->RequestUIPaintFromUIThread();
}

void Window::OnNativeFocus(bool focused) {
  if (has_focus_ == focused) return;
  has_focus_ = focused;
  // Releases come before OnLostFocus, because key-up events go to another window once focus is
  // gone and keys would otherwise stay held.
  if (!focused) input::mnk::detail::ReleaseAll();
  UISetupEvent e(this);
  if (focused) {
    ForEachListener([&](WindowListener& l) { l.OnGotFocus(e); });
  } else {
    ForEachListener([&](WindowListener& l) { l.OnLostFocus(e); });
  }
}

}  // namespace vantor::ui
