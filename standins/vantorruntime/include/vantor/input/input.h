// Guest XInput records (big-endian, as the title lays them out), result codes,
// and the records of the devices the drivers list.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vantor/byte_order.h"

namespace vantor::input {

// Result codes of the driver operations.
inline constexpr uint32_t kSuccess = 0;
inline constexpr uint32_t kDeviceNotConnected = 1167;
inline constexpr uint32_t kEmpty = 4306;  // no keystroke queued

// XInput button bits.
enum : uint16_t {
  kButtonDpadUp = 0x0001,
  kButtonDpadDown = 0x0002,
  kButtonDpadLeft = 0x0004,
  kButtonDpadRight = 0x0008,
  kButtonStart = 0x0010,
  kButtonBack = 0x0020,
  kButtonLeftThumb = 0x0040,
  kButtonRightThumb = 0x0080,
  kButtonLeftShoulder = 0x0100,
  kButtonRightShoulder = 0x0200,
  kButtonGuide = 0x0400,
  kButtonA = 0x1000,
  kButtonB = 0x2000,
  kButtonX = 0x4000,
  kButtonY = 0x8000,
};

// Keystroke flags and capability flags.
inline constexpr uint16_t kKeystrokeKeyDown = 0x0001;
inline constexpr uint16_t kKeystrokeKeyUp = 0x0002;
inline constexpr uint16_t kKeystrokeRepeat = 0x0004;
inline constexpr uint16_t kCapsFfbSupported = 0x0001;
inline constexpr uint16_t kCapsNoNavigation = 0x0010;

#pragma pack(push, 1)
struct X_INPUT_GAMEPAD {
  be<uint16_t> buttons;
  uint8_t left_trigger;
  uint8_t right_trigger;
  be<int16_t> thumb_lx;
  be<int16_t> thumb_ly;
  be<int16_t> thumb_rx;
  be<int16_t> thumb_ry;
};
static_assert(sizeof(X_INPUT_GAMEPAD) == 12);

struct X_INPUT_STATE {
  be<uint32_t> packet_number;
  X_INPUT_GAMEPAD gamepad;
};
static_assert(sizeof(X_INPUT_STATE) == 16);

struct X_INPUT_VIBRATION {
  be<uint16_t> left_motor_speed;
  be<uint16_t> right_motor_speed;
};
static_assert(sizeof(X_INPUT_VIBRATION) == 4);

struct X_INPUT_CAPABILITIES {
  uint8_t type;
  uint8_t sub_type;
  be<uint16_t> flags;
  X_INPUT_GAMEPAD gamepad;
  X_INPUT_VIBRATION vibration;
};
static_assert(sizeof(X_INPUT_CAPABILITIES) == 20);

struct X_INPUT_KEYSTROKE {
  be<uint16_t> virtual_key;
  be<uint16_t> unicode;
  be<uint16_t> flags;
  uint8_t user_index;
  uint8_t hid_code;
};
static_assert(sizeof(X_INPUT_KEYSTROKE) == 8);
#pragma pack(pop)

// The names the program uses for the records.
using XINPUT_GAMEPAD = X_INPUT_GAMEPAD;
using XINPUT_STATE = X_INPUT_STATE;
using XINPUT_VIBRATION = X_INPUT_VIBRATION;
using XINPUT_CAPABILITIES = X_INPUT_CAPABILITIES;
using XINPUT_KEYSTROKE = X_INPUT_KEYSTROKE;

using DeviceId = uint64_t;

enum class DeviceKind : uint32_t { kGamepad = 0, kKeyboardMouse = 1, kOther = 2 };

struct DeviceInfo {
  DeviceId id = 0;
  uint32_t kind = 0;  // a DeviceKind
  std::string name;   // display name
  std::string detail;  // driver's description (for example the SDL mapping's name)
  bool excluded = false;  // never chosen for an "auto" player
  std::string key;        // the text a player's device selection names
  bool transient = false;  // the key is valid for this run only
};

// The per-run token that ids of devices without a serial or path carry.
const std::string& DeviceSessionToken();

// Which devices serve which of the four users.
class DeviceAssignment {
 public:
  virtual ~DeviceAssignment() = default;
  virtual void OnDevicesChanged(const std::vector<DeviceInfo>& devices) = 0;
  virtual void DevicesForUser(uint32_t user, std::vector<DeviceId>& out) = 0;
};

// The default assignment: four slots. A device that appears goes to the first
// empty slot (excluded devices never do); keyboard-and-mouse devices serve
// user 0 beside whatever pad it has. A slot whose device goes away is emptied.
class SlotAssignment final : public DeviceAssignment {
 public:
  SlotAssignment() = default;
  void OnDevicesChanged(const std::vector<DeviceInfo>& devices) override;
  void DevicesForUser(uint32_t user, std::vector<DeviceId>& out) override;
  const std::array<std::optional<DeviceId>, 4>& slots() const { return slots_; }

 private:
  std::array<std::optional<DeviceId>, 4> slots_{};
  std::vector<DeviceId> keyboards_;
};

// 64-bit id of a device key, stable across runs (XXH3 of the text).
DeviceId DeviceIdForKey(const std::string& key);

}  // namespace vantor::input
