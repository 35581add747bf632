// Feeds arbitrary bytes to the input-recording reader and, when they load,
// walks every track the way a replay does.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "input_replay/recording.h"

// Reads the same bytes twice, once for each by_time setting, with a fresh stream and recording
// each time. A refusal must give one of two known reasons; a loaded recording must have devices
// and tracks, whose states and assignments are then checked.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quenmark::input_replay;
  std::string text(reinterpret_cast<const char*>(data), size);
  for (bool by_time : {true, false}) {
    std::istringstream in(text);
    Recording recording;
    std::string reason;
    if (!ReadRecording(in, by_time, recording, reason)) {
      if (reason != kNotARecording && reason != kNoDevices) __builtin_trap();
      continue;
    }
    if (recording.devices.empty() || recording.tracks.empty()) __builtin_trap();
    for (auto& [id, track] : recording.tracks) {
      uint8_t state[kGuestStateSize];
      for (const RecordedState& s : track.states) {
        EncodeState(s.values, state);
        StateValues back = DecodeState(state);
        // Only the low 16 button bits survive encoding, so 0x12345 must come back as 0x2345; the
        // packet must return unchanged.
        if (back.packet != s.values.packet || back.buttons != (s.values.buttons & 0xFFFF)) __builtin_trap();
      }
      for (const RecordedAssignment& a : track.assignments) {
        if (a.player < -1 || a.player > 3) __builtin_trap();
      }
    }
  }
  return 0;
}
