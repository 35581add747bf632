/*
 * Builds the runtime's input system from the environment and supplies two drivers for it: one that
 * passes calls on to a real driver and records the results, and one that answers from a loaded
 * recording. CreateInputSystem chooses between replay, recording and the plain devices, and falls
 * back to the plain devices when the chosen file cannot be used. In a replay, Load fills the
 * tracks before the driver joins the system; after that, state, keystroke and assignment queries
 * move per-device cursors under one mutex. Replay positions are elapsed microseconds or read
 * counts, so the counting here has to match what Recorder writes.
 */
#include "input_replay/input_replay.h"

#include <fstream>
#include <functional>
#include <map>
#include <utility>

#include "controls/config.h"
#include "controls/driver.h"
#include "controls/shared_flags.h"
#include "menu/input_gate.h"
#include "platform/environment.h"
#include "vantor/cvar.h"
#include "vantor/input/drivers.h"
#include "vantor/logging.h"
#include "platform/bounded_read.h"

namespace quenmark::input_replay {
namespace {

using vantor::input::DeviceId;
using vantor::input::InputDriver;

template <typename... Args>
void LogInfo(fmt::format_string<Args...> format, Args&&... args) {
  // Without a logger for the category the message is dropped, so callers need no check.
  if (auto* log = vantor::GetLoggerRaw(vantor::kLogCategoryCore)) log->info(format, std::forward<Args>(args)...);
}

template <typename... Args>
void LogError(fmt::format_string<Args...> format, Args&&... args) {
  if (auto* log = vantor::GetLoggerRaw(vantor::kLogCategoryCore)) log->error(format, std::forward<Args>(args)...);
}

std::string Variable(const char* name) { return platform::GetEnvironmentVariable(name).value_or(""); }

uint8_t* Bytes(void* record) { return static_cast<uint8_t*>(record); }

// The runtime's slot assignment; a replay without recorded assignments and the
// recording form without the native renderer let it decide.
std::unique_ptr<vantor::input::DeviceAssignment> SlotAssignment() {
  return std::make_unique<vantor::input::SlotAssignment>();
}

// Runs the lookup on every query and keeps no list of its own, because a replayed assignment
// changes with the replay position, not with the device list.
class ReplayAssignment final : public vantor::input::DeviceAssignment {
 public:
  explicit ReplayAssignment(std::function<void(uint32_t, std::vector<DeviceId>&)> lookup)
      : lookup_(std::move(lookup)) {}
  void OnDevicesChanged(const std::vector<vantor::input::DeviceInfo>&) override {}
  void DevicesForUser(uint32_t user, std::vector<DeviceId>& out) override { lookup_(user, out); }

 private:
  std::function<void(uint32_t, std::vector<DeviceId>&)> lookup_;
};

// Serves both the case without recording or replay and the fallback after a file could not be
// used; the null recorder leaves the recording decorator out.
std::unique_ptr<vantor::system::IInputSystem> StandardSystem() {
  if (quenmark::NativeRendererOn.load()) return CreateRealDeviceSystem(nullptr);
  return vantor::input::CreateDefaultInputSystem(false);
}

}  // namespace

// ---- Recording ---------------------------------------------------------------

RecordingDriver::RecordingDriver(std::unique_ptr<InputDriver> inner, std::shared_ptr<Recorder> recorder)
    : InputDriver(nullptr, 0), inner_(std::move(inner)), recorder_(std::move(recorder)) {
  // Uses the member, not the parameter, which has been moved from by now and is null.
  controls::ForwardActiveCallback(*this, *inner_);
}

RecordingDriver::~RecordingDriver() = default;

// Both places that build this wrapper call Setup on the real driver first, so the call is not
// passed on a second time.
uint32_t RecordingDriver::Setup() { return vantor::input::kSuccess; }

// Lists through the inner driver, then reports what it added and what has vanished since the
// previous listing. Without the native renderer, or with configuration version 0, the player stays
// unset and no assignment is written; a recording made that way throughout replays with the
// runtime's slot assignment.
void RecordingDriver::ListDevices(std::vector<vantor::input::DeviceInfo>& out) {
  std::shared_ptr<const controls::Config> config = controls::Current();
  const bool assignments = quenmark::NativeRendererOn.load() && config->version != 0;
  if (assignments) recorder_->Now();

  // The list may already hold entries from other drivers; those before this index must not be
  // recorded as this driver's.
  const size_t first = out.size();
  inner_->ListDevices(out);
  std::set<DeviceId> listed;
  for (size_t i = first; i < out.size(); ++i) {
    const vantor::input::DeviceInfo& device = out[i];
    std::string key = device.key;
    for (size_t j = first; j < out.size(); ++j) {
      // A key shared by several devices cannot tell them apart, so none of them gets a player.
      // With keys a, b, a the first and third device are recorded as -1, while b is still looked
      // up.
      if (j != i && out[j].key == key) key.clear();
    }
    std::optional<int32_t> player;
    if (assignments) {
      player = -1;
      // An empty key skips the search, as it would otherwise match a player whose device entry is
      // empty.
      for (size_t p = 0; p < controls::kPlayerCount && !key.empty(); ++p) {
        if (config->players[p].device == key) {
          player = static_cast<int32_t>(p);
          break;
        }
      }
    }
    recorder_->Listed(device.id, device.excluded, device.name, player);
    listed.insert(device.id);
  }
  for (DeviceId id : listed_) {
    // With ids 1 and 2 in the previous listing and just 1 in this one, 2 is recorded as serving no
    // player.
    if (assignments && !listed.contains(id)) recorder_->Gone(id);
  }
  listed_ = std::move(listed);
}

uint32_t RecordingDriver::ReadState(DeviceId id, vantor::input::X_INPUT_STATE* state) {
  uint32_t status = inner_->ReadState(id, state);
  // Failed reads are handed over too: the recorder counts them without writing a state, and a
  // replay by reads counts its calls in the same way.
  recorder_->StateRead(id, recorder_->Now(), status, state ? Bytes(state) : nullptr);
  return status;
}

uint32_t RecordingDriver::ReadCapabilities(DeviceId id, uint32_t flags, vantor::input::X_INPUT_CAPABILITIES* caps) {
  return inner_->ReadCapabilities(id, flags, caps);
}

uint32_t RecordingDriver::WriteVibration(DeviceId id, vantor::input::X_INPUT_VIBRATION* vibration) {
  return inner_->WriteVibration(id, vibration);
}

uint32_t RecordingDriver::ReadKeystroke(DeviceId id, uint32_t flags, vantor::input::X_INPUT_KEYSTROKE* keystroke) {
  uint32_t status = inner_->ReadKeystroke(id, flags, keystroke);
  recorder_->KeystrokeRead(id, recorder_->Now(), status, keystroke ? Bytes(keystroke) : nullptr);
  return status;
}

void RecordingDriver::ExtraOperation() { inner_->ExtraOperation(); }

// ---- Replay ------------------------------------------------------------------

ReplayDriver::ReplayDriver(bool by_time, TimeSource source)
    : InputDriver(nullptr, 0),
      by_time_(by_time),
      clock_(std::move(source)),
      self_(std::make_shared<std::atomic<ReplayDriver*>>(this)) {}

// Assignment objects share self_ and may outlive the driver; once it holds null, their lookups
// yield no devices instead of using a destroyed driver.
ReplayDriver::~ReplayDriver() { self_->store(nullptr); }

bool ReplayDriver::Load(const std::filesystem::path& path, std::string& reason) {
  platform::InputFile in(path);
  // The failed stream makes the header read fail, so an oversized file is refused as not being a
  // recording.
  if (in.size() > kMaxRecordingBytes) in.setstate(std::ios::failbit);
  return Load(in, reason);
}

// Replaces an earlier recording entirely, since ReadRecording resets recording_ with its cursors
// and counters. No lock is taken, so this has to finish before other threads can query the driver.
bool ReplayDriver::Load(std::istream& in, std::string& reason) {
  devices_.clear();
  ended_ = false;
  if (!ReadRecording(in, by_time_, recording_, reason)) return false;
  for (const RecordedDevice& recorded : recording_.devices) {
    vantor::input::DeviceInfo device;
    device.id = recorded.id;
    device.kind = 0;
    device.name = "Replay: " + recorded.name;
    device.excluded = recorded.excluded;
    devices_.push_back(std::move(device));
  }
  return true;
}

// Call this after Load, which determines has_assignments. The closure keeps the shared atomic
// pointer rather than the driver itself, so it neither extends the driver's life nor depends on
// it.
std::unique_ptr<vantor::input::DeviceAssignment> ReplayDriver::Assignment() {
  if (!recording_.has_assignments) return SlotAssignment();
  std::shared_ptr<std::atomic<ReplayDriver*>> self = self_;
  return std::make_unique<ReplayAssignment>([self](uint32_t user, std::vector<DeviceId>& out) {
    out.clear();
    if (ReplayDriver* driver = self->load()) driver->DevicesForUser(user, out);
  });
}

void ReplayDriver::NoteEnd() {
  // The length is in microseconds: 12,500,000 is logged as 12.5 s.
  LogInfo("[quenmark] input replay: end of the recording ({:.1f} s recorded)",
          static_cast<double>(recording_.length) / 1'000'000.0);
}

uint32_t ReplayDriver::Setup() { return vantor::input::kSuccess; }

void ReplayDriver::ListDevices(std::vector<vantor::input::DeviceInfo>& out) {
  out.insert(out.end(), devices_.begin(), devices_.end());
}

// The caller holds events_mutex_. The end needs every track to have used up its states and
// assignments; keystrokes still waiting do not hold it back. Assignment cursors move in
// DevicesForUser, so the end may be noticed at a later state read than the one that took the last
// state.
void ReplayDriver::CheckEndLocked() {
  if (ended_) return;
  for (const auto& [id, track] : recording_.tracks) {
    if (track.state_cursor < track.states.size() || track.assignment_cursor < track.assignments.size()) return;
  }
  ended_ = true;
  NoteEnd();
}

uint32_t ReplayDriver::ReadState(DeviceId id, vantor::input::X_INPUT_STATE* state) {
  const uint64_t now = clock_.Now();
  std::lock_guard lock(events_mutex_);
  auto it = recording_.tracks.find(id);
  if (it == recording_.tracks.end()) return vantor::input::kDeviceNotConnected;
  DeviceTrack& track = it->second;
  // The count before the increment is the position, as in Recorder::StateRead, so the first read
  // is number 0. With states recorded at reads 0 and 3, reads 0 to 2 return the first state and
  // read 3 the second.
  const uint64_t position = by_time_ ? now : track.state_reads++;
  // The cursor ends one past the latest state reached. States passed over in one step are skipped,
  // not delivered later: with keys 10, 20 and 30 and position 25, the second is returned.
  while (track.state_cursor < track.states.size() && track.states[track.state_cursor].key <= position) {
    ++track.state_cursor;
  }
  if (state) {
    StateValues values;  // all zero before the first recorded state
    if (track.state_cursor > 0) values = track.states[track.state_cursor - 1].values;
    EncodeState(values, Bytes(state));
  }
  if (track.state_cursor == track.states.size()) CheckEndLocked();
  return vantor::input::kSuccess;
}

// A recording holds no capabilities, so each known device reports all button bits and full ranges.
// No lock is needed as long as Load is not running, because the queries never add or remove
// tracks.
uint32_t ReplayDriver::ReadCapabilities(DeviceId id, uint32_t, vantor::input::X_INPUT_CAPABILITIES* caps) {
  if (!recording_.tracks.contains(id)) return vantor::input::kDeviceNotConnected;
  if (!caps) return vantor::input::kSuccess;
  caps->type = 1;
  caps->sub_type = 1;
  caps->flags = 0;
  caps->gamepad.buttons = 0xFFFF;
  caps->gamepad.left_trigger = 0xFF;
  caps->gamepad.right_trigger = 0xFF;
  caps->gamepad.thumb_lx = 0x7FFF;
  caps->gamepad.thumb_ly = 0x7FFF;
  caps->gamepad.thumb_rx = 0x7FFF;
  caps->gamepad.thumb_ry = 0x7FFF;
  caps->vibration.left_motor_speed = 0xFFFF;
  caps->vibration.right_motor_speed = 0xFFFF;
  return vantor::input::kSuccess;
}

// There is no device to drive, so the vibration is accepted for known ids and dropped.
uint32_t ReplayDriver::WriteVibration(DeviceId id, vantor::input::X_INPUT_VIBRATION*) {
  return recording_.tracks.contains(id) ? vantor::input::kSuccess : vantor::input::kDeviceNotConnected;
}

uint32_t ReplayDriver::ReadKeystroke(DeviceId id, uint32_t, vantor::input::X_INPUT_KEYSTROKE* keystroke) {
  const uint64_t now = clock_.Now();
  std::lock_guard lock(events_mutex_);
  auto it = recording_.tracks.find(id);
  if (it == recording_.tracks.end()) return vantor::input::kDeviceNotConnected;
  DeviceTrack& track = it->second;
  const uint64_t position = by_time_ ? now : track.keystroke_reads++;
  // Unlike states, keystrokes are not skipped: one call delivers at most one, and others already
  // due wait for the following calls. Failed attempts advance the read count too, matching the
  // recorder's count.
  if (track.keystroke_cursor < track.keystrokes.size() && track.keystrokes[track.keystroke_cursor].key <= position) {
    const RecordedKeystroke& recorded = track.keystrokes[track.keystroke_cursor++];
    if (keystroke) std::copy(recorded.image.begin(), recorded.image.end(), Bytes(keystroke));
    return vantor::input::kSuccess;
  }
  return vantor::input::kEmpty;
}

// Appends the devices that serve this player at the current position. The closure from Assignment
// has emptied the list before, so a user above 3 gets no devices.
void ReplayDriver::DevicesForUser(uint32_t user, std::vector<DeviceId>& out) {
  const uint64_t now = clock_.Now();
  std::lock_guard lock(events_mutex_);
  if (user > 3) return;
  for (auto& [id, track] : recording_.tracks) {
    // In a replay by reads the position is the sum of both read counts, the same sum
    // Recorder::WriteAssignment stores. After 40 state reads and 2 keystroke reads it is 42.
    const uint64_t position = by_time_ ? now : track.state_reads + track.keystroke_reads;
    // Moves every track forward whichever user is asked for, so a device that changes players
    // leaves the old one and joins the new one at the same position.
    while (track.assignment_cursor < track.assignments.size() &&
           track.assignments[track.assignment_cursor].key <= position) {
      track.current_player = track.assignments[track.assignment_cursor++].player;
    }
    if (track.current_player == static_cast<int32_t>(user)) out.push_back(id);
  }
}

// ---- Assembly ----------------------------------------------------------------

std::unique_ptr<vantor::input::InputSystem> CreateRealDeviceSystem(std::shared_ptr<Recorder> recorder) {
  auto system = std::make_unique<vantor::input::InputSystem>(nullptr);
  std::unique_ptr<InputDriver> backend;
  if (vantor::cvar::GetFlagByName("input_backend") == "xinput") {
    backend = std::make_unique<vantor::input::xinput::XinputInputDriver>(nullptr, 0);
  } else {
    backend = std::make_unique<vantor::input::sdl::SDLInputDriver>(nullptr, 0);
  }
  std::unique_ptr<InputDriver> drivers[] = {std::move(backend),
                                            std::make_unique<vantor::input::mnk::MnkInputDriver>(nullptr, 0)};
  for (std::unique_ptr<InputDriver>& driver : drivers) {
    // A driver that fails to set up is left out, and the system carries on with the others. Setup
    // has to come before wrapping, because RecordingDriver does not pass it on.
    if (driver->Setup() != vantor::input::kSuccess) continue;
    std::unique_ptr<InputDriver> wrapped = menu::GateInput(controls::MakeDriver(std::move(driver)));
    // The recorder goes outermost, so the file holds the values after the controls and the menu
    // gate. Both drivers share one recorder, and with it one file and one clock.
    if (recorder) wrapped = std::make_unique<RecordingDriver>(std::move(wrapped), recorder);
    system->AddDriver(std::move(wrapped));
  }
  system->AddDriver(std::make_unique<vantor::input::nop::NopInputDriver>(nullptr, 1));
  system->SetDeviceAssignment(controls::MakeAssignment());
  return system;
}

std::unique_ptr<vantor::system::IInputSystem> CreateInputSystem(bool flag) {
  const std::string record = Variable("VANTOR_NATIVE_INPUT_RECORD");
  const std::string replay = Variable("VANTOR_NATIVE_INPUT_REPLAY");
  // With the flag set, neither variable has any effect.
  if (flag) return vantor::input::CreateDefaultInputSystem(true);
  if (record.empty() && replay.empty()) return StandardSystem();

  auto system = std::make_unique<vantor::input::InputSystem>(nullptr);
  if (!replay.empty()) {
    const bool by_time = Variable("VANTOR_NATIVE_INPUT_REPLAY_CLOCK") != "reads";
    auto driver = std::make_unique<ReplayDriver>(by_time);
    std::string reason;
    // A failed replay does not turn into a recording, even when the record variable is set as
    // well.
    if (!driver->Load(std::filesystem::u8path(replay), reason)) {
      LogError("[quenmark] input replay: {} not loaded ({}); using the real devices", replay, reason);
      return StandardSystem();
    }
    LogInfo("[quenmark] input replay: {} ({} devices, {:.1f} s, by {}); the real devices are not read", replay,
            driver->device_count(), static_cast<double>(driver->length()) / 1'000'000.0, by_time ? "time" : "read");
    // Taken before the driver is moved away on the next line; the move leaves the object at its
    // address, so the pointer in the closure stays valid.
    std::unique_ptr<vantor::input::DeviceAssignment> assignment = driver->Assignment();
    // The controls decorator is absent here, because recordings made with the native renderer
    // already contain its result.
    system->AddDriver(menu::GateInput(std::move(driver)));
    system->SetDeviceAssignment(std::move(assignment));
    system->AddDriver(std::make_unique<vantor::input::nop::NopInputDriver>(nullptr, 1));
    return system;
  }

  auto recorder = std::make_shared<Recorder>(std::filesystem::u8path(record));
  if (recorder->failed()) {
    LogError("[quenmark] input recording: cannot write {}; not recording", record);
    return StandardSystem();
  }
  if (quenmark::NativeRendererOn.load()) {
    LogInfo("[quenmark] input recording: {}", record);
    return CreateRealDeviceSystem(recorder);
  }
  // Without the native renderer the drivers are recorded directly, with neither controls nor menu
  // gate, and the SDL driver is used whatever the input_backend flag says.
  std::unique_ptr<InputDriver> drivers[] = {std::make_unique<vantor::input::sdl::SDLInputDriver>(nullptr, 0),
                                            std::make_unique<vantor::input::mnk::MnkInputDriver>(nullptr, 0)};
  for (std::unique_ptr<InputDriver>& driver : drivers) {
    if (driver->Setup() == vantor::input::kSuccess) {
      system->AddDriver(std::make_unique<RecordingDriver>(std::move(driver), recorder));
    }
  }
  LogInfo("[quenmark] input recording: {}", record);
  system->AddDriver(std::make_unique<vantor::input::nop::NopInputDriver>(nullptr, 1));
  system->SetDeviceAssignment(SlotAssignment());
  return system;
}

}  // namespace quenmark::input_replay
