/*
 * Merges the controllers of several drivers into the four player slots that a title polls. A
 * refresh asks each driver for its devices and records which driver listed each id; the assignment
 * object then decides which ids belong to a user, and the per-user calls forward to the drivers
 * behind them. Refreshes happen on demand from those calls, at most every 250 ms unless a driver
 * was just added. One mutex guards the drivers, device list, routes and assignment, and it stays
 * held while drivers and the assignment are called.
 */
#include "vantor/input/input_system.h"

#include <algorithm>
#include <cstdlib>

#include "vantor/input/drivers.h"

namespace vantor::input {
namespace {

// Picks the value pushed further from centre and keeps its sign; a wins a tie. Larger(-20000,
// 15000) gives -20000. In int, -32768 has the magnitude 32768, which int16_t cannot hold.
int16_t Larger(int16_t a, int16_t b) { return std::abs(static_cast<int>(a)) >= std::abs(static_cast<int>(b)) ? a : b; }

}  // namespace

InputSystem::InputSystem(ui::Window* window) : window_(window) {}

InputSystem::~InputSystem() = default;

void InputSystem::AddDriver(std::unique_ptr<InputDriver> driver) {
  if (!driver) return;
  std::lock_guard lock(mutex_);
  drivers_.push_back(std::move(driver));
  // Makes the next per-user call list devices at once instead of waiting out the 250 ms, and makes
  // that refresh count as a change.
  refreshed_ = false;
}

void InputSystem::SetDeviceAssignment(std::unique_ptr<DeviceAssignment> assignment) {
  std::lock_guard lock(mutex_);
  assignment_ = std::move(assignment);
  // RefreshLocked notifies only on a change, so an assignment that arrives after a listing must be
  // told of the current devices here.
  if (assignment_ && refreshed_) assignment_->OnDevicesChanged(devices_);
}

uint32_t InputSystem::Setup() {
  RefreshDevices();
  return kSuccess;
}

void InputSystem::AttachWindow(ui::Window* window) {
  std::lock_guard lock(mutex_);
  window_ = window;
}

void InputSystem::SetActiveCallback(std::function<bool()> callback) {
  std::lock_guard lock(mutex_);
  active_callback_ = std::move(callback);
}

bool InputSystem::IsActive() const {
  std::function<bool()> callback;
  {
    std::lock_guard lock(mutex_);
    // Copied under the lock but called after its release, so a slow callback does not hold up
    // other threads. No callback means active.
    callback = active_callback_;
  }
  return !callback || callback();
}

std::vector<DeviceInfo> InputSystem::RefreshDevices() {
  std::lock_guard lock(mutex_);
  RefreshLocked();
  return devices_;
}

std::vector<DeviceInfo> InputSystem::devices() const {
  std::lock_guard lock(mutex_);
  return devices_;
}

// Rebuilds the list and the routes from nothing; the caller must hold mutex_.
void InputSystem::RefreshLocked() {
  std::vector<DeviceInfo> listed;
  std::map<DeviceId, InputDriver*> routes;
  for (auto& driver : drivers_) {
    size_t before = listed.size();
    driver->ListDevices(listed);
    // Entries from before onwards are the ones this driver appended. emplace keeps the first
    // route, so when two drivers list the same id the one added earlier serves it.
    for (size_t i = before; i < listed.size(); ++i) routes.emplace(listed[i].id, driver.get());
  }
  // Compared position by position, so the same devices in another order count as a change, while a
  // new name alone does not.
  bool changed = !refreshed_ || listed.size() != devices_.size();
  for (size_t i = 0; !changed && i < listed.size(); ++i) {
    changed = listed[i].id != devices_[i].id || listed[i].key != devices_[i].key ||
              listed[i].excluded != devices_[i].excluded;
  }
  devices_ = std::move(listed);
  routes_ = std::move(routes);
  refreshed_ = true;
  last_refresh_ = std::chrono::steady_clock::now();
  if (changed && assignment_) assignment_->OnDevicesChanged(devices_);
}

void InputSystem::MaybeRefreshLocked() {
  if (!refreshed_ || std::chrono::steady_clock::now() - last_refresh_ >= std::chrono::milliseconds(250)) {
    RefreshLocked();
  }
}

std::vector<std::pair<DeviceId, InputDriver*>> InputSystem::DevicesForUserLocked(uint32_t user) {
  std::vector<std::pair<DeviceId, InputDriver*>> out;
  // Only users 0 to 3 exist. The empty result makes the callers answer kDeviceNotConnected.
  if (user > 3 || !assignment_) return out;
  MaybeRefreshLocked();
  std::vector<DeviceId> ids;
  assignment_->DevicesForUser(user, ids);
  for (DeviceId id : ids) {
    auto it = routes_.find(id);
    // Drops ids that the assignment still names but no driver lists at present.
    if (it != routes_.end()) out.emplace_back(id, it->second);
  }
  return out;
}

uint32_t InputSystem::GetState(uint32_t user, X_INPUT_STATE* out_state) {
  // Asked before locking, because IsActive takes the same mutex.
  bool active = IsActive();
  std::lock_guard lock(mutex_);
  auto devices = DevicesForUserLocked(user);
  bool any = false;
  uint32_t packet = 0;
  uint16_t buttons = 0;
  uint8_t lt = 0, rt = 0;
  int16_t lx = 0, ly = 0, rx = 0, ry = 0;
  for (auto& [id, driver] : devices) {
    X_INPUT_STATE state{};
    if (driver->ReadState(id, &state) != kSuccess) continue;
    any = true;
    // The SDL and keyboard drivers raise their number when their pad changes, so the sum moves
    // when either does: 5 and 9 give 14, then 15 after one change.
    packet += state.packet_number;
    buttons |= state.gamepad.buttons;
    lt = std::max(lt, state.gamepad.left_trigger);
    rt = std::max(rt, state.gamepad.right_trigger);
    lx = Larger(lx, state.gamepad.thumb_lx);
    ly = Larger(ly, state.gamepad.thumb_ly);
    rx = Larger(rx, state.gamepad.thumb_rx);
    ry = Larger(ry, state.gamepad.thumb_ry);
  }
  if (!any) return kDeviceNotConnected;
  // The devices were still read, so a title held back sees a connected pad at rest rather than a
  // disconnected one.
  if (!active) {
    buttons = 0;
    lt = rt = 0;
    lx = ly = rx = ry = 0;
  }
  if (out_state) {
    out_state->packet_number = packet;
    out_state->gamepad.buttons = buttons;
    out_state->gamepad.left_trigger = lt;
    out_state->gamepad.right_trigger = rt;
    out_state->gamepad.thumb_lx = lx;
    out_state->gamepad.thumb_ly = ly;
    out_state->gamepad.thumb_rx = rx;
    out_state->gamepad.thumb_ry = ry;
  }
  return kSuccess;
}

uint32_t InputSystem::GetCapabilities(uint32_t user, uint32_t flags, X_INPUT_CAPABILITIES* out_caps) {
  std::lock_guard lock(mutex_);
  // The first device that answers speaks for the user; capabilities are not merged.
  for (auto& [id, driver] : DevicesForUserLocked(user)) {
    X_INPUT_CAPABILITIES caps{};
    if (driver->ReadCapabilities(id, flags, &caps) == kSuccess) {
      if (out_caps) *out_caps = caps;
      return kSuccess;
    }
  }
  return kDeviceNotConnected;
}

uint32_t InputSystem::SetState(uint32_t user, X_INPUT_VIBRATION* vibration) {
  std::lock_guard lock(mutex_);
  uint32_t result = kDeviceNotConnected;
  for (auto& [id, driver] : DevicesForUserLocked(user)) {
    // A fresh copy for each driver, so that one driver's writes reach neither the next driver nor
    // the caller. Null is passed on as null.
    X_INPUT_VIBRATION copy{};
    if (vibration) copy = *vibration;
    if (driver->WriteVibration(id, vibration ? &copy : nullptr) == kSuccess) result = kSuccess;
  }
  return result;
}

uint32_t InputSystem::GetKeystroke(uint32_t user, uint32_t flags, X_INPUT_KEYSTROKE* out_keystroke) {
  bool active = IsActive();
  std::lock_guard lock(mutex_);
  auto devices = DevicesForUserLocked(user);
  bool connected = false;
  for (auto& [id, driver] : devices) {
    X_INPUT_KEYSTROKE keystroke{};
    uint32_t result = driver->ReadKeystroke(id, flags, &keystroke);
    if (result == kDeviceNotConnected) continue;
    // Set even when there is no keystroke, so the final answer can tell kEmpty from
    // kDeviceNotConnected.
    connected = true;
    if (result != kSuccess) continue;
    if (!active) continue;  // consumed while the title's input is held back
    keystroke.user_index = static_cast<uint8_t>(user);
    if (out_keystroke) *out_keystroke = keystroke;
    return kSuccess;
  }
  if (out_keystroke) *out_keystroke = X_INPUT_KEYSTROKE{};
  return connected ? kEmpty : kDeviceNotConnected;
}

std::unique_ptr<InputSystem> CreateDefaultInputSystem(bool /*flag*/) {
  auto system = std::make_unique<InputSystem>(nullptr);
  std::unique_ptr<InputDriver> drivers[] = {
      std::make_unique<sdl::SDLInputDriver>(nullptr, 0),
      std::make_unique<mnk::MnkInputDriver>(nullptr, 0),
      std::make_unique<nop::NopInputDriver>(nullptr, 1),
  };
  for (auto& driver : drivers) {
    // A driver that fails Setup stays in the array and is destroyed on return. The array order
    // becomes the listing order.
    if (driver->Setup() == kSuccess) system->AddDriver(std::move(driver));
  }
  system->SetDeviceAssignment(std::make_unique<SlotAssignment>());
  return system;
}

}  // namespace vantor::input
