// The devices a player can pick: one process-wide monitor discovers SDL game
// controllers or XInput pads plus the keyboard and mouse, gives each a stable
// text id and a display name, publishes them as immutable inventory snapshots,
// runs at most one rumble test at a time, and silences motors on request.
// Also the rules that turn a player's device selection into a device.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "controls/config.h"

struct _SDL_GameController;

namespace quenmark::controls {

// Pressed buttons (XInput bits) and six axes: sticks -1..1 with up positive,
// triggers 0..1, in the order left X, left Y, right X, right Y, left trigger,
// right trigger.
struct Reading {
  uint16_t buttons = 0;
  std::array<double, 6> axes{};

  // No button pressed and every axis strictly below the threshold in
  // magnitude (NaN is not at rest).
  bool IsAtRest(double threshold) const;
};

struct Device {
  std::string id;
  std::string name;
  uint64_t instance = 0;
  bool keyboard = false;
  bool rumble = false;
  bool transient = false;  // an "sdl:session:" id, valid for this run only
  std::array<bool, 6> has_axis{};
  Reading reading;
  _SDL_GameController* gamepad = nullptr;
  int32_t xinput_slot = -1;
};

struct Inventory {
  uint64_t generation = 0;
  std::vector<Device> devices;

  // The one device with exactly this id; none when absent or shared.
  const Device* Find(std::string_view id) const;
};

// False for an empty id, "auto", or an id some player selected.
bool IsUnclaimed(const Config& config, std::string_view id);
// The smallest id (byte order) that is not "keyboard", unclaimed, and listed
// exactly once; empty when there is none.
std::string PickAutoDevice(const Config& config, const std::vector<std::string>& ids);
// The player's device in the inventory, or none.
const Device* ResolveDevice(const Config& config, size_t player, const Inventory& inventory);

// The backend the settings chose: "xinput" selects XInput pads, anything else
// SDL game controllers. Initially "sdl".
std::string InputBackend();
void SetInputBackend(std::string backend);

// The stable id of an opened SDL game controller.
std::string DeviceIdFor(_SDL_GameController* controller);

class DeviceMonitor {
 public:
  static DeviceMonitor& Get();

  // Rebuilds and publishes the inventory; once per frame on the UI thread.
  void Refresh(const std::string& backend, bool window_active);
  std::shared_ptr<Inventory> Snapshot() const;

  bool TestRumble(const std::string& id, double low, double high, int32_t duration_ms);
  void StopRumbleTest();
  // The id of the device whose test or identify pulse runs; empty when none.
  // Changed on the UI thread only.
  const std::string& TestDevice() const { return test_device_; }
  // Stops the test and silences the motors of every player's device.
  void StopRumble();
  // Closes everything; a later refresh starts again.
  void Shutdown();

  DeviceMonitor(const DeviceMonitor&) = delete;
  DeviceMonitor& operator=(const DeviceMonitor&) = delete;

 private:
  DeviceMonitor();
  ~DeviceMonitor();

  void EnsureStarted();
  void UpdateControllers();
  void SetMotors(const Device& device, uint16_t low, uint16_t high, uint32_t duration_ms);
  bool IsOpened(_SDL_GameController* controller) const;
  void Publish(std::shared_ptr<Inventory> inventory);

  mutable std::mutex mutex_;
  std::shared_ptr<Inventory> inventory_;
  std::vector<_SDL_GameController*> controllers_;
  bool sdl_started_ = false;
  uint64_t generation_counter_ = 0;
  uint64_t xinput_counter_ = 0;
  void* xinput_library_ = nullptr;
  std::string test_device_;
  std::string backend_;
  int64_t test_deadline_ = 0;
  uint64_t test_instance_ = 0;
  std::array<int64_t, 4> xinput_retry_{};
};

}  // namespace quenmark::controls
