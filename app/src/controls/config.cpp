/*
 * Holds the default bindings, the rules a configuration must meet, and the one current
 * configuration of the process. Publish runs Validate, which is Refusal with the text thrown away,
 * then swaps in a private copy that Current hands out by shared pointer. Upgrade, ResetPlayer and
 * AssignDevice edit a caller's own record, so their changes reach readers only after that record
 * is published. The tables here are indexed by Binding, and the order of their entries must match
 * that enum.
 */
#include "controls/config.h"

#include <atomic>
#include <bit>
#include <cmath>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace quenmark::controls {
namespace {

// Refusal builds its pad messages from these names, so entry 6 must name the same control as
// kBindLeftTrigger and as entry 6 of the default tables.
constexpr std::array<const char*, kBindingCount> kBindingNames = {
    "keybind_a",           "keybind_b",           "keybind_x",           "keybind_y",
    "keybind_left_shoulder", "keybind_right_shoulder", "keybind_left_trigger", "keybind_right_trigger",
    "keybind_lstick_press", "keybind_rstick_press", "keybind_start",       "keybind_back",
    "keybind_lstick_up",   "keybind_lstick_down", "keybind_lstick_left", "keybind_lstick_right",
    "keybind_rstick_up",   "keybind_rstick_down", "keybind_rstick_left", "keybind_rstick_right",
    "keybind_dpad_up",     "keybind_dpad_down",   "keybind_dpad_left",   "keybind_dpad_right",
};

constexpr std::array<const char*, 12> kPadInputNames = {
    "A", "B", "X", "Y", "LB", "RB", "LT", "RT", "L3", "R3", "Start", "Back",
};

// The sign has no direction to give for a button, but it must still be 1 or -1 to pass
// ValidPadSource.
constexpr PadSource Button(int32_t bit) { return {kPadButton, bit, 1}; }
constexpr PadSource Axis(int32_t index, int32_t sign) { return {kPadAxis, index, sign}; }

// Opposite stick directions share an axis and differ only in sign: left stick up is axis 1 with
// sign 1, down is axis 1 with sign -1. This relies on readings having up as positive.
constexpr std::array<PadSource, kBindingCount> kDefaultPad = {
    Button(0x1000), Button(0x2000), Button(0x4000), Button(0x8000),  // A B X Y
    Button(0x0100), Button(0x0200),                                   // shoulders
    Axis(4, 1),     Axis(5, 1),                                       // triggers
    Button(0x0040), Button(0x0080),                                   // stick presses
    Button(0x0010), Button(0x0020),                                   // Start, Back
    Axis(1, 1),     Axis(1, -1),    Axis(0, -1),    Axis(0, 1),       // left stick
    Axis(3, 1),     Axis(3, -1),    Axis(2, -1),    Axis(2, 1),       // right stick
    Button(0x0001), Button(0x0002), Button(0x0004), Button(0x0008),  // D-pad
};

// Finite, not negative (-0.0 counts as zero) and at most the limit.
bool InRange(double value, double limit) { return std::isfinite(value) && value >= 0.0 && value <= limit; }

bool ValidPadSource(const PadSource& source) {
  if (source.sign != 1 && source.sign != -1) return false;
  // The unsigned cast checks both ends at once: -1 becomes 4294967295 and fails the same test as
  // 6.
  if (source.kind == kPadAxis) return static_cast<uint32_t>(source.code) <= 5;
  if (source.kind == kPadButton) {
    // Exactly one bit may be set, so 0x1000 passes while 0x3000, two buttons at once, is refused.
    // The range test comes first and keeps out zero and negative codes.
    return source.code >= 1 && source.code <= 0xFFFF && std::has_single_bit(static_cast<uint32_t>(source.code));
  }
  return true;
}

// Built before main and released by a static destructor at exit.
std::atomic<std::shared_ptr<const Config>> current_config{std::make_shared<const Config>()};

}  // namespace

Player::Player() : pad(kDefaultPad), keys(DefaultPlayerKeys()) {}

// The comparison is written out by hand, so a field added to Player must be added here too, or
// records that differ only in it compare equal.
bool Player::operator==(const Player& other) const {
  return device == other.device && device_name == other.device_name && pad == other.pad && keys == other.keys &&
         deadzones == other.deadzones && mouse == other.mouse && left_stick == other.left_stick &&
         right_stick == other.right_stick && left_trigger == other.left_trigger &&
         right_trigger == other.right_trigger && sensitivity == other.sensitivity &&
         rumble_low == other.rumble_low && rumble_high == other.rumble_high;
}

bool Validate(const Config& config) { return Refusal(config).empty(); }

std::string Refusal(const Config& config) {
  // The cast turns a negative version into a large number, so -1 is refused along with 2 and
  // above.
  if (static_cast<uint32_t>(config.version) > 1) {
    return fmt::format("version under [controls]: {} is not known", config.version);
  }
  for (size_t i = 0; i < kPlayerCount; ++i) {
    const Player& p = config.players[i];
    // Players are counted from 0 in the code but from 1 in the message, so i = 0 reports
    // [controls.player1].
    const auto refused = [i](std::string_view key, const auto& value, std::string_view why) {
      return fmt::format("{} under [controls.player{}]: {} {}", key, i + 1, value, why);
    };
    if (!std::isfinite(p.sensitivity) || p.sensitivity < 0.01 || p.sensitivity > 10.0) {
      return refused("sensitivity", p.sensitivity, "is out of range");
    }
    const std::pair<std::string_view, double> limited[] = {
        {"left_stick", p.left_stick},   {"right_stick", p.right_stick}, {"left_trigger", p.left_trigger},
        {"right_trigger", p.right_trigger}, {"rumble_low", p.rumble_low},   {"rumble_high", p.rumble_high}};
    for (const auto& [key, value] : limited) {
      // Stick and trigger deadzones stop at 0.95, rumble strengths at 1.0. A value of 0.97 is
      // therefore refused for left_stick but accepted for rumble_low.
      if (!InRange(value, key.starts_with("rumble") ? 1.0 : 0.95)) return refused(key, value, "is out of range");
    }
    for (size_t binding = 0; binding < p.pad.size(); ++binding) {
      if (!ValidPadSource(p.pad[binding])) {
        return refused(fmt::format("pad.{}", KeyBindingName(binding)), "the value", "is not a pad input");
      }
    }
    // Several players may have no device, but a non-empty selection must be unique. That includes
    // "auto", so at most one player can use it. Only earlier players are compared, which makes the
    // later of two duplicates the one reported.
    if (!p.device.empty()) {
      for (size_t j = 0; j < i; ++j) {
        if (config.players[j].device == p.device) {
          return refused("device", fmt::format("'{}'", p.device),
                         fmt::format("is already player {}'s", j + 1));
        }
      }
    }
  }
  return {};
}

Config Upgrade(Config config) {
  if (config.version != 0) return config;
  // Selections in a version-0 record are dropped for every player before player 0 gets "auto";
  // bindings and other settings are kept.
  for (Player& p : config.players) {
    p.device.clear();
    p.device_name.clear();
  }
  AssignDevice(config, 0, "auto", "");
  config.version = kCurrentVersion;
  return config;
}

void ResetPlayer(Player& player) {
  // Both strings must be moved out before the assignment below, which overwrites the whole player.
  std::string device = std::move(player.device);
  std::string name = std::move(player.device_name);
  player = Player();
  player.device = std::move(device);
  player.device_name = std::move(name);
}

void AssignDevice(Config& config, size_t player, const std::string& device, const std::string& name) {
  if (player >= kPlayerCount) return;
  // An empty selection is not taken from anyone, since any number of players may be without a
  // device. A non-empty one is cleared wherever it is found first, which keeps the uniqueness that
  // Refusal demands.
  if (!device.empty()) {
    for (Player& p : config.players) {
      if (p.device == device) {
        p.device.clear();
        p.device_name.clear();
      }
    }
  }
  config.players[player].device = device;
  config.players[player].device_name = name;
}

std::shared_ptr<const Config> Current() { return current_config.load(std::memory_order_seq_cst); }

bool Publish(const Config& config) {
  if (!Validate(config)) return false;
  // Readers that already hold the previous record keep it intact, because the store replaces the
  // pointer and never edits a published Config.
  current_config.store(std::make_shared<const Config>(config), std::memory_order_seq_cst);
  return true;
}

const std::array<std::string, kBindingCount>& DefaultKeyBindings() {
  static const std::array<std::string, kBindingCount> keys = {
      "Space",   "E,Backspace", "LMB,J",     "RMB,K",     "Q",    "R",    "Control", "Shift",
      "C",       "MMB,V",       "Return,Escape", "Tab",   "W",    "S",    "A",       "D",
      "Up",      "Down",        "Left",      "Right",     "1,Numpad8", "2,Numpad2", "3,Numpad4", "4,Numpad6",
  };
  return keys;
}

const std::array<std::string, kBindingCount>& DefaultPlayerKeys() {
  // Built once, on first use, by appending to a copy of the plain defaults, so right stick up
  // becomes "Up,MouseUp". DefaultKeyBindings itself stays without mouse movement.
  static const std::array<std::string, kBindingCount> keys = [] {
    std::array<std::string, kBindingCount> k = DefaultKeyBindings();
    k[kBindRightStickUp] += ",MouseUp";
    k[kBindRightStickDown] += ",MouseDown";
    k[kBindRightStickLeft] += ",MouseLeft";
    k[kBindRightStickRight] += ",MouseRight";
    return k;
  }();
  return keys;
}

const std::array<PadSource, kBindingCount>& DefaultPadSources() { return kDefaultPad; }

std::string KeyBindingName(size_t index) { return index < kBindingCount ? kBindingNames[index] : std::string(); }

std::string PadInputName(size_t index) { return index < kPadInputNames.size() ? kPadInputNames[index] : std::string(); }

}  // namespace quenmark::controls
