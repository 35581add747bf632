/*
 * Moves one capture from release through listening to holding, with Finish storing each outcome
 * for TakeResult to collect.
 */
#include "controls/key_capture.h"

#include <utility>

namespace quenmark::controls {

void KeyCapture::Start(CaptureTarget new_target) {
  // Ignored until the previous capture is back to idle, so its target and result survive.
  if (state != kIdle) return;
  target = std::move(new_target);
  result.reset();
  state = kWaitingForRelease;
}

void KeyCapture::Finish(int32_t outcome, CaptureInput input) {
  result = CaptureResult{outcome, std::move(input)};
  state = kHolding;
}

void KeyCapture::Step(bool all_released, std::optional<CaptureInput> input) {
  switch (state) {
    case kWaitingForRelease:
      // An input passed in this same step is not taken; listening begins with the next one.
      if (all_released) state = kListening;
      break;
    case kListening:
      if (input) Finish(kCaptureCaptured, std::move(*input));
      break;
    case kHolding:
      if (all_released) state = kIdle;
      break;
    default:
      break;
  }
}

void KeyCapture::Accept(CaptureInput input) {
  if (state == kListening) Finish(kCaptureCaptured, std::move(input));
}

void KeyCapture::Cancel() {
  // Does nothing while holding, so a captured input cannot be overwritten.
  if (state == kWaitingForRelease || state == kListening) Finish(kCaptureCancelled, {});
}

void KeyCapture::Clear() {
  if (state == kWaitingForRelease || state == kListening) Finish(kCaptureCleared, {});
}

void KeyCapture::Reset() {
  state = kIdle;
  result.reset();
}

// Empties the stored result, so each outcome is delivered once.
std::optional<CaptureResult> KeyCapture::TakeResult() { return std::exchange(result, std::nullopt); }

}  // namespace quenmark::controls
