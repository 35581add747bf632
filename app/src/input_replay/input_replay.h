// The program's input system: the factory the runtime asks once for its input
// system, the recording decorator that writes what the title receives, and the
// replay that plays a recording back in place of the real devices.
//
// Environment (read on every call of the factory; empty counts as unset):
//   VANTOR_NATIVE_INPUT_RECORD        record into this file
//   VANTOR_NATIVE_INPUT_REPLAY        replay this recording (wins over recording)
//   VANTOR_NATIVE_INPUT_REPLAY_CLOCK  "reads" replays by read counts, else by time
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "input_replay/recording.h"
#include "vantor/input/input_driver.h"
#include "vantor/input/input_system.h"

namespace quenmark::input_replay {

// Writes every device listing, state change and keystroke of the wrapped driver
// into the shared recording, and, with the native renderer and a current
// controls configuration, which player each device serves.
class RecordingDriver final : public vantor::input::InputDriver {
 public:
  RecordingDriver(std::unique_ptr<vantor::input::InputDriver> inner, std::shared_ptr<Recorder> recorder);
  ~RecordingDriver() override;

  uint32_t Setup() override;
  void ListDevices(std::vector<vantor::input::DeviceInfo>& out) override;
  uint32_t ReadState(vantor::input::DeviceId id, vantor::input::X_INPUT_STATE* state) override;
  uint32_t ReadCapabilities(vantor::input::DeviceId id, uint32_t flags,
                            vantor::input::X_INPUT_CAPABILITIES* caps) override;
  uint32_t WriteVibration(vantor::input::DeviceId id, vantor::input::X_INPUT_VIBRATION* vibration) override;
  uint32_t ReadKeystroke(vantor::input::DeviceId id, uint32_t flags,
                         vantor::input::X_INPUT_KEYSTROKE* keystroke) override;
  void ExtraOperation() override;

 private:
  std::unique_ptr<vantor::input::InputDriver> inner_;
  std::shared_ptr<Recorder> recorder_;
  std::set<vantor::input::DeviceId> listed_;
};

// Plays a recording back: the recorded devices, each state read answered with
// the latest recorded state the replay position has reached, the keystrokes in
// order, and the recorded assignments.
class ReplayDriver final : public vantor::input::InputDriver {
 public:
  explicit ReplayDriver(bool by_time, TimeSource source = SteadyNanoseconds);
  ~ReplayDriver() override;

  // False with the reason when the file is no recording or declares no device.
  bool Load(const std::filesystem::path& path, std::string& reason);
  bool Load(std::istream& in, std::string& reason);

  // The recording's assignments, or the runtime's slot assignment when the
  // recording has none.
  std::unique_ptr<vantor::input::DeviceAssignment> Assignment();
  // Logs the end of the recording (once).
  void NoteEnd();

  size_t device_count() const { return devices_.size(); }
  uint64_t length() const { return recording_.length; }
  bool by_time() const { return by_time_; }

  uint32_t Setup() override;
  void ListDevices(std::vector<vantor::input::DeviceInfo>& out) override;
  uint32_t ReadState(vantor::input::DeviceId id, vantor::input::X_INPUT_STATE* state) override;
  uint32_t ReadCapabilities(vantor::input::DeviceId id, uint32_t flags,
                            vantor::input::X_INPUT_CAPABILITIES* caps) override;
  uint32_t WriteVibration(vantor::input::DeviceId id, vantor::input::X_INPUT_VIBRATION* vibration) override;
  uint32_t ReadKeystroke(vantor::input::DeviceId id, uint32_t flags,
                         vantor::input::X_INPUT_KEYSTROKE* keystroke) override;

 private:
  void DevicesForUser(uint32_t user, std::vector<vantor::input::DeviceId>& out);
  void CheckEndLocked();

  bool by_time_;
  InputClock clock_;
  std::mutex events_mutex_;
  std::vector<vantor::input::DeviceInfo> devices_;
  Recording recording_;  // its tracks hold the cursors, counters and players
  bool ended_ = false;
  std::shared_ptr<std::atomic<ReplayDriver*>> self_;
};

// The factory stored in the runtime configuration.
std::unique_ptr<vantor::system::IInputSystem> CreateInputSystem(bool flag);
// The real devices, each wrapped in the controls decorator, the menu input
// gate and (with a recorder) the recording decorator.
std::unique_ptr<vantor::input::InputSystem> CreateRealDeviceSystem(std::shared_ptr<Recorder> recorder);

}  // namespace quenmark::input_replay
