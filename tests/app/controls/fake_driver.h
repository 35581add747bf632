// A device driver the tests program by hand: the devices it lists, each
// device's pad, capabilities and queued keystrokes, and the vibrations written.
#pragma once

#include <deque>
#include <map>
#include <vector>

#include "vantor/input/input_driver.h"

namespace quenmark::testing {

// Stands in for the hardware below a Driver or similar decorator. Tests change the public members
// directly between calls, and each override answers from them at once. Nothing here locks, so use
// it from one thread.
class FakeDriver final : public vantor::input::InputDriver {
 public:
  struct Pad {
    vantor::input::X_INPUT_GAMEPAD gamepad{};
    vantor::input::X_INPUT_CAPABILITIES caps{};
    std::deque<vantor::input::X_INPUT_KEYSTROKE> keystrokes;
    std::vector<vantor::input::X_INPUT_VIBRATION> vibrations;
    // Grows with each ReadState that is given a state to fill, even when the pad has not changed.
    uint32_t packet = 0;
    // Counts each keystroke read on a known device, including those that find the queue empty.
    uint32_t keystroke_reads = 0;
  };

  FakeDriver() : InputDriver(nullptr, 0) {}

  // Adds a listed device with a full pad's capabilities.
  Pad& Add(vantor::input::DeviceId id, std::string key, bool excluded = false) {
    vantor::input::DeviceInfo info;
    info.id = id;
    info.key = key;
    info.name = "Fake " + key;
    info.excluded = excluded;
    devices.push_back(info);
    // Creates the entry on first use. Adding one id twice would list it twice while both share
    // this Pad. The returned reference stays valid as more devices are added, because std::map
    // does not move its elements.
    Pad& pad = pads[id];
    pad.caps.type = 1;
    pad.caps.flags = 0x0001;
    pad.caps.gamepad.buttons = 0xF3FF;
    pad.caps.gamepad.left_trigger = 0xFF;
    pad.caps.gamepad.right_trigger = 0xFF;
    pad.caps.gamepad.thumb_lx = 0x7FFF;
    pad.caps.gamepad.thumb_ly = 0x7FFF;
    pad.caps.gamepad.thumb_rx = 0x7FFF;
    pad.caps.gamepad.thumb_ry = 0x7FFF;
    pad.caps.vibration.left_motor_speed = 0xFFFF;
    pad.caps.vibration.right_motor_speed = 0xFFFF;
    return pad;
  }

  // Needs no earlier Add: an unknown id gets an empty Pad, which then answers reads without
  // appearing in the list. The default flag 1 is a key down.
  void QueueKey(vantor::input::DeviceId id, uint16_t vk, uint16_t flags = 1) {
    vantor::input::X_INPUT_KEYSTROKE k{};
    k.virtual_key = vk;
    k.flags = flags;
    pads[id].keystrokes.push_back(k);
  }

  uint32_t Setup() override { return setup_status; }
  void ListDevices(std::vector<vantor::input::DeviceInfo>& out) override {
    // Appends and leaves earlier entries in place, so the caller has to start with an empty vector
    // if it wants only these devices.
    out.insert(out.end(), devices.begin(), devices.end());
  }
  uint32_t ReadState(vantor::input::DeviceId id, vantor::input::X_INPUT_STATE* state) override {
    auto it = pads.find(id);
    if (it == pads.end()) return vantor::input::kDeviceNotConnected;
    if (state) {
      state->packet_number = ++it->second.packet;  // never passed on by the decorators
      state->gamepad = it->second.gamepad;
    }
    return vantor::input::kSuccess;
  }
  uint32_t ReadCapabilities(vantor::input::DeviceId id, uint32_t, vantor::input::X_INPUT_CAPABILITIES* caps) override {
    auto it = pads.find(id);
    if (it == pads.end()) return vantor::input::kDeviceNotConnected;
    if (caps) *caps = it->second.caps;
    return vantor::input::kSuccess;
  }
  uint32_t WriteVibration(vantor::input::DeviceId id, vantor::input::X_INPUT_VIBRATION* vibration) override {
    auto it = pads.find(id);
    if (it == pads.end()) return vantor::input::kDeviceNotConnected;
    // Stores a copy, so tests see the value as it was at the time of the call.
    if (vibration) it->second.vibrations.push_back(*vibration);
    return vantor::input::kSuccess;
  }
  uint32_t ReadKeystroke(vantor::input::DeviceId id, uint32_t, vantor::input::X_INPUT_KEYSTROKE* out) override {
    auto it = pads.find(id);
    if (it == pads.end()) return vantor::input::kDeviceNotConnected;
    // Counted before the empty check, so polling shows up even when no key is waiting. A queued
    // key is removed even if the caller passes null for out.
    ++it->second.keystroke_reads;
    if (it->second.keystrokes.empty()) return vantor::input::kEmpty;
    if (out) *out = it->second.keystrokes.front();
    it->second.keystrokes.pop_front();
    return vantor::input::kSuccess;
  }

  // Returned by Setup as it stands; a test sets it to a nonzero value to act out a failed start.
  uint32_t setup_status = 0;
  std::vector<vantor::input::DeviceInfo> devices;
  std::map<vantor::input::DeviceId, Pad> pads;
};

}  // namespace quenmark::testing
