/*
 * Puts a player's settings between a wrapped device driver and the caller. ListDevices records
 * each device's key, and the later calls use that record and the current configuration to find the
 * player a device id belongs to, so an id that was not listed has no player. ReadState remaps the
 * raw pad and numbers its packets, and ReadKeystroke builds on ReadState by turning differences
 * between successive reads into key events. Assignment works the other way round, from a user
 * number to device ids. In both classes a mutex guards the state that calls share.
 */
#include "controls/driver.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include "controls/key_text.h"
#include "controls/shared_flags.h"
#include "vantor/cvar.h"
#include "vantor/ui/virtual_key.h"

namespace quenmark::controls {
namespace {

using vantor::input::DeviceId;
using vantor::input::X_INPUT_GAMEPAD;

// Once the queue is full the newest events are dropped; the ones already waiting stay in order.
constexpr size_t kMaxQueued = 128;
// In nanoseconds, like the clock: 400 ms before the first repeat, then 100 ms between repeats.
constexpr int64_t kRepeatDelay = 400'000'000;
constexpr int64_t kRepeatInterval = 100'000'000;
constexpr const char* kKeyboardKey = "keyboard";

// The output button of each binding that is a button of the title's pad.
struct BindingBit {
  size_t binding;
  uint16_t bit;
};
constexpr BindingBit kBindingBits[] = {
    {kBindA, 0x1000},           {kBindB, 0x2000},          {kBindX, 0x4000},
    {kBindY, 0x8000},           {kBindLeftShoulder, 0x0100}, {kBindRightShoulder, 0x0200},
    {kBindLeftStickPress, 0x0040}, {kBindRightStickPress, 0x0080}, {kBindStart, 0x0010},
    {kBindBack, 0x0020},        {kBindDpadUp, 0x0001},     {kBindDpadDown, 0x0002},
    {kBindDpadLeft, 0x0004},    {kBindDpadRight, 0x0008},
};

int64_t SteadyNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The negative half has one more step than the positive half, so each side gets its own divisor:
// -32768 gives exactly -1.0 and 32767 exactly 1.0.
double StickValue(int16_t v) { return v < 0 ? v / 32768.0 : v / 32767.0; }
// The clamp keeps the product inside int16_t, and the divisors mirror StickValue, so a raw value
// survives the trip there and back.
int16_t StickRaw(double v) {
  v = std::clamp(v, -1.0, 1.0);
  return static_cast<int16_t>(std::lround(v * (v < 0 ? 32768.0 : 32767.0)));
}
uint8_t TriggerRaw(double t) { return static_cast<uint8_t>(std::lround(std::clamp(t, 0.0, 1.0) * 255.0)); }

Reading ReadingOf(const X_INPUT_GAMEPAD& pad) {
  Reading r;
  r.buttons = pad.buttons;
  // This order is what the axis codes of a PadSource index: left x, left y, right x, right y, left
  // trigger, right trigger. WriteReading must use the same order.
  r.axes = {StickValue(pad.thumb_lx), StickValue(pad.thumb_ly), StickValue(pad.thumb_rx),
            StickValue(pad.thumb_ry), pad.left_trigger / 255.0, pad.right_trigger / 255.0};
  return r;
}

void WriteReading(const Reading& r, X_INPUT_GAMEPAD& pad) {
  pad.buttons = r.buttons;
  pad.left_trigger = TriggerRaw(r.axes[4]);
  pad.right_trigger = TriggerRaw(r.axes[5]);
  pad.thumb_lx = StickRaw(r.axes[0]);
  pad.thumb_ly = StickRaw(r.axes[1]);
  pad.thumb_rx = StickRaw(r.axes[2]);
  pad.thumb_ry = StickRaw(r.axes[3]);
}

// Works on the stick's length, not on each axis, so the direction is kept. With a deadzone of 0.2,
// (0.6, 0) has length 0.6 and becomes (0.6 - 0.2) / 0.8 = 0.5. The deadzone must stay below 1, or
// the division breaks down.
void ApplyStickDeadzone(double& x, double& y, double deadzone) {
  double m = std::hypot(x, y);
  // A centred stick would divide by zero below; the negated test also turns away NaN.
  if (!(m > 0.0)) return;
  double length = std::clamp((std::min(m, 1.0) - deadzone) / (1.0 - deadzone), 0.0, 1.0);
  x = x / m * length;
  y = y / m * length;
}

double TriggerDeadzone(double t, double deadzone) { return std::clamp((t - deadzone) / (1.0 - deadzone), 0.0, 1.0); }

// Bits 0..7 of a stick's direction in the keystroke order: up, down, right,
// left, up-left, up-right, down-right, down-left; at most one is set.
int StickDirection(double x, double y) {
  // Each axis is tested alone, so (0.65, 0.65) is up-right, while (0.5, 0.5) is no direction
  // although its length is about 0.71.
  const bool up = y > 0.6, down = y < -0.6, right = x > 0.6, left = x < -0.6;
  const bool x_mid = !right && !left, y_mid = !up && !down;
  if (up && x_mid) return 0;
  if (down && x_mid) return 1;
  if (y_mid && right) return 2;
  if (y_mid && left) return 3;
  if (up && left) return 4;
  if (up && right) return 5;
  if (down && right) return 6;
  if (down && left) return 7;
  return -1;
}

std::array<uint8_t, 8> KeystrokeImage(uint16_t vk, uint16_t flags) {
  // Both values are stored high byte first, in bytes 0-1 and 4-5; a code of 0x5801 starts the
  // image with 0x58, 0x01. ReadKeystroke copies these bytes out unchanged.
  return {static_cast<uint8_t>(vk >> 8), static_cast<uint8_t>(vk), 0, 0, static_cast<uint8_t>(flags >> 8),
          static_cast<uint8_t>(flags), 0, 0};
}

bool KeyPieceCounts(const std::string& piece, bool mouse) {
  // Any piece beginning with "Mouse" is settled here: four names count, and only if the player has
  // the mouse on. The others never reach the key parser.
  if (piece.starts_with("Mouse")) {
    return mouse && (piece == "MouseUp" || piece == "MouseDown" || piece == "MouseLeft" || piece == "MouseRight");
  }
  std::string_view key = piece;
  // Drops everything up to the last plus, so "Control+A" is judged by "A" alone.
  for (size_t plus; (plus = key.find('+')) != std::string_view::npos;) key.remove_prefix(plus + 1);
  return vantor::ui::ParseVirtualKey(key) != 0;
}

}  // namespace

// The position matters, not the numeric order: bit 4 yields 0x5805 and bit 5 yields 0x5804.
// Reordering entries means changing the bit numbers in PressedMask too.
const std::array<uint16_t, 32> PadKeystrokeCodes = {
    0x5800, 0x5801, 0x5802, 0x5803, 0x5805, 0x5804, 0x5806, 0x5807,  // A B X Y LB RB LT RT
    0x5810, 0x5811, 0x5812, 0x5813, 0x5816, 0x5817,                  // D-pad, stick presses
    0x5820, 0x5821, 0x5822, 0x5823, 0x5824, 0x5825, 0x5826, 0x5827,  // left stick
    0x5830, 0x5831, 0x5832, 0x5833, 0x5834, 0x5835, 0x5836, 0x5837,  // right stick
    0x5814, 0x5815,                                                  // Start, Back
};

// First gives every binding a strength from 0 to 1, whatever kind of input feeds it, then builds
// the output pad from those strengths. That is how a button can drive a stick and an axis can
// press a button.
Reading MapPadState(const Reading& raw, const Player& player) {
  std::array<double, kBindingCount> value{};
  for (size_t i = 0; i < kBindingCount; ++i) {
    const PadSource& s = player.pad[i];
    if (s.kind == kPadButton) {
      value[i] = (raw.buttons & static_cast<uint32_t>(s.code)) ? 1.0 : 0.0;
    } else if (s.kind == kPadAxis && static_cast<uint32_t>(s.code) < 6) {
      // The sign picks one half of the axis: with sign -1 a reading of -0.75 gives 0.75, and +0.75
      // is clamped to 0. The unsigned comparison above also rejects negative codes, which keeps
      // the index in range.
      value[i] = std::clamp(s.sign * raw.axes[static_cast<size_t>(s.code)], 0.0, 1.0);
    }
  }
  Reading out;
  for (const BindingBit& b : kBindingBits) {
    // An axis bound to a button presses it only beyond half travel; exactly 0.5 does not.
    if (value[b.binding] > 0.5) out.buttons |= b.bit;
  }
  // This bit has no entry in kBindingBits, so it is carried over from the raw pad unchanged.
  out.buttons |= raw.buttons & 0x0400;
  // Opposite directions held together cancel to 0.
  out.axes[0] = value[kBindLeftStickRight] - value[kBindLeftStickLeft];
  out.axes[1] = value[kBindLeftStickUp] - value[kBindLeftStickDown];
  out.axes[2] = value[kBindRightStickRight] - value[kBindRightStickLeft];
  out.axes[3] = value[kBindRightStickUp] - value[kBindRightStickDown];
  out.axes[4] = value[kBindLeftTrigger];
  out.axes[5] = value[kBindRightTrigger];
  // Deadzones come after the remapping, so they follow the output stick, not the physical one. Two
  // buttons held for up and right give (1, 1), which leaves here as about (0.71, 0.71).
  if (player.deadzones) {
    ApplyStickDeadzone(out.axes[0], out.axes[1], player.left_stick);
    ApplyStickDeadzone(out.axes[2], out.axes[3], player.right_stick);
    out.axes[4] = TriggerDeadzone(out.axes[4], player.left_trigger);
    out.axes[5] = TriggerDeadzone(out.axes[5], player.right_trigger);
  }
  return out;
}

// A player who names the device wins over one set to "auto", and among equals the first in the
// list wins. The result points into config, so the caller must keep that configuration alive while
// using it.
const Player* PlayerForDevice(const std::map<DeviceId, std::string>& device_keys, const Config& config, DeviceId id) {
  auto it = device_keys.find(id);
  if (it == device_keys.end()) return nullptr;
  const std::string& key = it->second;
  for (const Player& p : config.players) {
    if (!p.device.empty() && p.device == key) return &p;
  }
  if (IsUnclaimed(config, key)) {
    for (const Player& p : config.players) {
      if (p.device == "auto") return &p;
    }
  }
  return nullptr;
}

// Triggers count as pressed above 0.12 of their travel: 30 / 255 is about 0.118 and stays off, 31
// / 255 is about 0.122 and is on.
uint32_t PressedMask(const X_INPUT_GAMEPAD& pad) {
  const uint16_t b = pad.buttons;
  uint32_t m = 0;
  auto set = [&](int bit, bool on) {
    if (on) m |= 1u << bit;
  };
  set(0, b & 0x1000);
  set(1, b & 0x2000);
  set(2, b & 0x4000);
  set(3, b & 0x8000);
  set(4, b & 0x0100);
  set(5, b & 0x0200);
  set(6, pad.left_trigger / 255.0 > 0.12);
  set(7, pad.right_trigger / 255.0 > 0.12);
  set(8, b & 0x0001);
  set(9, b & 0x0002);
  set(10, b & 0x0004);
  set(11, b & 0x0008);
  set(12, b & 0x0040);
  set(13, b & 0x0080);
  // A stick sets at most one bit, from 14 to 21 for the left and 22 to 29 for the right, in the
  // order StickDirection returns.
  if (int d = StickDirection(StickValue(pad.thumb_lx), StickValue(pad.thumb_ly)); d >= 0) set(14 + d, true);
  if (int d = StickDirection(StickValue(pad.thumb_rx), StickValue(pad.thumb_ry)); d >= 0) set(22 + d, true);
  set(30, b & 0x0010);
  set(31, b & 0x0020);
  return m;
}

// An empty clock function is replaced by SteadyNow, so clock_ can be called without a check.
Driver::Driver(std::unique_ptr<vantor::input::InputDriver> inner, std::function<int64_t()> clock)
    : InputDriver(nullptr, 0), inner_(std::move(inner)), clock_(clock ? std::move(clock) : SteadyNow) {}

Driver::~Driver() = default;

uint32_t Driver::Setup() { return vantor::input::kSuccess; }

void Driver::ListDevices(std::vector<vantor::input::DeviceInfo>& out) {
  std::vector<vantor::input::DeviceInfo> listed;
  // The wrapped driver is asked before the lock is taken, so a slow listing does not hold up
  // readers of the maps.
  inner_->ListDevices(listed);
  std::lock_guard lock(mutex_);
  device_keys_.clear();
  for (const auto& device : listed) {
    device_keys_[device.id] = device.key;
    out.push_back(device);
  }
  // Forgets devices that are gone. One that comes back under the same id starts with fresh packet
  // numbers and an empty keystroke queue.
  std::erase_if(device_states_, [&](const auto& entry) { return !device_keys_.contains(entry.first); });
}

uint32_t Driver::ReadState(DeviceId id, vantor::input::X_INPUT_STATE* out) {
  // Reads into a local copy, so a null out still updates the packet state below.
  vantor::input::X_INPUT_STATE local{};
  uint32_t status = inner_->ReadState(id, &local);
  if (status != vantor::input::kSuccess) return status;

  // This shared pointer keeps the player record alive until the end of the call, even if a new
  // configuration is put in place meanwhile.
  std::shared_ptr<const Config> config = Current();
  std::lock_guard lock(mutex_);
  const Player* player = PlayerForDevice(device_keys_, *config, id);
  // With configuration version 0 a device without a player passes through unmapped; with any other
  // version it looks unplugged.
  if (!player && config->version != 0) return vantor::input::kDeviceNotConnected;
  auto key = device_keys_.find(id);
  const bool keyboard = key != device_keys_.end() && key->second == kKeyboardKey;
  // The pad table is not applied to the keyboard device, whose reading goes on as the wrapped
  // driver produced it.
  if (player && !keyboard) WriteReading(MapPadState(ReadingOf(local.gamepad), *player), local.gamepad);

  DeviceState& state = device_states_[id];
  const uint64_t index = player ? static_cast<uint64_t>(player - config->players.data()) : 4;
  // The profile is compared by value, so a new configuration that leaves this player's record and
  // position alone does not disturb the device.
  const bool unchanged =
      player ? (state.player == index && state.profile && *state.profile == *player) : state.player == 4;
  // After a change of player or profile, waiting keystrokes belong to the old mapping and are
  // dropped. Clearing pressed makes inputs still held show up as new presses, and the packet
  // number moves on even if the pad looks the same.
  if (!unchanged) {
    state.keystrokes.clear();
    ++state.packet;
    state.pressed = 0;
    state.repeat_input = -1;
    state.player = index;
    state.profile = player ? std::optional<Player>(*player) : std::nullopt;
  }
  static_assert(sizeof(local.gamepad) == sizeof(state.last_gamepad));
  // The test for 0 makes the first read of an unmapped device packet 1 even when the pad is all
  // zeros and so equals the initial image.
  if (state.packet == 0 || std::memcmp(&local.gamepad, state.last_gamepad.data(), state.last_gamepad.size()) != 0) {
    ++state.packet;
    std::memcpy(state.last_gamepad.data(), &local.gamepad, state.last_gamepad.size());
  }
  // Replaces the wrapped driver's number, because changes are counted after mapping: movement
  // inside a deadzone leaves the number as it was.
  local.packet_number = state.packet;
  if (out) *out = local;
  return vantor::input::kSuccess;
}

// Lets the wrapped driver fill caps, then rewrites the gamepad part to show what the player's
// bindings can produce. With version 0 and no player the report stays as it came.
uint32_t Driver::ReadCapabilities(DeviceId id, uint32_t flags, vantor::input::X_INPUT_CAPABILITIES* caps) {
  uint32_t status = inner_->ReadCapabilities(id, flags, caps);
  if (status != vantor::input::kSuccess || !caps) return status;

  std::shared_ptr<const Config> config = Current();
  std::lock_guard lock(mutex_);
  const Player* player = PlayerForDevice(device_keys_, *config, id);
  if (!player) return config->version != 0 ? vantor::input::kDeviceNotConnected : vantor::input::kSuccess;
  auto key = device_keys_.find(id);
  const bool keyboard = key != device_keys_.end() && key->second == kKeyboardKey;

  // Copied first because the bindings are checked against the device's own report, which is
  // overwritten further down.
  const X_INPUT_GAMEPAD reported = caps->gamepad;
  const std::array<bool, 6> axis_reported = {
      int16_t(reported.thumb_lx) != 0, int16_t(reported.thumb_ly) != 0, int16_t(reported.thumb_rx) != 0,
      int16_t(reported.thumb_ry) != 0, reported.left_trigger != 0,      reported.right_trigger != 0};
  std::array<bool, kBindingCount> available{};
  for (size_t i = 0; i < kBindingCount; ++i) {
    if (keyboard) {
      // One usable key in the list is enough to make the binding available.
      for (const std::string& piece : SplitKeys(player->keys[i])) {
        if (KeyPieceCounts(piece, player->mouse)) available[i] = true;
      }
    } else {
      const PadSource& s = player->pad[i];
      if (s.kind == kPadButton) {
        available[i] = (uint16_t(reported.buttons) & static_cast<uint32_t>(s.code)) != 0;
      } else if (s.kind == kPadAxis && static_cast<uint32_t>(s.code) < 6) {
        available[i] = axis_reported[static_cast<size_t>(s.code)];
      }
    }
  }

  X_INPUT_GAMEPAD pad{};
  uint16_t buttons = 0;
  for (const BindingBit& b : kBindingBits) {
    if (available[b.binding]) buttons |= b.bit;
  }
  if (keyboard ? !vantor::cvar::GetFlagByName("keybind_guide").empty() : (uint16_t(reported.buttons) & 0x0400)) {
    buttons |= 0x0400;
  }
  pad.buttons = buttons;
  pad.left_trigger = available[kBindLeftTrigger] ? 0xFF : 0;
  pad.right_trigger = available[kBindRightTrigger] ? 0xFF : 0;
  // Either direction alone makes the whole axis count as present, for example a stick with only
  // its left side bound.
  auto stick = [&](size_t a, size_t b) -> int16_t { return (available[a] || available[b]) ? 0x7FFF : 0; };
  pad.thumb_lx = stick(kBindLeftStickLeft, kBindLeftStickRight);
  pad.thumb_ly = stick(kBindLeftStickUp, kBindLeftStickDown);
  pad.thumb_rx = stick(kBindRightStickLeft, kBindRightStickRight);
  pad.thumb_ry = stick(kBindRightStickUp, kBindRightStickDown);
  caps->gamepad = pad;

  uint16_t caps_flags = caps->flags;
  constexpr uint16_t kNavigation = 0x0001 | 0x0002 | 0x0004 | 0x0008 | 0x0010 | 0x0020;
  // All six bits, the D-pad, Start and Back, must be producible; losing a single one sets the
  // flag. It is also cleared explicitly, since the wrapped driver may have set it.
  if ((buttons & kNavigation) != kNavigation) {
    caps_flags |= vantor::input::kCapsNoNavigation;
  } else {
    caps_flags &= ~vantor::input::kCapsNoNavigation;
  }
  if (keyboard) {
    caps->vibration.left_motor_speed = 0;
    caps->vibration.right_motor_speed = 0;
    caps_flags &= ~vantor::input::kCapsFfbSupported;
  }
  caps->flags = caps_flags;
  return vantor::input::kSuccess;
}

uint32_t Driver::WriteVibration(DeviceId id, vantor::input::X_INPUT_VIBRATION* vibration) {
  std::shared_ptr<const Config> config = Current();
  vantor::input::X_INPUT_VIBRATION copy{};
  // Scaling works on a copy, so the caller's structure keeps its values.
  if (vibration) copy = *vibration;
  {
    std::lock_guard lock(mutex_);
    const Player* player = PlayerForDevice(device_keys_, *config, id);
    if (!player && config->version != 0) return vantor::input::kDeviceNotConnected;
    // While the menu owns the input the request is reported as done but never reaches the motors.
    if (quenmark::MenuOwnsInput.load()) return vantor::input::kSuccess;
    if (player) {
      // A strength of 0.5 turns 40000 into 20000. The strength must lie between 0 and 1 for the
      // result to fit 16 bits.
      copy.left_motor_speed = static_cast<uint16_t>(std::lround(uint16_t(copy.left_motor_speed) * player->rumble_low));
      copy.right_motor_speed =
          static_cast<uint16_t>(std::lround(uint16_t(copy.right_motor_speed) * player->rumble_high));
    }
  }
  return inner_->WriteVibration(id, vibration ? &copy : nullptr);
}

uint32_t Driver::ReadKeystroke(DeviceId id, uint32_t, vantor::input::X_INPUT_KEYSTROKE* out) {
  vantor::input::X_INPUT_STATE local{};
  // Must come before the lock: ReadState takes the same mutex, which is not recursive. It also
  // resets the keystroke state if the profile has changed.
  uint32_t status = ReadState(id, &local);
  if (status != vantor::input::kSuccess) return status;

  std::lock_guard lock(mutex_);
  DeviceState& state = device_states_[id];
  const uint32_t mask = PressedMask(local.gamepad);
  const int64_t now = clock_();
  auto queue = [&](uint16_t vk, uint16_t flags) {
    if (state.keystrokes.size() < kMaxQueued) state.keystrokes.push_back(KeystrokeImage(vk, flags));
  };
  // Bits that differ from the last call are the presses and releases since then; a press and
  // release between two calls goes unseen.
  const uint32_t changed = state.pressed ^ mask;
  for (int i = 0; i < 32; ++i) {
    if (!(changed & (1u << i))) continue;
    const bool down = mask & (1u << i);
    queue(PadKeystrokeCodes[i], down ? vantor::input::kKeystrokeKeyDown : vantor::input::kKeystrokeKeyUp);
    if (down) {
      // Only one input repeats at a time. If several go down in one call, the highest bit is the
      // one that stays.
      state.repeat_input = i;
      state.repeat_deadline = now + kRepeatDelay;
    }
  }
  state.pressed = mask;
  if (mask == 0) {
    state.repeat_input = -1;
  } else if (state.repeat_input >= 0) {
    // Releasing the repeating input ends the repeat, even if others are still held; none of them
    // takes over.
    if (!(mask & (1u << state.repeat_input))) {
      state.repeat_input = -1;
    } else if (now >= state.repeat_deadline) {
      queue(PadKeystrokeCodes[state.repeat_input], vantor::input::kKeystrokeKeyDown | vantor::input::kKeystrokeRepeat);
      // Counted from now, not from the missed deadline, so a late call queues one repeat and not a
      // burst.
      state.repeat_deadline = now + kRepeatInterval;
    }
  }
  if (state.keystrokes.empty()) return vantor::input::kEmpty;
  // Each call hands out one event, so a caller empties the queue by calling until kEmpty. The
  // event is removed even when out is null.
  if (out) std::memcpy(out, state.keystrokes.front().data(), sizeof *out);
  state.keystrokes.pop_front();
  return vantor::input::kSuccess;
}

void Driver::ExtraOperation() { inner_->ExtraOperation(); }

void Assignment::OnDevicesChanged(const std::vector<vantor::input::DeviceInfo>& devices) {
  std::lock_guard lock(mutex_);
  devices_ = devices;
  // The fallback is kept up to date at all times, so it has the device list ready whenever version
  // 0 applies.
  fallback_.OnDevicesChanged(devices);
}

void Assignment::DevicesForUser(uint32_t user, std::vector<DeviceId>& out) {
  out.clear();
  if (user > 3) return;
  std::shared_ptr<const Config> config = Current();
  std::lock_guard lock(mutex_);
  if (config->version == 0) {
    fallback_.DevicesForUser(user, out);
    return;
  }
  const std::string& selection = config->players[user].device;
  // From here an empty out means the user has no device.
  if (selection.empty()) return;
  if (selection == "auto") {
    std::vector<std::string> candidates;
    for (const auto& d : devices_) {
      if (!d.excluded) candidates.push_back(d.key);
    }
    const std::string chosen = PickAutoDevice(*config, candidates);
    const bool keyboard_free = IsUnclaimed(*config, kKeyboardKey);
    for (const auto& d : devices_) {
      // An "auto" player can get two devices at once: the chosen one and, if nobody claims it, the
      // keyboard.
      if ((!chosen.empty() && d.key == chosen) || (d.key == kKeyboardKey && keyboard_free)) out.push_back(d.id);
    }
    return;
  }
  for (const auto& d : devices_) {
    if (d.key == selection) out.push_back(d.id);
  }
  // Two devices with the same key cannot be told apart, so neither is assigned.
  if (out.size() > 1) out.clear();
}

void ForwardActiveCallback(vantor::input::InputDriver& decorator, vantor::input::InputDriver& inner) {
  vantor::input::InputDriver* self = &decorator;
  // The callback holds a plain pointer, so the decorator must live as long as inner may call it.
  // Its own callback is looked up at each call, so one set later still takes effect.
  inner.set_active_callback([self] {
    const auto& own = self->active_callback();
    return !own || own();
  });
}

std::unique_ptr<vantor::input::InputDriver> MakeDriver(std::unique_ptr<vantor::input::InputDriver> inner) {
  auto driver = std::make_unique<Driver>(std::move(inner));
  // The driver already sits at its final heap address here, so the captured pointer stays valid
  // when the unique_ptr is returned. inner must not be null.
  ForwardActiveCallback(*driver, *driver->inner());
  return driver;
}

std::unique_ptr<vantor::input::DeviceAssignment> MakeAssignment() { return std::make_unique<Assignment>(); }

}  // namespace quenmark::controls
