// Feeds arbitrary bytes to the input-recording reader and, when they load,
// plays them back through the replay driver with both clocks: every state,
// keystroke and assignment read must stay within the recording.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "input_replay/input_replay.h"
#include "input_replay/recording.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quenmark::input_replay;
  std::string text(reinterpret_cast<const char*>(data), size);
  for (bool by_time : {true, false}) {
    int64_t now = 0;
    ReplayDriver replay(by_time, [&now] { return now; });
    std::istringstream in(text);
    std::string reason;
    if (!replay.Load(in, reason)) {
      if (reason != kNotARecording && reason != kNoDevices) __builtin_trap();
      continue;
    }
    std::vector<vantor::input::DeviceInfo> devices;
    replay.ListDevices(devices);
    if (devices.empty()) __builtin_trap();
    auto assignment = replay.Assignment();
    std::vector<vantor::input::DeviceId> served;
    for (int round = 0; round < 8; ++round) {
      for (const auto& device : devices) {
        vantor::input::X_INPUT_STATE state{};
        if (replay.ReadState(device.id, &state) != vantor::input::kSuccess) __builtin_trap();
        vantor::input::X_INPUT_KEYSTROKE keystroke{};
        uint32_t status = replay.ReadKeystroke(device.id, 0, &keystroke);
        if (status != vantor::input::kSuccess && status != vantor::input::kEmpty) __builtin_trap();
      }
      for (uint32_t user = 0; user < 5; ++user) {
        assignment->DevicesForUser(user, served);
        if (user == 4 && !served.empty()) __builtin_trap();
      }
      now += 40'000'000;
    }
  }
  return 0;
}
