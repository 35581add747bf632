/*
 * Turns held keys, mouse buttons and mouse motion into a virtual gamepad. The current profile
 * gives each binding a comma-separated list of inputs; CurrentGamepad tests the lists against a
 * snapshot of the shared state and sums the results into buttons, triggers and sticks. ReadState
 * and ReadKeystroke both build on that step. The profile and the time of the last camera hook call
 * are shared by the whole process, while the packet number and the keystroke queue belong to the
 * driver and are guarded by its mutex.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>

#include "mnk_state.h"
#include "vantor/input/drivers.h"
#include "vantor/input/mnk.h"
#include "vantor/ui/binds.h"

namespace vantor::input::mnk {
namespace {

std::mutex& ProfileMutex() {
  static std::mutex mutex;
  return mutex;
}

std::shared_ptr<const Profile>& ProfileSlot() {
  // Stays empty until SetProfile fills it; GetProfile falls back to the default meanwhile.
  static std::shared_ptr<const Profile> profile;
  return profile;
}

std::atomic<int64_t>& LastHookNs() {
  // Steady-clock nanoseconds of the last hook call, with 0 meaning that there was none.
  static std::atomic<int64_t> last{0};
  return last;
}

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The pad output of each binding: a button bit, or a trigger / stick direction.
enum class Output { kButton, kLeftTrigger, kRightTrigger, kLeftStick, kRightStick };
struct BindingTarget {
  Output output;
  uint16_t button;
  int8_t dx;  // stick direction
  int8_t dy;
};
// Indexed by the same binding number as Profile::keys, so the order here must match the key lists.
// Entry 12, for example, is left stick up (dy 1), which DefaultProfile binds to W.
constexpr BindingTarget kTargets[kBindingCount] = {
    {Output::kButton, kButtonA, 0, 0},
    {Output::kButton, kButtonB, 0, 0},
    {Output::kButton, kButtonX, 0, 0},
    {Output::kButton, kButtonY, 0, 0},
    {Output::kButton, kButtonLeftShoulder, 0, 0},
    {Output::kButton, kButtonRightShoulder, 0, 0},
    {Output::kLeftTrigger, 0, 0, 0},
    {Output::kRightTrigger, 0, 0, 0},
    {Output::kButton, kButtonLeftThumb, 0, 0},
    {Output::kButton, kButtonRightThumb, 0, 0},
    {Output::kButton, kButtonStart, 0, 0},
    {Output::kButton, kButtonBack, 0, 0},
    {Output::kLeftStick, 0, 0, 1},
    {Output::kLeftStick, 0, 0, -1},
    {Output::kLeftStick, 0, -1, 0},
    {Output::kLeftStick, 0, 1, 0},
    {Output::kRightStick, 0, 0, 1},
    {Output::kRightStick, 0, 0, -1},
    {Output::kRightStick, 0, -1, 0},
    {Output::kRightStick, 0, 1, 0},
    {Output::kButton, kButtonDpadUp, 0, 0},
    {Output::kButton, kButtonDpadDown, 0, 0},
    {Output::kButton, kButtonDpadLeft, 0, 0},
    {Output::kButton, kButtonDpadRight, 0, 0},
};

// Strips spaces only, not tabs. The result points into the caller's text and must not outlive it.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// The numbers match the bits of Snapshot::mouse_buttons; 0 means the text names no mouse button.
// Matching is case-sensitive.
int MouseButtonOf(std::string_view piece) {
  if (piece == "LMB") return 1;
  if (piece == "RMB") return 2;
  if (piece == "MMB") return 3;
  if (piece == "X1MB") return 4;
  if (piece == "X2MB") return 5;
  return 0;
}

bool PiecePressed(std::string_view piece, const detail::Snapshot& s) {
  if (int b = MouseButtonOf(piece)) return (s.mouse_buttons & (1u << b)) != 0;
  auto chord = ui::ParseKeyChord(piece);
  // Text that does not parse counts as not pressed, and the bound keeps the lookup inside the
  // 256-entry key array.
  if (!chord || chord->key >= 256) return false;
  // Only the modifiers named by the chord are required. Others may be held too, so Shift does not
  // block a plain W.
  if (chord->ctrl && !s.keys[0x11]) return false;
  if (chord->shift && !s.keys[0x10]) return false;
  if (chord->alt && !s.keys[0x12]) return false;
  return s.keys[chord->key];
}

// The mouse motion of one read as a stick deflection 0..1 for a direction name.
float MouseAmount(std::string_view piece, float dx, float dy, double sensitivity) {
  float v = 0.0f;
  if (piece == "MouseRight") {
    v = dx;
  } else if (piece == "MouseLeft") {
    v = -dx;
  } else if (piece == "MouseUp") {
    v = -dy;
  } else if (piece == "MouseDown") {
    v = dy;
  }
  // At sensitivity 1, 20 units of motion give full deflection; 5 units at sensitivity 2 give 5 * 2
  // / 20 = 0.5. Motion the opposite way is negative and clamps to 0, leaving it to the opposite
  // binding. An unknown name also gives 0.
  return std::clamp(v * static_cast<float>(sensitivity) / 20.0f, 0.0f, 1.0f);
}

int16_t StickValue(float v) {
  v = std::clamp(v, -1.0f, 1.0f);
  // The int16_t range is lopsided, so each half has its own scale: -1 gives -32768, 1 gives 32767,
  // and 0.5 rounds from 16383.5 to 16384. The clamp above keeps the cast in range.
  return static_cast<int16_t>(std::lround(v * (v < 0 ? 32768.0f : 32767.0f)));
}

}  // namespace

const Profile& DefaultProfile() {
  static const Profile profile = [] {
    Profile p;
    p.active = true;
    const char* keys[kBindingCount] = {
        "Space", "E,Backspace", "LMB,J", "RMB,K", "Q", "R", "Control", "Shift",
        "C", "MMB,V", "Return,Escape", "Tab", "W", "S", "A", "D",
        "Up,MouseUp", "Down,MouseDown", "Left,MouseLeft", "Right,MouseRight", "1,Numpad8", "2,Numpad2",
        "3,Numpad4", "4,Numpad6",
    };
    for (size_t i = 0; i < kBindingCount; ++i) p.keys[i] = keys[i];
    return p;
  }();
  return profile;
}

// Readers that already hold the previous profile keep it alive through their own pointer. Passing
// null brings the default back.
void SetProfile(std::shared_ptr<const Profile> profile) {
  std::lock_guard lock(ProfileMutex());
  ProfileSlot() = std::move(profile);
}

std::shared_ptr<const Profile> GetProfile() {
  std::lock_guard lock(ProfileMutex());
  if (ProfileSlot()) return ProfileSlot();
  // The aliasing constructor with an empty owner yields a pointer that never deletes its target,
  // as the default profile is a static object.
  return std::shared_ptr<const Profile>(std::shared_ptr<const Profile>{}, &DefaultProfile());
}

void NoteMouseCameraHook() { LastHookNs() = NowNs(); }

bool MouseCameraHookActive() {
  int64_t last = LastHookNs().load();
  // The hook counts as active for 250 ms after its last call, so it has to keep reporting. The
  // test for 0 stops a hook that never ran from looking recent when the clock itself is near zero.
  return last != 0 && NowNs() - last < 250'000'000;
}

double MouseCameraSensitivity() { return GetProfile()->sensitivity; }

MnkInputDriver::MnkInputDriver(ui::Window* window, size_t window_z_order) : InputDriver(window, window_z_order) {}

uint32_t MnkInputDriver::Setup() { return kSuccess; }

void MnkInputDriver::ListDevices(std::vector<DeviceInfo>& out) {
  DeviceInfo info;
  info.id = kDeviceId;
  info.kind = static_cast<uint32_t>(DeviceKind::kKeyboardMouse);
  info.name = "Keyboard and mouse";
  info.key = "keyboard";
  out.push_back(std::move(info));
}

X_INPUT_GAMEPAD MnkInputDriver::CurrentGamepad() {
  X_INPUT_GAMEPAD gp{};
  float dx = 0.0f;
  float dy = 0.0f;
  // Taken before the early return, so motion made while input is inactive is discarded instead of
  // swinging the stick once input resumes.
  detail::TakeStickDelta(dx, dy);
  auto profile = GetProfile();
  if (!profile->active || !is_active()) return gp;
  // While the camera hook takes the mouse directly, motion leaves the stick alone.
  if (!profile->mouse || MouseCameraHookActive()) dx = dy = 0.0f;
  // One copy serves the whole loop, so every binding sees the same moment.
  detail::Snapshot s = detail::ReadSnapshot();
  uint16_t buttons = 0;
  float lx = 0, ly = 0, rx = 0, ry = 0;
  bool lt = false, rt = false;
  for (size_t i = 0; i < kBindingCount; ++i) {
    std::string_view list = profile->keys[i];
    float amount = 0.0f;
    while (true) {
      size_t comma = list.find(',');
      // For the last piece comma is npos, and substr then takes the rest of the list. Empty pieces
      // are skipped, so a stray comma does no harm.
      std::string_view piece = Trim(list.substr(0, comma));
      if (!piece.empty()) {
        if (piece.rfind("Mouse", 0) == 0) {
          // The strongest input of a list wins: with "Up,MouseUp", holding Up gives 1 however
          // little the mouse moves.
          amount = std::max(amount, MouseAmount(piece, dx, dy, profile->sensitivity));
        } else if (PiecePressed(piece, s)) {
          amount = 1.0f;
        }
      }
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
    if (amount <= 0.0f) continue;
    const BindingTarget& t = kTargets[i];
    switch (t.output) {
      // Buttons and triggers have no middle value here, so any amount above 0 is a full press.
      case Output::kButton: buttons |= t.button; break;
      case Output::kLeftTrigger: lt = true; break;
      case Output::kRightTrigger: rt = true; break;
      case Output::kLeftStick:
        // Opposite directions cancel: W and S held together give 1 - 1 = 0.
        lx += t.dx * amount;
        ly += t.dy * amount;
        break;
      case Output::kRightStick:
        rx += t.dx * amount;
        ry += t.dy * amount;
        break;
    }
  }
  gp.buttons = buttons;
  gp.left_trigger = lt ? 0xFF : 0;
  gp.right_trigger = rt ? 0xFF : 0;
  gp.thumb_lx = StickValue(lx);
  gp.thumb_ly = StickValue(ly);
  gp.thumb_rx = StickValue(rx);
  gp.thumb_ry = StickValue(ry);
  return gp;
}

uint32_t MnkInputDriver::ReadState(DeviceId device, X_INPUT_STATE* out_state) {
  if (device != kDeviceId) return kDeviceNotConnected;
  X_INPUT_GAMEPAD gp = CurrentGamepad();
  std::lock_guard lock(mutex_);
  // The test for 0 makes the first read count as a change, so packet numbers start at 1 even for a
  // pad at rest.
  if (packet_ == 0 || std::memcmp(&gp, &last_, sizeof(gp)) != 0) {
    last_ = gp;
    ++packet_;
  }
  if (out_state) {
    out_state->packet_number = packet_;
    out_state->gamepad = gp;
  }
  return kSuccess;
}

uint32_t MnkInputDriver::ReadCapabilities(DeviceId device, uint32_t /*flags*/, X_INPUT_CAPABILITIES* out_caps) {
  if (device != kDeviceId) return kDeviceNotConnected;
  // A null target makes this a plain check that the device exists.
  if (!out_caps) return kSuccess;
  X_INPUT_CAPABILITIES caps{};
  caps.type = 1;
  caps.sub_type = 1;
  caps.gamepad.buttons = 0xF3FF;
  caps.gamepad.left_trigger = 0xFF;
  caps.gamepad.right_trigger = 0xFF;
  caps.gamepad.thumb_lx = 0x7FFF;
  caps.gamepad.thumb_ly = 0x7FFF;
  caps.gamepad.thumb_rx = 0x7FFF;
  caps.gamepad.thumb_ry = 0x7FFF;
  *out_caps = caps;
  return kSuccess;
}

uint32_t MnkInputDriver::WriteVibration(DeviceId device, X_INPUT_VIBRATION* /*vibration*/) {
  // The request is accepted and dropped, so a user with only this device still gets success from
  // SetState.
  return device == kDeviceId ? kSuccess : kDeviceNotConnected;
}

uint32_t MnkInputDriver::ReadKeystroke(DeviceId device, uint32_t /*flags*/, X_INPUT_KEYSTROKE* out_keystroke) {
  if (device != kDeviceId) return kDeviceNotConnected;
  X_INPUT_STATE state{};
  // ReadState locks mutex_ itself, so it has to finish before the lock below is taken.
  ReadState(device, &state);
  std::lock_guard lock(mutex_);
  keystrokes_.Update(state.gamepad.buttons, state.gamepad.left_trigger, state.gamepad.right_trigger);
  return keystrokes_.Pop(out_keystroke) ? kSuccess : kEmpty;
}

}  // namespace vantor::input::mnk
