// The runtime's input system: drivers, the device assignment, and the per-user
// reads the kernel's XInput exports make.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "vantor/input/input_driver.h"

namespace vantor::ui {
class Window;
}

namespace vantor::system {

class IInputSystem {
 public:
  virtual ~IInputSystem() = default;
  virtual uint32_t Setup() = 0;
  virtual void AttachWindow(ui::Window* window) = 0;
  // While the callback answers false, the title gets neutral input.
  virtual void SetActiveCallback(std::function<bool()> callback) = 0;
  virtual uint32_t GetState(uint32_t user, input::X_INPUT_STATE* out_state) = 0;
  virtual uint32_t GetCapabilities(uint32_t user, uint32_t flags, input::X_INPUT_CAPABILITIES* out_caps) = 0;
  virtual uint32_t SetState(uint32_t user, input::X_INPUT_VIBRATION* vibration) = 0;
  virtual uint32_t GetKeystroke(uint32_t user, uint32_t flags, input::X_INPUT_KEYSTROKE* out_keystroke) = 0;
};

}  // namespace vantor::system

namespace vantor::input {

class InputSystem : public system::IInputSystem {
 public:
  explicit InputSystem(ui::Window* window);
  ~InputSystem() override;

  void AddDriver(std::unique_ptr<InputDriver> driver);
  void SetDeviceAssignment(std::unique_ptr<DeviceAssignment> assignment);
  DeviceAssignment* device_assignment() const { return assignment_.get(); }
  size_t driver_count() const { return drivers_.size(); }

  uint32_t Setup() override;
  void AttachWindow(ui::Window* window) override;
  ui::Window* window() const { return window_; }
  void SetActiveCallback(std::function<bool()> callback) override;
  bool IsActive() const;

  // Lists every driver's devices now and tells the assignment when the list
  // changed. The reads refresh on their own at most every 250 ms.
  std::vector<DeviceInfo> RefreshDevices();
  std::vector<DeviceInfo> devices() const;

  // A user served by several devices sees them merged: buttons combined, the
  // larger trigger and stick deflection, the packet number the sum.
  uint32_t GetState(uint32_t user, X_INPUT_STATE* out_state) override;
  uint32_t GetCapabilities(uint32_t user, uint32_t flags, X_INPUT_CAPABILITIES* out_caps) override;
  uint32_t SetState(uint32_t user, X_INPUT_VIBRATION* vibration) override;
  uint32_t GetKeystroke(uint32_t user, uint32_t flags, X_INPUT_KEYSTROKE* out_keystroke) override;

 private:
  struct Route {
    InputDriver* driver;
  };
  void MaybeRefreshLocked();
  void RefreshLocked();
  std::vector<std::pair<DeviceId, InputDriver*>> DevicesForUserLocked(uint32_t user);

  mutable std::recursive_mutex mutex_;
  ui::Window* window_;
  std::vector<std::unique_ptr<InputDriver>> drivers_;
  std::unique_ptr<DeviceAssignment> assignment_;
  std::function<bool()> active_callback_;
  std::vector<DeviceInfo> devices_;
  std::map<DeviceId, InputDriver*> routes_;
  std::chrono::steady_clock::time_point last_refresh_{};
  bool refreshed_ = false;
};

// The runtime's ready-made system: the SDL game-controller driver, the
// keyboard-and-mouse driver and the no-op driver (each only when its Setup
// succeeds), with a slot assignment. The flag is the runtime's own and is not
// used by this system.
std::unique_ptr<InputSystem> CreateDefaultInputSystem(bool flag);

}  // namespace vantor::input
