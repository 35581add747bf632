// The controls decorator around each real device driver: the device behaves as
// the profile of the player it serves (pad table, deadzones, rumble strengths,
// capability report and pad keystrokes), and the device assignment follows the
// players' device selections. Both read the current configuration on every
// call, so an applied edit takes effect at the next read.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "controls/config.h"
#include "controls/devices.h"
#include "vantor/input/input_driver.h"

namespace quenmark::controls {

// Bit i of a pressed mask stands for the XInput virtual key of entry i.
extern const std::array<uint16_t, 32> PadKeystrokeCodes;

struct DeviceState {
  std::array<uint8_t, 12> last_gamepad{};
  uint32_t packet = 0;
  std::deque<std::array<uint8_t, 8>> keystrokes;  // never more than 128
  std::optional<Player> profile;
  uint64_t player = 4;  // 4: none
  uint32_t pressed = 0;
  int32_t repeat_input = -1;
  int64_t repeat_deadline = 0;
};

// The remapped reading of a raw one under the player's pad table and
// deadzones.
Reading MapPadState(const Reading& raw, const Player& player);

// The player record (inside config) that serves the device with this id, or
// null.
const Player* PlayerForDevice(const std::map<vantor::input::DeviceId, std::string>& device_keys,
                              const Config& config, vantor::input::DeviceId id);

// The pressed mask of a guest gamepad, in the bit order of PadKeystrokeCodes.
uint32_t PressedMask(const vantor::input::X_INPUT_GAMEPAD& pad);

class Driver final : public vantor::input::InputDriver {
 public:
  // clock: steady-clock nanoseconds for the keystroke repeat (tests pass their
  // own).
  explicit Driver(std::unique_ptr<vantor::input::InputDriver> inner, std::function<int64_t()> clock = {});
  ~Driver() override;

  uint32_t Setup() override;
  void ListDevices(std::vector<vantor::input::DeviceInfo>& out) override;
  uint32_t ReadState(vantor::input::DeviceId id, vantor::input::X_INPUT_STATE* out) override;
  uint32_t ReadCapabilities(vantor::input::DeviceId id, uint32_t flags,
                            vantor::input::X_INPUT_CAPABILITIES* caps) override;
  uint32_t WriteVibration(vantor::input::DeviceId id, vantor::input::X_INPUT_VIBRATION* vibration) override;
  uint32_t ReadKeystroke(vantor::input::DeviceId id, uint32_t flags, vantor::input::X_INPUT_KEYSTROKE* out) override;
  void ExtraOperation() override;

  vantor::input::InputDriver* inner() const { return inner_.get(); }

 private:
  std::unique_ptr<vantor::input::InputDriver> inner_;
  std::function<int64_t()> clock_;
  std::mutex mutex_;
  std::map<vantor::input::DeviceId, std::string> device_keys_;
  std::map<vantor::input::DeviceId, DeviceState> device_states_;
};

class Assignment final : public vantor::input::DeviceAssignment {
 public:
  void OnDevicesChanged(const std::vector<vantor::input::DeviceInfo>& devices) override;
  void DevicesForUser(uint32_t user, std::vector<vantor::input::DeviceId>& out) override;

 private:
  std::mutex mutex_;
  std::vector<vantor::input::DeviceInfo> devices_;
  vantor::input::SlotAssignment fallback_;
};

// Makes the wrapped driver answer its active question with the decorator's:
// the decorator's own callback, or true while it has none.
void ForwardActiveCallback(vantor::input::InputDriver& decorator, vantor::input::InputDriver& inner);

std::unique_ptr<vantor::input::InputDriver> MakeDriver(std::unique_ptr<vantor::input::InputDriver> inner);
std::unique_ptr<vantor::input::DeviceAssignment> MakeAssignment();

}  // namespace quenmark::controls
