/*
 * Holds the input logic that does not depend on a particular pad backend. Device keys are hashed
 * into ids, the slot assignment maps those ids to users as devices come and go, and the keystroke
 * queue turns successive pad states into press, release and repeat events. The queue has no timer
 * of its own: repeats appear only when Update is called, so it must be fed regularly, also while
 * nothing changes.
 */
#include <xxhash.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>

#include "vantor/cvar.h"
#include "vantor/input/drivers.h"
#include "vantor/input/input.h"

// Settings the input drivers and the program's controls read by name.
VANTOR_DEFINE_string(input_backend, "sdl", "Input", "Pad backend: 'sdl' for SDL game controllers, 'xinput' for XInput");
VANTOR_DEFINE_bool(guide_button, false, "Input", "Report the pads' guide button to the title");
VANTOR_DEFINE_string(hid_mappings_file, "", "Input", "A file of SDL game-controller mappings to add");
VANTOR_DEFINE_string(keybind_guide, "", "Input", "Keys that press the guide button (comma-separated)");

namespace vantor::input {

// Made once at first use and constant for the rest of the process. The buffer holds 16 hex digits
// and the terminator.
const std::string& DeviceSessionToken() {
  static const std::string token = [] {
    std::random_device random;
    uint64_t value = (static_cast<uint64_t>(random()) << 32) ^ random() ^
                     static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    char text[17];
    std::snprintf(text, sizeof(text), "%016llx", static_cast<unsigned long long>(value));
    return std::string(text);
  }();
  return token;
}

DeviceId DeviceIdForKey(const std::string& key) {
  DeviceId id = XXH3_64bits(key.data(), key.size());
  // Keeps 0 out of the range of ids by moving it to 1.
  return id == 0 ? 1 : id;
}

// Slots of departed devices are freed before new ones are placed, and a device that stays keeps
// its slot. With pads in slots 0 and 1, losing the first leaves the second in slot 1, and the next
// newcomer gets slot 0.
void SlotAssignment::OnDevicesChanged(const std::vector<DeviceInfo>& devices) {
  auto present = [&](DeviceId id) {
    return std::any_of(devices.begin(), devices.end(), [&](const DeviceInfo& d) { return d.id == id; });
  };
  for (auto& slot : slots_) {
    if (slot && !present(*slot)) slot.reset();
  }
  keyboards_.clear();
  for (const DeviceInfo& device : devices) {
    if (device.kind == static_cast<uint32_t>(DeviceKind::kKeyboardMouse)) {
      keyboards_.push_back(device.id);
      continue;
    }
    // Only bars a new assignment; a device that already has a slot keeps it.
    if (device.excluded) continue;
    bool assigned = std::any_of(slots_.begin(), slots_.end(), [&](const auto& s) { return s && *s == device.id; });
    if (assigned) continue;
    for (auto& slot : slots_) {
      if (!slot) {
        slot = device.id;
        break;
      }
    }
  }
}

// Keyboards go to user 0 only, listed after that user's pad. `out` is cleared even for a user out
// of range.
void SlotAssignment::DevicesForUser(uint32_t user, std::vector<DeviceId>& out) {
  out.clear();
  if (user > 3) return;
  if (slots_[user]) out.push_back(*slots_[user]);
  if (user == 0) out.insert(out.end(), keyboards_.begin(), keyboards_.end());
}

namespace {

// Bit order of the pad keystrokes: A, B, X, Y, left shoulder, right shoulder,
// left trigger, right trigger, D-pad up, down, left, right, stick presses,
// Start, Back.
struct PadKey {
  uint16_t button;  // 0 for the triggers
  uint16_t virtual_key;
};
// The position in this table is the bit number in the pressed mask, and Update picks the left
// trigger by its index 6, so entries cannot be reordered alone.
constexpr PadKey kPadKeys[] = {
    {kButtonA, 0x5800},          {kButtonB, 0x5801},         {kButtonX, 0x5802},         {kButtonY, 0x5803},
    {kButtonLeftShoulder, 0x5805}, {kButtonRightShoulder, 0x5804}, {0, 0x5806},          {0, 0x5807},
    {kButtonDpadUp, 0x5810},     {kButtonDpadDown, 0x5811},  {kButtonDpadLeft, 0x5812},  {kButtonDpadRight, 0x5813},
    {kButtonLeftThumb, 0x5816},  {kButtonRightThumb, 0x5817}, {kButtonStart, 0x5814},    {kButtonBack, 0x5815},
};

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

X_INPUT_KEYSTROKE MakeKeystroke(uint16_t vk, uint16_t flags) {
  X_INPUT_KEYSTROKE k{};
  k.virtual_key = vk;
  k.unicode = 0;
  k.flags = flags;
  k.user_index = 0;
  k.hid_code = 0;
  return k;
}

}  // namespace

void PadKeystrokeQueue::Update(uint16_t buttons, uint8_t left_trigger, uint8_t right_trigger) {
  uint32_t mask = 0;
  for (size_t i = 0; i < std::size(kPadKeys); ++i) {
    // A trigger counts as down from 31 upward.
    bool down = kPadKeys[i].button ? (buttons & kPadKeys[i].button) != 0
                                   : (i == 6 ? left_trigger : right_trigger) > 30;
    if (down) mask |= 1u << i;
  }
  int64_t now = NowNs();
  for (size_t i = 0; i < std::size(kPadKeys); ++i) {
    uint32_t bit = 1u << i;
    if ((mask ^ pressed_) & bit) {
      // A full queue drops the stroke, but the pressed state below still moves on.
      if (queue_.size() < 128) {
        queue_.push_back(MakeKeystroke(kPadKeys[i].virtual_key, (mask & bit) ? kKeystrokeKeyDown : kKeystrokeKeyUp));
      }
      if (mask & bit) {
        repeat_bit_ = static_cast<int>(i);
        repeat_deadline_ns_ = now + 400'000'000;
      }
    }
  }
  pressed_ = mask;
  // Only the button pressed last repeats; releasing it ends the repeat even while others are held.
  if (repeat_bit_ >= 0 && !(mask & (1u << repeat_bit_))) repeat_bit_ = -1;
  if (repeat_bit_ >= 0 && now >= repeat_deadline_ns_) {
    if (queue_.size() < 128) {
      queue_.push_back(MakeKeystroke(kPadKeys[repeat_bit_].virtual_key, kKeystrokeKeyDown | kKeystrokeRepeat));
    }
    // Counted from now, not from the missed deadline, so a late call yields one repeat and no
    // burst. The first comes after 400 ms, later ones 100 ms apart.
    repeat_deadline_ns_ = now + 100'000'000;
  }
}

bool PadKeystrokeQueue::Pop(X_INPUT_KEYSTROKE* out) {
  if (queue_.empty()) return false;
  // With a null `out` the stroke is still removed.
  if (out) *out = queue_.front();
  queue_.erase(queue_.begin());
  return true;
}

void PadKeystrokeQueue::Clear() {
  queue_.clear();
  // A button held across Clear is seen as newly pressed by the next Update.
  pressed_ = 0;
  repeat_bit_ = -1;
}

}  // namespace vantor::input
