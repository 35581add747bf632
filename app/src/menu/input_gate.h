// The menu input gate: while a menu owns the input over the running title, the
// title reads a neutral pad and no keystrokes; after the menu closes the pad
// stays neutral until every control has been released, so a button held from
// the menu never reaches the title.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "vantor/input/input_driver.h"

namespace quenmark::menu {

class GatedDriver final : public vantor::input::InputDriver {
 public:
  struct GateState {
    std::array<uint8_t, 12> last_pad{};  // gamepad bytes last handed over (guest order)
    uint32_t packets = 0;                // packet number handed over; 0 = never read
    bool held = false;                   // neutral until released
  };

  explicit GatedDriver(std::unique_ptr<vantor::input::InputDriver> inner);
  ~GatedDriver() override;

  uint32_t Setup() override;
  void ListDevices(std::vector<vantor::input::DeviceInfo>& out) override;
  uint32_t ReadState(vantor::input::DeviceId device, vantor::input::X_INPUT_STATE* state) override;
  uint32_t ReadCapabilities(vantor::input::DeviceId device, uint32_t flags,
                            vantor::input::X_INPUT_CAPABILITIES* caps) override;
  uint32_t WriteVibration(vantor::input::DeviceId device, vantor::input::X_INPUT_VIBRATION* vibration) override;
  uint32_t ReadKeystroke(vantor::input::DeviceId device, uint32_t flags,
                         vantor::input::X_INPUT_KEYSTROKE* keystroke) override;
  void ExtraOperation() override;

  vantor::input::InputDriver* inner() const { return inner_.get(); }

 private:
  std::unique_ptr<vantor::input::InputDriver> inner_;
  std::mutex lock_;
  std::map<vantor::input::DeviceId, GateState> devices_;
};

// Wraps the driver in the gate while the native renderer is on; otherwise hands
// the very same driver back.
std::unique_ptr<vantor::input::InputDriver> GateInput(std::unique_ptr<vantor::input::InputDriver> driver);

}  // namespace quenmark::menu
