/*
 * Keeps a current list of input devices, resolves player selections against it and drives rumble.
 * Each Refresh starts the libraries if needed, ends a rumble test that is due to stop, builds a
 * new Inventory from the chosen backend plus the keyboard, and swaps it in. Callers read through
 * Snapshot, whose shared pointer keeps their list alive across later swaps. The monitor's mutex
 * guards only that pointer, not the controller list or the test state. A snapshot can outlast the
 * SDL controllers it points to, so motor calls made from one check IsOpened first.
 */
#include "controls/devices.h"

#include <SDL.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>

#include "platform/bounded_read.h"
#include "platform/library.h"
#include "vantor/cvar.h"
#include "vantor/logging.h"
#include "vantor/input/drivers.h"
#include "vantor/input/input.h"

namespace quenmark::controls {
namespace {

constexpr const char* kKeyboardId = "keyboard";
constexpr const char* kMiddleDot = " \xC2\xB7 ";  // " · "

// SDL's own database of mappings is far below this.
constexpr size_t kMaxMappingsBytes = 4u * 1024u * 1024u;

// Adds the controller mappings of the file the setting names. SDL would open it itself and
// wait forever on a FIFO put there: only a regular file (links followed) of at most 4 MiB
// is read, without blocking, and SDL is given its bytes.
void AddMappingsFile(const std::string& file) {
  if (file.empty()) return;
  std::string bytes;
  const platform::BoundedReadStatus read =
      platform::ReadBoundedFile(std::filesystem::u8path(file), kMaxMappingsBytes, bytes, platform::FinalLink::Follow);
  std::string why;
  if (read == platform::BoundedReadStatus::NotReadable) {
    why = "not a regular file of at most 4 MiB";
  } else if (read != platform::BoundedReadStatus::Read) {
    why = "it cannot be read";
  } else if (bytes.empty()) {
    return;  // nothing to add
  } else if (SDL_RWops* memory = SDL_RWFromConstMem(bytes.data(), static_cast<int>(bytes.size()));
             memory == nullptr || SDL_GameControllerAddMappingsFromRW(memory, 1) < 0) {
    why = std::string("SDL refused it: ") + SDL_GetError();
  } else {
    return;
  }
  if (spdlog::logger* log = vantor::GetLoggerRaw(vantor::RegisterLogCategory("core"))) {
    log->warn("[quenmark] No controller mappings added from hid_mappings_file {}: {}", file, why);
  }
}

// The steady clock does not jump when the system time is changed, so test deadlines and slot retry
// times stay correct.
int64_t MonotonicNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The host XInput records of "xinput1_4.dll" (little-endian, native layout).
struct HostGamepad {
  uint16_t buttons;
  uint8_t left_trigger;
  uint8_t right_trigger;
  int16_t thumb_lx, thumb_ly, thumb_rx, thumb_ry;
};
struct HostState {
  uint32_t packet;
  HostGamepad gamepad;
};
struct HostVibration {
  uint16_t left, right;
};
struct HostCapabilities {
  uint8_t type, sub_type;
  uint16_t flags;
  HostGamepad gamepad;
  HostVibration vibration;
};
using XInputGetStateFn = uint32_t (*)(uint32_t, HostState*);
using XInputGetCapabilitiesFn = uint32_t (*)(uint32_t, uint32_t, HostCapabilities*);
using XInputSetStateFn = uint32_t (*)(uint32_t, HostVibration*);

// The two halves are scaled separately because the 16-bit range is uneven: -32768 gives exactly
// -1.0 and 32767 exactly 1.0.
double StickValue(int32_t v) { return std::clamp(v < 0 ? v / 32768.0 : v / 32767.0, -1.0, 1.0); }

// Maps strength 0..1 to the full 16-bit motor range, cutting off the fraction: 0.5 gives 32767.
// Values outside the range are clamped, but NaN must be kept out by the caller, as TestRumble
// does.
uint16_t MotorSpeed(double s) {
  if (s > 1.0) return 65535;
  return static_cast<uint16_t>(std::max(s, 0.0) * 65535.0);
}

std::mutex backend_mutex;
std::string& BackendName() {
  static std::string name = "sdl";
  return name;
}

struct ButtonBit {
  SDL_GameControllerButton button;
  uint16_t bit;
};
// Translates SDL buttons to the XInput bits that Reading uses, so pad bindings mean the same under
// either backend.
constexpr ButtonBit kButtonBits[] = {
    {SDL_CONTROLLER_BUTTON_DPAD_UP, 0x0001},     {SDL_CONTROLLER_BUTTON_DPAD_DOWN, 0x0002},
    {SDL_CONTROLLER_BUTTON_DPAD_LEFT, 0x0004},   {SDL_CONTROLLER_BUTTON_DPAD_RIGHT, 0x0008},
    {SDL_CONTROLLER_BUTTON_START, 0x0010},       {SDL_CONTROLLER_BUTTON_BACK, 0x0020},
    {SDL_CONTROLLER_BUTTON_LEFTSTICK, 0x0040},   {SDL_CONTROLLER_BUTTON_RIGHTSTICK, 0x0080},
    {SDL_CONTROLLER_BUTTON_LEFTSHOULDER, 0x0100}, {SDL_CONTROLLER_BUTTON_RIGHTSHOULDER, 0x0200},
    {SDL_CONTROLLER_BUTTON_GUIDE, 0x0400},       {SDL_CONTROLLER_BUTTON_A, 0x1000},
    {SDL_CONTROLLER_BUTTON_B, 0x2000},           {SDL_CONTROLLER_BUTTON_X, 0x4000},
    {SDL_CONTROLLER_BUTTON_Y, 0x8000},
};
// The position in this table is the axis index used in Reading, has_axis and PadSource codes, so
// the order must not change.
constexpr SDL_GameControllerAxis kAxes[6] = {
    SDL_CONTROLLER_AXIS_LEFTX,       SDL_CONTROLLER_AXIS_LEFTY,        SDL_CONTROLLER_AXIS_RIGHTX,
    SDL_CONTROLLER_AXIS_RIGHTY,      SDL_CONTROLLER_AXIS_TRIGGERLEFT,  SDL_CONTROLLER_AXIS_TRIGGERRIGHT,
};

// Leaves out the reading on purpose of what is compared: a moved stick or pressed button alone
// does not raise the inventory's generation.
bool SameVisible(const Device& a, const Device& b) {
  return a.id == b.id && a.instance == b.instance && a.rumble == b.rumble && a.has_axis == b.has_axis &&
         a.name == b.name;
}

}  // namespace

bool Reading::IsAtRest(double threshold) const {
  if (buttons != 0) return false;
  for (double v : axes) {
    // Written as a negated "less than" so that NaN, for which every comparison is false, counts as
    // not at rest.
    if (!(std::fabs(v) < threshold)) return false;
  }
  return true;
}

const Device* Inventory::Find(std::string_view id) const {
  const Device* found = nullptr;
  for (const Device& d : devices) {
    if (d.id != id) continue;
    // A second match makes the id ambiguous, and no device is returned rather than an arbitrary
    // one of the two.
    if (found) return nullptr;
    found = &d;
  }
  return found;
}

bool IsUnclaimed(const Config& config, std::string_view id) {
  if (id.empty() || id == "auto") return false;
  for (const Player& p : config.players) {
    if (p.device == id) return false;
  }
  return true;
}

std::string PickAutoDevice(const Config& config, const std::vector<std::string>& ids) {
  const std::string* best = nullptr;
  for (const std::string& id : ids) {
    if (id == kKeyboardId || !IsUnclaimed(config, id)) continue;
    // An id listed twice could not be resolved by Find, so it is passed over. With ids "b", "a",
    // "a" and none claimed, the result is "b".
    if (std::count(ids.begin(), ids.end(), id) != 1) continue;
    if (!best || id < *best) best = &id;
  }
  return best ? *best : std::string();
}

// The returned pointer points into the given inventory, so the caller must keep that snapshot
// alive while using it.
const Device* ResolveDevice(const Config& config, size_t player, const Inventory& inventory) {
  if (player >= kPlayerCount) return nullptr;
  const std::string& selection = config.players[player].device;
  // Automatic selection prefers an unclaimed pad and falls back to the keyboard only if no other
  // player has selected it. The choice is made afresh on each call, so it can change as pads come
  // and go.
  if (selection == "auto") {
    std::vector<std::string> ids;
    for (const Device& d : inventory.devices) {
      if (!d.keyboard) ids.push_back(d.id);
    }
    std::string chosen = PickAutoDevice(config, ids);
    if (!chosen.empty()) return inventory.Find(chosen);
    return IsUnclaimed(config, kKeyboardId) ? inventory.Find(kKeyboardId) : nullptr;
  }
  return inventory.Find(selection);
}

std::string InputBackend() {
  std::lock_guard lock(backend_mutex);
  return BackendName();
}

void SetInputBackend(std::string backend) {
  std::lock_guard lock(backend_mutex);
  BackendName() = std::move(backend);
}

// The runtime's SDL driver names each controller by the same text, so that a
// player's selection matches the device the title reads.
std::string DeviceIdFor(SDL_GameController* controller) {
  return vantor::input::sdl::SDLInputDriver::KeyFor(controller);
}

DeviceMonitor& DeviceMonitor::Get() {
  static DeviceMonitor monitor;
  return monitor;
}

// Starts with an empty inventory, so Snapshot gives a usable object even before the first Refresh.
DeviceMonitor::DeviceMonitor() : inventory_(std::make_shared<Inventory>()) {}
DeviceMonitor::~DeviceMonitor() = default;

std::shared_ptr<Inventory> DeviceMonitor::Snapshot() const {
  std::lock_guard lock(mutex_);
  return inventory_;
}

void DeviceMonitor::Publish(std::shared_ptr<Inventory> inventory) {
  std::lock_guard lock(mutex_);
  inventory_ = std::move(inventory);
}

void DeviceMonitor::EnsureStarted() {
  if (sdl_started_) return;
  // A failed start leaves the flag false, so the next Refresh tries again.
  sdl_started_ = SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER) == 0;
  if (sdl_started_) {
    // Mappings go in before UpdateControllers first runs, because SDL_IsGameController accepts
    // only joysticks that have a mapping.
    AddMappingsFile(vantor::cvar::GetFlagByName("hid_mappings_file"));
  }
  if (!xinput_library_) xinput_library_ = platform::LoadSharedLibrary("xinput1_4.dll");
}

// Compares the pointer value only and does not follow it, so it can be asked about a controller
// that has since been closed.
bool DeviceMonitor::IsOpened(SDL_GameController* controller) const {
  return std::find(controllers_.begin(), controllers_.end(), controller) != controllers_.end();
}

void DeviceMonitor::UpdateControllers() {
  SDL_PumpEvents();
  SDL_GameControllerUpdate();
  // Detached controllers are closed and dropped first, so that controllers_ holds only attached
  // ones when new devices are looked for.
  std::erase_if(controllers_, [](SDL_GameController* c) {
    if (SDL_GameControllerGetAttached(c)) return false;
    SDL_GameControllerRumble(c, 0, 0, 0);
    SDL_GameControllerClose(c);
    return true;
  });
  for (int i = 0, n = SDL_NumJoysticks(); i < n; ++i) {
    if (!SDL_IsGameController(i)) continue;
    SDL_JoystickID instance = SDL_JoystickGetDeviceInstanceID(i);
    // Device indices shift as controllers come and go, so an open controller is recognised by its
    // instance id. Without this check each Refresh would open and list it again.
    bool open = std::any_of(controllers_.begin(), controllers_.end(), [&](SDL_GameController* c) {
      return SDL_JoystickInstanceID(SDL_GameControllerGetJoystick(c)) == instance;
    });
    if (open) continue;
    if (SDL_GameController* c = SDL_GameControllerOpen(i)) controllers_.push_back(c);
  }
}

void DeviceMonitor::Refresh(const std::string& backend, bool window_active) {
  EnsureStarted();
  // A test ends when the window loses focus, the backend changes or its time is up. This runs
  // before the controllers are updated, while the last snapshot still describes the device being
  // tested.
  if (!window_active || backend != backend_ || (!test_device_.empty() && MonotonicNanoseconds() >= test_deadline_)) {
    StopRumbleTest();
  }
  backend_ = backend;

  std::shared_ptr<Inventory> previous = Snapshot();
  auto next = std::make_shared<Inventory>();
  if (sdl_started_) UpdateControllers();

  if (backend != "xinput" && sdl_started_) {
    const bool guide = vantor::cvar::GetFlagByName("guide_button") == "true";
    for (SDL_GameController* c : controllers_) {
      Device d;
      d.id = DeviceIdFor(c);
      const char* name = SDL_GameControllerName(c);
      d.name = name && *name ? name : "SDL Gamepad";
      d.instance = static_cast<uint64_t>(SDL_JoystickInstanceID(SDL_GameControllerGetJoystick(c)));
      // The id prefix marks a controller whose id holds for this run only.
      d.transient = d.id.starts_with("sdl:session:");
      d.rumble = SDL_GameControllerHasRumble(c) == SDL_TRUE;
      d.gamepad = c;
      for (const ButtonBit& b : kButtonBits) {
        if (SDL_GameControllerGetButton(c, b.button)) d.reading.buttons |= b.bit;
      }
      if (!guide) d.reading.buttons &= ~0x0400;
      for (int axis = 0; axis < 6; ++axis) {
        d.has_axis[axis] = SDL_GameControllerHasAxis(c, kAxes[axis]) == SDL_TRUE;
        double v = StickValue(SDL_GameControllerGetAxis(c, kAxes[axis]));
        // SDL reports stick down as positive, while Reading wants up positive, so both vertical
        // axes are negated: a raw -32768 on the left Y axis becomes 1.0.
        d.reading.axes[axis] = (axis == 1 || axis == 3) ? -v : v;
      }
      next->devices.push_back(std::move(d));
    }
  }

  auto get_state = reinterpret_cast<XInputGetStateFn>(platform::FindLibrarySymbol(xinput_library_, "XInputGetState"));
  auto get_caps = reinterpret_cast<XInputGetCapabilitiesFn>(
      platform::FindLibrarySymbol(xinput_library_, "XInputGetCapabilities"));
  if (backend == "xinput" && xinput_library_ && get_state && get_caps) {
    for (uint32_t slot = 0; slot < 4; ++slot) {
      const int64_t now = MonotonicNanoseconds();
      // A slot that failed to answer is left alone for half a second, so empty slots are not
      // queried on every frame.
      if (now < xinput_retry_[slot]) continue;
      HostState state{};
      if (get_state(slot, &state) != 0) {
        xinput_retry_[slot] = now + 500'000'000;
        continue;
      }
      Device d;
      d.id = "xinput:slot:" + std::to_string(slot);
      d.name = "XInput" + std::string(kMiddleDot) + std::to_string(slot + 1);
      d.xinput_slot = static_cast<int32_t>(slot);
      // A pad that was already listed keeps its instance number, and its capabilities are not
      // queried again. One that reappears after being absent from an inventory gets a new number,
      // which lets a running test notice the replacement.
      if (const Device* before = previous->Find(d.id)) {
        d.instance = before->instance;
        d.rumble = before->rumble;
        d.has_axis = before->has_axis;
      } else {
        d.instance = ++xinput_counter_;
        HostCapabilities caps{};
        if (get_caps(slot, 0, &caps) != 0) continue;
        d.rumble = (caps.flags & 0x0001) || caps.vibration.left || caps.vibration.right;
        // The capabilities record has a non-zero value in the field of each axis the pad has, so
        // these tests are about presence, not position.
        d.has_axis = {caps.gamepad.thumb_lx != 0, caps.gamepad.thumb_ly != 0, caps.gamepad.thumb_rx != 0,
                      caps.gamepad.thumb_ry != 0, caps.gamepad.left_trigger != 0, caps.gamepad.right_trigger != 0};
      }
      d.reading.buttons = state.gamepad.buttons;
      // XInput sticks already have up as positive and need no negation. Triggers are bytes, so 255
      // becomes 1.0.
      d.reading.axes = {StickValue(state.gamepad.thumb_lx), StickValue(state.gamepad.thumb_ly),
                        StickValue(state.gamepad.thumb_rx), StickValue(state.gamepad.thumb_ry),
                        state.gamepad.left_trigger / 255.0, state.gamepad.right_trigger / 255.0};
      next->devices.push_back(std::move(d));
    }
  }

  // The keyboard entry is added under either backend, always with instance 1, so it never looks
  // like a new device.
  Device keyboard;
  keyboard.id = kKeyboardId;
  keyboard.name = "Keyboard and mouse";
  keyboard.instance = 1;
  keyboard.keyboard = true;
  next->devices.push_back(std::move(keyboard));

  for (Device& d : next->devices) {
    // The instance number tells apart SDL controllers of the same model. XInput names already
    // carry their slot number.
    if (!d.keyboard && d.xinput_slot < 0) d.name += kMiddleDot + std::to_string(d.instance);
  }

  // Devices are compared position by position, so a changed order also counts as a change. The
  // first Refresh sees an empty previous list against at least the keyboard and so yields
  // generation 1.
  bool same = next->devices.size() == previous->devices.size();
  for (size_t i = 0; same && i < next->devices.size(); ++i) same = SameVisible(next->devices[i], previous->devices[i]);
  next->generation = same ? generation_counter_ : ++generation_counter_;

  // A second reference is kept because the pointer is moved into Publish, and the test check below
  // still needs the list.
  std::shared_ptr<Inventory> published = next;
  Publish(std::move(next));

  if (!test_device_.empty()) {
    const Device* tested = published->Find(test_device_);
    // The id alone is not enough: another pad may have taken the same slot, and the instance
    // number shows that it is not the one the test began on.
    if (!tested || tested->instance != test_instance_) StopRumbleTest();
  }
}

void DeviceMonitor::SetMotors(const Device& device, uint16_t low, uint16_t high, uint32_t duration_ms) {
  // The duration applies to SDL only. XInput motors keep their speed until they are set again.
  if (device.gamepad && IsOpened(device.gamepad)) SDL_GameControllerRumble(device.gamepad, low, high, duration_ms);
  if (device.xinput_slot >= 0 && xinput_library_) {
    if (auto set = reinterpret_cast<XInputSetStateFn>(platform::FindLibrarySymbol(xinput_library_, "XInputSetState"))) {
      HostVibration v{low, high};
      set(static_cast<uint32_t>(device.xinput_slot), &v);
    }
  }
}

bool DeviceMonitor::TestRumble(const std::string& id, double low, double high, int32_t duration_ms) {
  // Any running test ends first, even if the new request is then refused, so two tests never
  // overlap.
  StopRumbleTest();
  if (!std::isfinite(low) || !std::isfinite(high)) return false;
  std::shared_ptr<Inventory> inventory = Snapshot();
  const Device* device = inventory->Find(id);
  if (!device || !device->rumble) return false;
  const uint16_t low_speed = MotorSpeed(low);
  const uint16_t high_speed = MotorSpeed(high);
  // The duration is held between 1 and 5000 ms: 0 or a negative value becomes 1, and 8000 becomes
  // 5000.
  const uint32_t duration = static_cast<uint32_t>(std::min<int32_t>(duration_ms < 2 ? 1 : duration_ms, 5000));

  bool started = false;
  if (device->xinput_slot >= 0) {
    auto set = reinterpret_cast<XInputSetStateFn>(platform::FindLibrarySymbol(xinput_library_, "XInputSetState"));
    if (xinput_library_ && set) {
      HostVibration v{low_speed, high_speed};
      started = set(static_cast<uint32_t>(device->xinput_slot), &v) == 0;
    }
  } else if (device->gamepad && IsOpened(device->gamepad)) {
    started = SDL_GameControllerRumble(device->gamepad, low_speed, high_speed, duration) == 0;
  }
  // The motors are set to zero after a failed start, and test_device_ stays empty, so no test is
  // recorded.
  if (!started) {
    SetMotors(*device, 0, 0, 0);
    return false;
  }
  test_device_ = id;
  test_instance_ = device->instance;
  // The multiplication is done in 64 bits, since 5000 ms is 5,000,000,000 ns and exceeds 32 bits.
  // Refresh enforces this deadline, which is what ends an XInput test.
  test_deadline_ = MonotonicNanoseconds() + int64_t{duration} * 1'000'000;
  return true;
}

void DeviceMonitor::StopRumbleTest() {
  if (test_device_.empty()) return;
  std::shared_ptr<Inventory> inventory = Snapshot();
  // Goes through the whole list instead of using Find, which returns nothing when two devices
  // share the id, so each device with that id is silenced.
  for (const Device& d : inventory->devices) {
    if (d.id == test_device_) SetMotors(d, 0, 0, 0);
  }
  test_device_.clear();
}

void DeviceMonitor::StopRumble() {
  StopRumbleTest();
  std::shared_ptr<const Config> config = Current();
  std::shared_ptr<Inventory> inventory = Snapshot();
  for (size_t p = 0; p < kPlayerCount; ++p) {
    // A player on the keyboard does no harm here, as that entry has neither an SDL controller nor
    // an XInput slot and SetMotors skips it.
    if (const Device* d = ResolveDevice(*config, p, *inventory)) SetMotors(*d, 0, 0, 0);
  }
}

void DeviceMonitor::Shutdown() {
  // Motors must be silenced while the controllers are still open and the XInput library is loaded;
  // afterwards SetMotors has nothing to reach them with.
  StopRumble();
  for (SDL_GameController* c : controllers_) SDL_GameControllerClose(c);
  controllers_.clear();
  if (sdl_started_) SDL_QuitSubSystem(SDL_INIT_GAMECONTROLLER);
  sdl_started_ = false;
  platform::FreeSharedLibrary(xinput_library_);
  xinput_library_ = nullptr;
  // Replaces the last list with an empty one, so new snapshots no longer carry pointers to the
  // controllers closed above.
  Publish(std::make_shared<Inventory>());
}

}  // namespace quenmark::controls
