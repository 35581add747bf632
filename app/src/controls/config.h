// The controls configuration: a format version and four player records, each
// choosing an input device and carrying that player's pad bindings, key lists,
// deadzones, mouse settings and rumble strengths. Published process-wide as an
// immutable record that the input drivers read without locks.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace quenmark::controls {

inline constexpr size_t kBindingCount = 24;
inline constexpr size_t kPlayerCount = 4;

// Binding indices, in the fixed order used everywhere (names "keybind_a" ..).
enum Binding : size_t {
  kBindA = 0,
  kBindB,
  kBindX,
  kBindY,
  kBindLeftShoulder,
  kBindRightShoulder,
  kBindLeftTrigger,
  kBindRightTrigger,
  kBindLeftStickPress,
  kBindRightStickPress,
  kBindStart,
  kBindBack,
  kBindLeftStickUp,
  kBindLeftStickDown,
  kBindLeftStickLeft,
  kBindLeftStickRight,
  kBindRightStickUp,
  kBindRightStickDown,
  kBindRightStickLeft,
  kBindRightStickRight,
  kBindDpadUp,
  kBindDpadDown,
  kBindDpadLeft,
  kBindDpadRight,
};

// One pad binding. kind 0 none, 1 button (code is one XInput button bit),
// 2 axis (code 0..5: left X, left Y, right X, right Y, left trigger, right
// trigger; sign is the direction that counts as pressed).
struct PadSource {
  int32_t kind = 0;
  int32_t code = 0;
  int32_t sign = 1;

  bool operator==(const PadSource&) const = default;
};

inline constexpr int32_t kPadNone = 0;
inline constexpr int32_t kPadButton = 1;
inline constexpr int32_t kPadAxis = 2;

struct Player {
  std::string device;       // a device id, "auto", or empty (no device)
  std::string device_name;  // shown while the device is absent
  std::array<PadSource, kBindingCount> pad;
  std::array<std::string, kBindingCount> keys;
  bool deadzones = true;
  bool mouse = true;
  double left_stick = 0.15;
  double right_stick = 0.15;
  double left_trigger = 0.05;
  double right_trigger = 0.05;
  double sensitivity = 1.0;
  double rumble_low = 1.0;
  double rumble_high = 1.0;

  // A player with the default bindings and settings and no device.
  Player();

  // Every field equal; floating values compare exactly (NaN never equals).
  bool operator==(const Player& other) const;
};

struct Config {
  int32_t version = 0;  // 0 the oldest layout, 1 current
  std::array<Player, kPlayerCount> players;

  Config() = default;  // version 0, four default players
};

inline constexpr int32_t kCurrentVersion = 1;

bool Validate(const Config& config);
// Why Validate refuses the record, naming the first value it refuses as the
// file has it ("sensitivity under [controls.player1]: 50 is out of range");
// empty for a valid record.
std::string Refusal(const Config& config);
// Upgrades a version-0 record (player 0 on "auto", version 1); other versions
// come back unchanged.
Config Upgrade(Config config);
// Every field back to its default except device and device_name.
void ResetPlayer(Player& player);
// Gives the selection to one player, taking it from any other player that had
// it. An index above 3 is ignored.
void AssignDevice(Config& config, size_t player, const std::string& device, const std::string& name);

// The current configuration (never null); the pointer keeps its version alive.
std::shared_ptr<const Config> Current();
// Publishes a valid record as current without touching the runtime's
// keyboard-and-mouse profile; Apply (apply.h) does both.
bool Publish(const Config& config);

const std::array<std::string, kBindingCount>& DefaultKeyBindings();
const std::array<std::string, kBindingCount>& DefaultPlayerKeys();
const std::array<PadSource, kBindingCount>& DefaultPadSources();

// "keybind_a" .. "keybind_dpad_right"; empty above 23.
std::string KeyBindingName(size_t index);
// "A", "B", "X", "Y", "LB", "RB", "LT", "RT", "L3", "R3", "Start", "Back";
// empty above 11.
std::string PadInputName(size_t index);

}  // namespace quenmark::controls
