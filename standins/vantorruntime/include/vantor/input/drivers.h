// The runtime's device drivers: SDL game controllers, keyboard and mouse, the
// no-op driver, and XInput (absent on this platform: it lists no device).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "vantor/input/input_driver.h"

struct _SDL_GameController;

namespace vantor::input {

// Turns changes of a pad's buttons into XInput keystrokes (VK_PAD_*), with
// auto-repeat after 400 ms every 100 ms.
class PadKeystrokeQueue {
 public:
  void Update(uint16_t buttons, uint8_t left_trigger, uint8_t right_trigger);
  bool Pop(X_INPUT_KEYSTROKE* out);
  void Clear();

 private:
  uint32_t pressed_ = 0;
  int repeat_bit_ = -1;
  int64_t repeat_deadline_ns_ = 0;
  std::vector<X_INPUT_KEYSTROKE> queue_;
};

}  // namespace vantor::input

namespace vantor::input::sdl {

class SDLInputDriver final : public InputDriver {
 public:
  SDLInputDriver(ui::Window* window, size_t window_z_order);
  ~SDLInputDriver() override;

  uint32_t Setup() override;
  void ListDevices(std::vector<DeviceInfo>& out) override;
  uint32_t ReadState(DeviceId device, X_INPUT_STATE* out_state) override;
  uint32_t ReadCapabilities(DeviceId device, uint32_t flags, X_INPUT_CAPABILITIES* out_caps) override;
  uint32_t WriteVibration(DeviceId device, X_INPUT_VIBRATION* vibration) override;
  uint32_t ReadKeystroke(DeviceId device, uint32_t flags, X_INPUT_KEYSTROKE* out_keystroke) override;

  // The key (stable device text) of an opened controller.
  static std::string KeyFor(_SDL_GameController* controller);

 private:
  struct Pad {
    _SDL_GameController* controller = nullptr;
    int32_t instance = -1;
    std::string key;
    std::string name;
    X_INPUT_GAMEPAD last{};
    uint32_t packet = 0;
    PadKeystrokeQueue keystrokes;
  };
  void UpdateLocked();
  Pad* FindLocked(DeviceId id);
  // The pad when it is still attached (after updating SDL's state if asked).
  Pad* AttachedLocked(DeviceId id, bool update);
  X_INPUT_GAMEPAD ReadGamepadLocked(const Pad& pad) const;

  std::mutex mutex_;
  bool started_ = false;
  std::map<DeviceId, Pad> pads_;
};

}  // namespace vantor::input::sdl

namespace vantor::input::mnk {

// The keyboard and mouse as one pad, following the profile's key lists.
class MnkInputDriver final : public InputDriver {
 public:
  static constexpr DeviceId kDeviceId = 0x6B62642D6D6F7573ull;  // "kbd-mous"
  MnkInputDriver(ui::Window* window, size_t window_z_order);
  uint32_t Setup() override;
  void ListDevices(std::vector<DeviceInfo>& out) override;
  uint32_t ReadState(DeviceId device, X_INPUT_STATE* out_state) override;
  uint32_t ReadCapabilities(DeviceId device, uint32_t flags, X_INPUT_CAPABILITIES* out_caps) override;
  uint32_t WriteVibration(DeviceId device, X_INPUT_VIBRATION* vibration) override;
  uint32_t ReadKeystroke(DeviceId device, uint32_t flags, X_INPUT_KEYSTROKE* out_keystroke) override;

  // The pad the current keys and mouse make under the profile.
  X_INPUT_GAMEPAD CurrentGamepad();

 private:
  std::mutex mutex_;
  X_INPUT_GAMEPAD last_{};
  uint32_t packet_ = 0;
  PadKeystrokeQueue keystrokes_;
  float stick_x_ = 0.0f;
  float stick_y_ = 0.0f;
};

}  // namespace vantor::input::mnk

namespace vantor::input {

// A driver that has no device: every read answers "not connected".
class NoDeviceDriver : public InputDriver {
 public:
  using InputDriver::InputDriver;
  void ListDevices(std::vector<DeviceInfo>&) override {}
  uint32_t ReadState(DeviceId, X_INPUT_STATE*) override { return kDeviceNotConnected; }
  uint32_t ReadCapabilities(DeviceId, uint32_t, X_INPUT_CAPABILITIES*) override { return kDeviceNotConnected; }
  uint32_t WriteVibration(DeviceId, X_INPUT_VIBRATION*) override { return kDeviceNotConnected; }
  uint32_t ReadKeystroke(DeviceId, uint32_t, X_INPUT_KEYSTROKE*) override { return kDeviceNotConnected; }
};

}  // namespace vantor::input

namespace vantor::input::nop {

class NopInputDriver final : public NoDeviceDriver {
 public:
  NopInputDriver(ui::Window* window, size_t window_z_order) : NoDeviceDriver(window, window_z_order) {}
  uint32_t Setup() override { return kSuccess; }
};

}  // namespace vantor::input::nop

namespace vantor::input::xinput {

// XInput exists only on Windows; here Setup fails and no device is listed.
class XinputInputDriver final : public NoDeviceDriver {
 public:
  XinputInputDriver(ui::Window* window, size_t window_z_order) : NoDeviceDriver(window, window_z_order) {}
  uint32_t Setup() override { return kDeviceNotConnected; }
};

}  // namespace vantor::input::xinput
