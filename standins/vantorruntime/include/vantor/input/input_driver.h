// The base of every input driver (and of the program's decorators around one).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "vantor/input/input.h"

namespace vantor::ui {
class Window;
}

namespace vantor::input {

class InputDriver {
 public:
  InputDriver(ui::Window* window, size_t window_z_order) : window_(window), window_z_order_(window_z_order) {}
  virtual ~InputDriver() = default;
  InputDriver(const InputDriver&) = delete;
  InputDriver& operator=(const InputDriver&) = delete;

  // 0 when the driver can be used.
  virtual uint32_t Setup() = 0;
  // Appends the devices present now.
  virtual void ListDevices(std::vector<DeviceInfo>& out) = 0;
  virtual uint32_t ReadState(DeviceId device, X_INPUT_STATE* out_state) = 0;
  virtual uint32_t ReadCapabilities(DeviceId device, uint32_t flags, X_INPUT_CAPABILITIES* out_caps) = 0;
  virtual uint32_t WriteVibration(DeviceId device, X_INPUT_VIBRATION* vibration) = 0;
  virtual uint32_t ReadKeystroke(DeviceId device, uint32_t flags, X_INPUT_KEYSTROKE* out_keystroke) = 0;
  virtual void ExtraOperation() {}

  ui::Window* window() const { return window_; }
  size_t window_z_order() const { return window_z_order_; }
  void set_active_callback(std::function<bool()> callback) { active_callback_ = std::move(callback); }
  const std::function<bool()>& active_callback() const { return active_callback_; }
  // True while there is no callback, else the callback's answer: an inactive
  // driver reports neutral input.
  bool is_active() const { return !active_callback_ || active_callback_(); }

 private:
  ui::Window* window_;
  size_t window_z_order_;
  std::function<bool()> active_callback_;
};

}  // namespace vantor::input
