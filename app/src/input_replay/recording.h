// Input recordings: the clock they are timed by, the writer shared by every
// recording decorator of one input system, and the reader the replay plays
// back from. A recording is a text file that begins "QKINPUT 2"; each further
// line is one record:
//   D id excluded name                       a device, when first listed
//   P t reads id player                      which player a device serves
//   S t reads id packet buttons lt rt lx ly rx ry   a changed state
//   K t reads id vk unicode flags user hid   a keystroke
// t is the recording time in microseconds; reads counts the device's reads
// before the record (state and keystroke reads together for P lines).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <istream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_write.h"

namespace quenmark::input_replay {

inline constexpr std::string_view kRecordingHeader = "QKINPUT 2";
inline constexpr std::string_view kNotARecording = "not an input recording (QKINPUT 2)";
inline constexpr std::string_view kNoDevices = "no devices";
// The largest recording file read; a longer one is no recording this program wrote.
inline constexpr size_t kMaxRecordingBytes = 256u * 1024u * 1024u;

// Sizes of the guest XInput records (big-endian) a recording is made from.
inline constexpr size_t kGuestStateSize = 16;      // XINPUT_STATE
inline constexpr size_t kGuestGamepadSize = 12;    // XINPUT_GAMEPAD
inline constexpr size_t kGuestKeystrokeSize = 8;   // XINPUT_KEYSTROKE

// Steady-clock nanoseconds; tests hand in their own source.
using TimeSource = std::function<int64_t()>;
int64_t SteadyNanoseconds();

// Elapsed microseconds that do not follow long pauses: each step between two
// readings counts at most 100 ms, and nothing when the clock went backwards.
// The first reading is 0.
class InputClock {
 public:
  explicit InputClock(TimeSource source = SteadyNanoseconds) : source_(std::move(source)) {}
  uint64_t Now();

 private:
  std::mutex mutex_;
  bool started_ = false;
  int64_t last_ = 0;
  uint64_t total_ = 0;
  TimeSource source_;
};

// One state of a device as a recording holds it, decoded from the guest record.
struct StateValues {
  uint32_t packet = 0;
  uint32_t buttons = 0;
  uint32_t left_trigger = 0;
  uint32_t right_trigger = 0;
  int32_t left_x = 0, left_y = 0, right_x = 0, right_y = 0;

  bool operator==(const StateValues&) const = default;
};
StateValues DecodeState(const uint8_t* guest_state);
// Writes the guest record: the packet as 32 bits, buttons as their low 16 bits,
// triggers as their low 8 bits, sticks as their low 16 bits, all big-endian.
void EncodeState(const StateValues& values, uint8_t* guest_state);

// The writer of one recording, shared by all recording decorators of one input
// system. Every record is flushed at once, so a recording is whole up to its
// last record when the process ends abruptly. Lock order: the write mutex,
// then the clock's.
class Recorder {
 public:
  // Opens the file anew (whatever stood at its name removed first, a link never followed)
  // and writes the header line.
  explicit Recorder(const std::filesystem::path& path, TimeSource source = SteadyNanoseconds);
  // The file could not be opened or the header not written.
  bool failed() const { return file_.fail(); }

  uint64_t Now() { return clock_.Now(); }

  // A device found by a listing: announced once with a D line, then, when
  // assignments are recorded (player given), a P line when its player changed.
  void Listed(uint64_t id, bool excluded, std::string_view name, std::optional<int32_t> player);
  // A device that a listing no longer reports: it serves no player now.
  void Gone(uint64_t id);
  // One state read at time t; the status and state as the read returned them
  // (state null when the caller gave none). Unchanged states write nothing.
  void StateRead(uint64_t id, uint64_t t, uint32_t status, const uint8_t* guest_state);
  // One keystroke read at time t; every keystroke taken is written.
  void KeystrokeRead(uint64_t id, uint64_t t, uint32_t status, const uint8_t* guest_keystroke);

 private:
  // Called with the write mutex held.
  void WriteAssignment(uint64_t id, int32_t player);
  void Line(const std::string& line);

  InputClock clock_;
  std::mutex write_mutex_;
  quenmark::platform::OutputFile file_;
  std::set<uint64_t> announced_;
  std::map<uint64_t, StateValues> last_states_;
  std::map<uint64_t, uint64_t> state_reads_;
  std::map<uint64_t, uint64_t> keystroke_reads_;
  std::map<uint64_t, int32_t> last_players_;
};

struct RecordedState {
  uint64_t key = 0;
  StateValues values;
};

struct RecordedKeystroke {
  uint64_t key = 0;
  std::array<uint8_t, kGuestKeystrokeSize> image{};  // the guest XINPUT_KEYSTROKE
};

struct RecordedAssignment {
  uint64_t key = 0;
  int32_t player = -1;
};

struct DeviceTrack {
  std::vector<RecordedState> states;
  std::vector<RecordedKeystroke> keystrokes;
  size_t state_cursor = 0;
  size_t keystroke_cursor = 0;
  uint64_t state_reads = 0;
  uint64_t keystroke_reads = 0;
  std::vector<RecordedAssignment> assignments;
  size_t assignment_cursor = 0;
  int32_t current_player = -1;
};

struct RecordedDevice {
  uint64_t id = 0;
  bool excluded = false;
  std::string name;  // as recorded
};

// A loaded recording: devices in file order, one track per declared id, entries
// keyed by time (t) or by reads.
struct Recording {
  std::vector<RecordedDevice> devices;
  std::map<uint64_t, DeviceTrack> tracks;
  uint64_t length = 0;  // the largest t of the accepted K, P and S lines
  bool has_assignments = false;
};

// Reads a recording. Fails (with the reason text) only for a missing or wrong
// header or when no device is declared; malformed records and records of
// undeclared devices are dropped.
bool ReadRecording(std::istream& in, bool by_time, Recording& out, std::string& reason);
bool ReadRecordingFile(const std::filesystem::path& path, bool by_time, Recording& out, std::string& reason);

}  // namespace quenmark::input_replay
