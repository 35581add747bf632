// The state machine behind assigning one binding on the controls screen: it
// waits until everything is released, takes exactly one input, then waits
// again for release so the captured press does not also act on the menu.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "controls/config.h"

namespace quenmark::controls {

struct CaptureTarget {
  uint64_t player = 0;
  uint64_t binding = 0;
  uint64_t slot = 0;
  bool keyboard = false;  // the player's device is the keyboard and mouse
  std::string device;
  uint64_t instance = 0;
};

// A pad input has kind 1 or 2 and no key; a key input has kind 0 and the
// canonical chord; a clear or cancel carries the empty input.
struct CaptureInput {
  PadSource pad;
  std::string key;
};

struct CaptureResult {
  int32_t outcome = 0;  // 0 captured, 1 cleared, 2 cancelled
  CaptureInput input;
};

inline constexpr int32_t kCaptureCaptured = 0;
inline constexpr int32_t kCaptureCleared = 1;
inline constexpr int32_t kCaptureCancelled = 2;

struct KeyCapture {
  enum State : int32_t { kIdle = 0, kWaitingForRelease = 1, kListening = 2, kHolding = 3 };

  int32_t state = kIdle;
  CaptureTarget target;
  std::optional<CaptureResult> result;

  void Start(CaptureTarget new_target);
  // Once per frame: whether every input is released, and the input seen.
  void Step(bool all_released, std::optional<CaptureInput> input);
  // A keyboard or mouse input that arrived as an event.
  void Accept(CaptureInput input);
  void Cancel();
  void Clear();
  void Reset();
  std::optional<CaptureResult> TakeResult();

 private:
  void Finish(int32_t outcome, CaptureInput input);
};

}  // namespace quenmark::controls
