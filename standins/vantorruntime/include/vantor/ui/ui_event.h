// Window and input events handed to window listeners and input listeners.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "vantor/ui/virtual_key.h"

namespace vantor::ui {

class Window;

// Base of every event: the window it belongs to (may be null for synthesised
// events) and whether a listener consumed it.
struct UIEvent {
  explicit UIEvent(Window* target_window = nullptr) : window(target_window) {}
  Window* window = nullptr;
  bool handled = false;
};

// Open, close, focus, size and DPI changes.
struct UISetupEvent : UIEvent {
  using UIEvent::UIEvent;
  bool is_initial = false;  // the first event of its kind after the window opened
};

struct MonitorUpdateEvent : UISetupEvent {
  using UISetupEvent::UISetupEvent;
  bool old_monitor_potentially_disconnected = false;
};

struct FileDropEvent : UIEvent {
  using UIEvent::UIEvent;
  std::filesystem::path path;
};

// A key press or release in Windows virtual-key numbering.
struct KeyEvent : UIEvent {
  KeyEvent() = default;
  KeyEvent(Window* target_window, VirtualKey key, int32_t repeat, bool previous_state, bool shift_down,
           bool ctrl_down, bool alt_down, bool super_down)
      : UIEvent(target_window), virtual_key(key), repeat_count(repeat), prev_state(previous_state),
        shift(shift_down), ctrl(ctrl_down), alt(alt_down), super(super_down) {}
  VirtualKey virtual_key = VirtualKey::kNone;
  int32_t repeat_count = 1;
  bool prev_state = false;  // the key was already down: an auto-repeat
  bool shift = false;
  bool ctrl = false;
  bool alt = false;
  bool super = false;
  uint16_t key_code() const { return static_cast<uint16_t>(virtual_key); }
};

// A typed character (UTF-8 text of one input).
struct KeyCharEvent : UIEvent {
  using UIEvent::UIEvent;
  char32_t character = 0;
};

enum class MouseButton : int32_t { kNone = 0, kLeft = 1, kRight = 2, kMiddle = 3, kX1 = 4, kX2 = 5 };

struct MouseEvent : UIEvent {
  MouseEvent() = default;
  MouseEvent(Window* target_window, MouseButton pressed, int32_t pos_x, int32_t pos_y, int32_t wheel_x = 0,
             int32_t wheel_y = 0)
      : UIEvent(target_window), button(static_cast<int32_t>(pressed)), x(pos_x), y(pos_y), scroll_x(wheel_x),
        scroll_y(wheel_y) {}
  int32_t button = 0;  // 1 left, 2 right, 3 middle, 4 and 5 the extra buttons (MouseButton)
  int32_t x = 0;  // window pixels
  int32_t y = 0;
  int32_t scroll_x = 0;  // multiples of 120 per notch
  int32_t scroll_y = 0;
  float relative_x = 0.0f;  // motion since the last event; 0 when the platform gives none
  float relative_y = 0.0f;
};

struct TouchEvent : UIEvent {
  using UIEvent::UIEvent;
  int32_t pointer_id = 0;
  float x = 0.0f;
  float y = 0.0f;
  bool down = false;
};

}  // namespace vantor::ui
