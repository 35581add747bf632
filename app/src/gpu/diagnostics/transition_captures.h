#pragma once
// Transition captures: what the screen shows at and after scene changes. At
// every swap the frame is classed by its draw count and the texture registry
// is watched; a change schedules captures 0, 1, 3, 10 and 30 swaps later, an
// F9 press the next 90 swaps, and every N-th swap is a periodic capture. A
// capture reads the front buffer back, shrinks it by an R x R box filter,
// hashes it, stores it raw in the frame folder and journals one record. Off
// unless diagnostics are on and VANTOR_NATIVE_TRANSITION_CAPTURES names a
// period above 0.

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace gpu {

inline constexpr std::uint64_t kTransitionCaptureLimit = 1200;
inline constexpr std::uint32_t kTransitionKeyPresses = 6;

// The period as strtoull reads it (0 for none, unset or empty).
std::uint64_t ParseTransitionCount(const char* text);
// 1 or 2 as given, 4 for anything else.
std::uint32_t ParseTransitionReduce(const char* text);
// Both read once per process; the period is 0 with diagnostics off.
std::uint64_t TransitionCaptureCount();
std::uint32_t TransitionReduce();

// The texture registry's totals as the detection reads them.
struct TextureTotalsNow {
  std::uint64_t bases = 0, registered = 0, forgotten = 0;
};

struct TransitionState {
  std::int32_t previous_class = -1;
  std::uint64_t previous_registered = 0, previous_forgotten = 0;
  std::map<std::uint64_t, std::string> schedule;  // swap -> capture reason
  // Read by the summary from another thread.
  std::atomic<std::uint64_t> changes{0}, captures{0}, failed{0};
  bool key_down = false;
  std::uint32_t presses = 0;

  // Detection, manual marks and the schedule for one swap: this swap's
  // capture reason, empty when it captures nothing (also once the limit of
  // attempted captures is reached).
  std::string Step(std::uint64_t period, std::uint64_t swap, std::uint64_t frame_draws, const TextureTotalsNow& totals,
                   bool f9_down);
};

// The R x R box filter of an RGBA8 image (rounded means; rows and columns
// beyond the last whole block dropped).
std::vector<std::uint8_t> ReduceImage(std::span<const std::uint8_t> pixels, std::uint32_t width,
                                      std::uint32_t height, std::uint32_t reduce);

// One capture: reads the front buffer, reduces, writes and journals; answers
// the record's body.
std::string CaptureTransition(TransitionState& state, std::uint32_t front, std::uint64_t swap,
                              std::uint64_t frame_draws, const TextureTotalsNow& totals, const std::string& reason,
                              std::uint32_t reduce);

// Called by the swap hook on the native path at every swap.
void TransitionCaptureAtSwap(std::uint32_t front, std::uint64_t swap, std::uint64_t frame_draws);
// "period", "changes", "captures", "failed" and "max" as JSON members.
std::string TransitionSummary();

}  // namespace gpu
