#include "menu/input_gate.h"

#include <cstdlib>
#include <cstring>

#include "controls/shared_flags.h"

namespace quenmark::menu {
namespace {

using vantor::input::DeviceId;

constexpr int kMaxDrain = 64;

bool MenuOwns() { return quenmark::MenuOwnsInput.load(); }

bool Released(const vantor::input::X_INPUT_GAMEPAD& pad) {
  auto near_rest = [](int16_t v) { return std::abs(int32_t{v}) <= 7999; };
  return uint16_t(pad.buttons) == 0 && pad.left_trigger <= 31 && pad.right_trigger <= 31 &&
         near_rest(pad.thumb_lx) && near_rest(pad.thumb_ly) && near_rest(pad.thumb_rx) && near_rest(pad.thumb_ry);
}

}  // namespace

GatedDriver::GatedDriver(std::unique_ptr<vantor::input::InputDriver> inner)
    : InputDriver(nullptr, 0), inner_(std::move(inner)) {}

GatedDriver::~GatedDriver() = default;

uint32_t GatedDriver::Setup() { return vantor::input::kSuccess; }

void GatedDriver::ListDevices(std::vector<vantor::input::DeviceInfo>& out) { inner_->ListDevices(out); }

uint32_t GatedDriver::ReadState(DeviceId device, vantor::input::X_INPUT_STATE* state) {
  const bool entry_sample = MenuOwns();
  uint32_t result = inner_->ReadState(device, state);
  if (result != vantor::input::kSuccess || !state) return result;

  std::lock_guard lock(lock_);
  GateState& gate = devices_[device];
  const bool blocks = entry_sample || MenuOwns();
  if (blocks) gate.held = true;
  if (blocks || gate.held) {
    // Keystrokes typed while the pad is kept from the title are consumed here.
    vantor::input::X_INPUT_KEYSTROKE scratch{};
    for (int i = 0; i < kMaxDrain && inner_->ReadKeystroke(device, 0, &scratch) == vantor::input::kSuccess; ++i) {
    }
  }
  if (!blocks && gate.held && Released(state->gamepad)) gate.held = false;
  if (blocks || gate.held) state->gamepad = {};

  static_assert(sizeof(state->gamepad) == sizeof(gate.last_pad));
  if (gate.packets == 0 || std::memcmp(&state->gamepad, gate.last_pad.data(), gate.last_pad.size()) != 0) {
    std::memcpy(gate.last_pad.data(), &state->gamepad, gate.last_pad.size());
    ++gate.packets;
  }
  state->packet_number = gate.packets;
  return result;
}

uint32_t GatedDriver::ReadCapabilities(DeviceId device, uint32_t flags, vantor::input::X_INPUT_CAPABILITIES* caps) {
  return inner_->ReadCapabilities(device, flags, caps);
}

uint32_t GatedDriver::WriteVibration(DeviceId device, vantor::input::X_INPUT_VIBRATION* vibration) {
  return inner_->WriteVibration(device, vibration);
}

uint32_t GatedDriver::ReadKeystroke(DeviceId device, uint32_t flags, vantor::input::X_INPUT_KEYSTROKE* keystroke) {
  uint32_t result = inner_->ReadKeystroke(device, flags, keystroke);
  const bool menu = MenuOwns();
  bool held;
  {
    std::lock_guard lock(lock_);
    held = devices_[device].held;
  }
  if (!menu && !held) return result;
  for (int reads = 1; result == vantor::input::kSuccess && reads < kMaxDrain; ++reads) {
    result = inner_->ReadKeystroke(device, flags, keystroke);
  }
  if (keystroke) *keystroke = {};
  return result == vantor::input::kDeviceNotConnected ? vantor::input::kDeviceNotConnected : vantor::input::kEmpty;
}

void GatedDriver::ExtraOperation() { inner_->ExtraOperation(); }

std::unique_ptr<vantor::input::InputDriver> GateInput(std::unique_ptr<vantor::input::InputDriver> driver) {
  if (!quenmark::NativeRendererOn.load()) return driver;
  auto gate = std::make_unique<GatedDriver>(std::move(driver));
  GatedDriver* self = gate.get();
  gate->inner()->set_active_callback([self] {
    const auto& own = self->active_callback();
    return (!own || own()) && !quenmark::MenuOwnsInput.load();
  });
  return gate;
}

}  // namespace quenmark::menu
