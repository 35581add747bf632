/*
 * Reads game controllers through SDL and presents them as XInput-style pads. Until Setup succeeds,
 * the other calls find no devices. UpdateLocked, run by Setup and ListDevices, brings the pad
 * table in line with SDL: it closes detached controllers and opens new ones under ids derived from
 * their keys. State, capability, vibration and keystroke calls do not open anything; they look the
 * pad up and check that it is still attached. The mutex guards the table and each pad's packet and
 * keystroke state.
 */
#include <SDL2/SDL.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "vantor/cvar.h"
#include "vantor/filesystem.h"
#include "vantor/input/drivers.h"
#include "vantor/logging.h"

namespace vantor::input::sdl {
namespace {

struct ButtonBit {
  SDL_GameControllerButton button;
  uint16_t bit;
};
// Serves both the pressed buttons and the reported capabilities, so an entry added here shows up
// in both.
constexpr ButtonBit kButtons[] = {
    {SDL_CONTROLLER_BUTTON_DPAD_UP, kButtonDpadUp},
    {SDL_CONTROLLER_BUTTON_DPAD_DOWN, kButtonDpadDown},
    {SDL_CONTROLLER_BUTTON_DPAD_LEFT, kButtonDpadLeft},
    {SDL_CONTROLLER_BUTTON_DPAD_RIGHT, kButtonDpadRight},
    {SDL_CONTROLLER_BUTTON_START, kButtonStart},
    {SDL_CONTROLLER_BUTTON_BACK, kButtonBack},
    {SDL_CONTROLLER_BUTTON_LEFTSTICK, kButtonLeftThumb},
    {SDL_CONTROLLER_BUTTON_RIGHTSTICK, kButtonRightThumb},
    {SDL_CONTROLLER_BUTTON_LEFTSHOULDER, kButtonLeftShoulder},
    {SDL_CONTROLLER_BUTTON_RIGHTSHOULDER, kButtonRightShoulder},
    {SDL_CONTROLLER_BUTTON_GUIDE, kButtonGuide},
    {SDL_CONTROLLER_BUTTON_A, kButtonA},
    {SDL_CONTROLLER_BUTTON_B, kButtonB},
    {SDL_CONTROLLER_BUTTON_X, kButtonX},
    {SDL_CONTROLLER_BUTTON_Y, kButtonY},
};

int16_t Stick(SDL_GameController* gc, SDL_GameControllerAxis axis, bool invert) {
  // Held as int because negating -32768 gives 32768, which the clamp brings back to 32767.
  int v = SDL_GameControllerGetAxis(gc, axis);
  if (invert) v = -v;  // SDL's Y axes point down, XInput's up
  return static_cast<int16_t>(std::clamp(v, -32768, 32767));
}

uint8_t Trigger(SDL_GameController* gc, SDL_GameControllerAxis axis) {
  int v = std::clamp(static_cast<int>(SDL_GameControllerGetAxis(gc, axis)), 0, 32767);
  // Scales 0..32767 to 0..255, adding half the divisor to round to nearest: 64 gives 0, 65 gives
  // 1, 16384 gives 128 and 32767 gives 255.
  return static_cast<uint8_t>((v * 255 + 16383) / 32767);
}

// Looked up on each call, so a changed setting applies from the next read. Only the exact text
// "true" allows the button.
bool GuideAllowed() { return cvar::GetFlagByName("guide_button") == "true"; }

// SDL's own database of mappings is far below this.
constexpr std::size_t kMaxMappingsBytes = 4u * 1024u * 1024u;

// Adds the controller mappings of the file the setting names. SDL would open it itself and
// wait forever on a FIFO put there: only a regular file (links followed) of at most 4 MiB
// is read, without blocking, and SDL is given its bytes.
void AddMappingsFile(const std::string& file) {
  if (file.empty()) return;
  // SDL reads this buffer in place, so it must outlive the call that adds the mappings. The size
  // limit also keeps the length within int.
  std::string bytes;
  const filesystem::ReadResult read = filesystem::ReadRegularFile(file, kMaxMappingsBytes, bytes);
  std::string why;
  if (read != filesystem::ReadResult::kRead) {
    why = std::string(filesystem::ReadResultText(read)) + " (a regular file of at most 4 MiB is read)";
  } else if (bytes.empty()) {
    return;  // nothing to add
  } else if (SDL_RWops* memory = SDL_RWFromConstMem(bytes.data(), static_cast<int>(bytes.size()));
             memory == nullptr || SDL_GameControllerAddMappingsFromRW(memory, 1) < 0) {
    // Reached when the stream could not be made or the count came back negative; a file that adds
    // zero mappings passes quietly.
    why = std::string("SDL refused it: ") + SDL_GetError();
  } else {
    return;
  }
  if (auto* log = GetLoggerRaw(RegisterLogCategory("input"))) {
    log->warn("No controller mappings added from hid_mappings_file {}: {}", file, why);
  }
}

}  // namespace

SDLInputDriver::SDLInputDriver(ui::Window* window, size_t window_z_order) : InputDriver(window, window_z_order) {}

SDLInputDriver::~SDLInputDriver() {
  std::lock_guard lock(mutex_);
  for (auto& [id, pad] : pads_) {
    if (pad.controller) {
      // Vibration is started without an expiry, so the motors are stopped before the handle is
      // closed.
      SDL_GameControllerRumble(pad.controller, 0, 0, 0);
      SDL_GameControllerClose(pad.controller);
    }
  }
  pads_.clear();
  // Comes after the controllers are closed, and only if Setup succeeded, to pair with its
  // SDL_InitSubSystem call.
  if (started_) SDL_QuitSubSystem(SDL_INIT_GAMECONTROLLER);
}

uint32_t SDLInputDriver::Setup() {
  std::lock_guard lock(mutex_);
  if (started_) return kSuccess;
  // Both hints are set before the subsystem starts so that they are in force from the beginning.
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");  // signals keep their default meaning
  SDL_SetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, "1");
  if (SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER) != 0) return kDeviceNotConnected;
  started_ = true;
  // Must come before UpdateLocked, which skips joysticks that SDL has no mapping for.
  AddMappingsFile(cvar::GetFlagByName("hid_mappings_file"));
  UpdateLocked();
  return kSuccess;
}

// Builds a device's key from the most lasting identity on offer: the serial number, else the path,
// else a value for this session. The GUID is not enough by itself, since controllers of one model
// can share it. The path is added even after a serial, so the same pad on a different path gets a
// different key.
std::string SDLInputDriver::KeyFor(_SDL_GameController* controller) {
  SDL_Joystick* joystick = SDL_GameControllerGetJoystick(controller);
  char guid[33] = {};
  SDL_JoystickGetGUIDString(SDL_JoystickGetGUID(joystick), guid, sizeof(guid));
  const char* serial = SDL_GameControllerGetSerial(controller);
  const char* path = SDL_GameControllerPath(controller);
  bool has_serial = serial && *serial;
  bool has_path = path && *path;
  if (has_serial) {
    std::string key = std::string("sdl:serial:") + guid + ":" + serial;
    if (has_path) key += std::string(":path:") + path;
    return key;
  }
  if (has_path) return std::string("sdl:path:") + guid + ":" + path;
  // SDL gives a controller a new instance id at each connection, so this key does not survive a
  // reconnect.
  return "sdl:session:" + DeviceSessionToken() + ":" + std::to_string(SDL_JoystickInstanceID(joystick));
}

void SDLInputDriver::UpdateLocked() {
  if (!started_) return;
  // Lets SDL notice connections and removals before the table is compared with it; the caller must
  // hold mutex_.
  SDL_GameControllerUpdate();
  for (auto it = pads_.begin(); it != pads_.end();) {
    if (!SDL_GameControllerGetAttached(it->second.controller)) {
      SDL_GameControllerClose(it->second.controller);
      // erase returns the next element, so the iterator is advanced only in the other branch. The
      // pad's packet count and queued keystrokes go with it, and a reconnected controller starts
      // afresh.
      it = pads_.erase(it);
    } else {
      ++it;
    }
  }
  int count = SDL_NumJoysticks();
  for (int i = 0; i < count; ++i) {
    if (!SDL_IsGameController(i)) continue;
    // The index i can shift as controllers come and go, so open pads are recognised by instance
    // id, which stays fixed for one connection.
    int32_t instance = SDL_JoystickGetDeviceInstanceID(i);
    bool open = std::any_of(pads_.begin(), pads_.end(), [&](const auto& p) { return p.second.instance == instance; });
    if (open) continue;
    SDL_GameController* gc = SDL_GameControllerOpen(i);
    if (!gc) continue;
    Pad pad;
    pad.controller = gc;
    pad.instance = instance;
    pad.key = KeyFor(gc);
    const char* name = SDL_GameControllerName(gc);
    pad.name = name && *name ? name : "SDL Gamepad";
    DeviceId id = DeviceIdForKey(pad.key);
    // Two identical controllers can share a key; their ids must still differ.
    if (pads_.count(id)) id = DeviceIdForKey(pad.key + "#" + std::to_string(instance));
    pads_.emplace(id, std::move(pad));
  }
}

SDLInputDriver::Pad* SDLInputDriver::FindLocked(DeviceId id) {
  auto it = pads_.find(id);
  return it == pads_.end() ? nullptr : &it->second;
}

// Finds a pad that is still attached, or gives null. The pointer leads into pads_, so it may be
// used only while the mutex is held. With update set, SDL is polled first, which the state and
// keystroke reads need for current values; capabilities and vibration do without.
SDLInputDriver::Pad* SDLInputDriver::AttachedLocked(DeviceId id, bool update) {
  if (!started_) return nullptr;
  if (update) SDL_GameControllerUpdate();
  Pad* pad = FindLocked(id);
  return pad && SDL_GameControllerGetAttached(pad->controller) ? pad : nullptr;
}

void SDLInputDriver::ListDevices(std::vector<DeviceInfo>& out) {
  std::lock_guard lock(mutex_);
  UpdateLocked();
  std::vector<std::pair<DeviceId, const Pad*>> ordered;
  for (const auto& [id, pad] : pads_) ordered.emplace_back(id, &pad);
  // In the order the controllers were connected.
  std::sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.second->instance < b.second->instance; });
  for (const auto& [id, pad] : ordered) {
    DeviceInfo info;
    info.id = id;
    info.kind = static_cast<uint32_t>(DeviceKind::kGamepad);
    info.name = pad->name;
    const char* mapping_name = SDL_GameControllerName(pad->controller);
    info.detail = mapping_name ? mapping_name : "";
    info.key = pad->key;
    // The prefix must match the one KeyFor uses for its last resort, as it marks keys that will
    // not recur.
    info.transient = pad->key.rfind("sdl:session:", 0) == 0;
    out.push_back(std::move(info));
  }
}

X_INPUT_GAMEPAD SDLInputDriver::ReadGamepadLocked(const Pad& pad) const {
  X_INPUT_GAMEPAD gp{};
  // While inactive the pad reads as at rest, not as disconnected.
  if (!is_active()) return gp;
  SDL_GameController* gc = pad.controller;
  uint16_t buttons = 0;
  for (const ButtonBit& b : kButtons) {
    if (SDL_GameControllerGetButton(gc, b.button)) buttons |= b.bit;
  }
  if (!GuideAllowed()) buttons &= static_cast<uint16_t>(~kButtonGuide);
  gp.buttons = buttons;
  gp.left_trigger = Trigger(gc, SDL_CONTROLLER_AXIS_TRIGGERLEFT);
  gp.right_trigger = Trigger(gc, SDL_CONTROLLER_AXIS_TRIGGERRIGHT);
  gp.thumb_lx = Stick(gc, SDL_CONTROLLER_AXIS_LEFTX, false);
  gp.thumb_ly = Stick(gc, SDL_CONTROLLER_AXIS_LEFTY, true);
  gp.thumb_rx = Stick(gc, SDL_CONTROLLER_AXIS_RIGHTX, false);
  gp.thumb_ry = Stick(gc, SDL_CONTROLLER_AXIS_RIGHTY, true);
  return gp;
}

uint32_t SDLInputDriver::ReadState(DeviceId device, X_INPUT_STATE* out_state) {
  std::lock_guard lock(mutex_);
  Pad* pad = AttachedLocked(device, true);
  if (!pad) return kDeviceNotConnected;
  X_INPUT_GAMEPAD gp = ReadGamepadLocked(*pad);
  // A packet of 0 means never read, so the first read always stores the state and moves the number
  // to 1; later it rises only when the state differs.
  if (pad->packet == 0 || std::memcmp(&gp, &pad->last, sizeof(gp)) != 0) {
    pad->last = gp;
    ++pad->packet;
  }
  if (out_state) {
    out_state->packet_number = pad->packet;
    out_state->gamepad = gp;
  }
  return kSuccess;
}

uint32_t SDLInputDriver::ReadCapabilities(DeviceId device, uint32_t /*flags*/, X_INPUT_CAPABILITIES* out_caps) {
  std::lock_guard lock(mutex_);
  Pad* pad = AttachedLocked(device, false);
  if (!pad) return kDeviceNotConnected;
  if (!out_caps) return kSuccess;
  SDL_GameController* gc = pad->controller;
  X_INPUT_CAPABILITIES caps{};
  caps.type = 1;      // gamepad
  caps.sub_type = 1;  // game controller
  uint16_t buttons = 0;
  for (const ButtonBit& b : kButtons) {
    // Asks which buttons the controller has, not which are pressed.
    if (SDL_GameControllerHasButton(gc, b.button)) buttons |= b.bit;
  }
  if (!GuideAllowed()) buttons &= static_cast<uint16_t>(~kButtonGuide);
  caps.gamepad.buttons = buttons;
  caps.gamepad.left_trigger = SDL_GameControllerHasAxis(gc, SDL_CONTROLLER_AXIS_TRIGGERLEFT) ? 0xFF : 0;
  caps.gamepad.right_trigger = SDL_GameControllerHasAxis(gc, SDL_CONTROLLER_AXIS_TRIGGERRIGHT) ? 0xFF : 0;
  caps.gamepad.thumb_lx = SDL_GameControllerHasAxis(gc, SDL_CONTROLLER_AXIS_LEFTX) ? 0x7FFF : 0;
  caps.gamepad.thumb_ly = SDL_GameControllerHasAxis(gc, SDL_CONTROLLER_AXIS_LEFTY) ? 0x7FFF : 0;
  caps.gamepad.thumb_rx = SDL_GameControllerHasAxis(gc, SDL_CONTROLLER_AXIS_RIGHTX) ? 0x7FFF : 0;
  caps.gamepad.thumb_ry = SDL_GameControllerHasAxis(gc, SDL_CONTROLLER_AXIS_RIGHTY) ? 0x7FFF : 0;
  // Without rumble support, both the flag and the motor ranges are reported as 0.
  bool rumble = SDL_GameControllerHasRumble(gc);
  caps.flags = rumble ? kCapsFfbSupported : 0;
  caps.vibration.left_motor_speed = rumble ? 0xFFFF : 0;
  caps.vibration.right_motor_speed = rumble ? 0xFFFF : 0;
  *out_caps = caps;
  return kSuccess;
}

uint32_t SDLInputDriver::WriteVibration(DeviceId device, X_INPUT_VIBRATION* vibration) {
  std::lock_guard lock(mutex_);
  Pad* pad = AttachedLocked(device, false);
  if (!pad) return kDeviceNotConnected;
  // The left motor is SDL's low-frequency one and the right its high-frequency one. A null request
  // stops both.
  uint16_t low = vibration ? static_cast<uint16_t>(vibration->left_motor_speed) : 0;
  uint16_t high = vibration ? static_cast<uint16_t>(vibration->right_motor_speed) : 0;
  // XInput motors run until told otherwise: no expiry (duration 0).
  SDL_GameControllerRumble(pad->controller, low, high, 0);
  return kSuccess;
}

uint32_t SDLInputDriver::ReadKeystroke(DeviceId device, uint32_t /*flags*/, X_INPUT_KEYSTROKE* out_keystroke) {
  std::lock_guard lock(mutex_);
  Pad* pad = AttachedLocked(device, true);
  if (!pad) return kDeviceNotConnected;
  X_INPUT_GAMEPAD gp = ReadGamepadLocked(*pad);
  // Feeds the current reading to this pad's own tracker, then takes at most one keystroke. kEmpty
  // means attached with nothing waiting.
  pad->keystrokes.Update(gp.buttons, gp.left_trigger, gp.right_trigger);
  return pad->keystrokes.Pop(out_keystroke) ? kSuccess : kEmpty;
}

}  // namespace vantor::input::sdl
