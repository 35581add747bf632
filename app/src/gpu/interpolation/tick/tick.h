#pragma once
// The interpolation clock and the logic-step gate. The title steps its world in
// fixed logic steps of the length its clock record holds; to display at
// `frame_rate`, its main loop runs once per display frame and the clock decides,
// frame by frame, whether the logic step runs (a tick) or only the view, and how
// far the display frame lies between the last two logic steps (alpha).

#include <cstdint>
#include <string>

struct PPCContext;

namespace gpu::tick {

// The process-wide tick state; only the clock writes it.
struct TickState {
  std::uint64_t iteration = 0;  // clock steps (one per display frame while interpolating)
  bool gate = false;            // logic steps run only when the clock says so
  bool tick = true;             // this display frame runs the title's logic step
  float period = 0.0f;          // the logic-step length in seconds while gated, else 0
  float alpha = 0.0f;           // share of a logic step elapsed since the last one
  std::uint64_t ticks = 0;      // logic steps run while gated
  std::uint64_t skipped = 0;    // display frames without a logic step while gated
};

// Never null; read from any thread without locks.
const TickState* CurrentState();

bool InterpolationRequested();
bool InterpolationActive();
bool InterpolationEngaged();
std::uint32_t DisplayRate();
std::uint32_t PaceRate();
// Inside the frame hook while interpolating: this frame's gate; else false.
bool FrameGateOpen();
// True while the frame hook runs.
bool InFrameHook();
// The frame meter's developer text: empty, "F8: 1/60 s", "F8: ticks (fora)",
// "F8: interpolado" or "F8: ticks".
std::string StatusText();

// The map step's frame-rate check (a changed `frame_rate` resets the clock),
// then the gated map step.
void MapStep(PPCContext& ctx, std::uint8_t* base);
// The clock step; runs once per display frame (the first hook of a frame
// decides, the others reuse its answer).
void Tick(std::uint8_t* base);

// The title's fixed words the clock and the view code read.
inline constexpr std::uint32_t kClockRecordWord = 0x82C0F080;
inline constexpr std::uint32_t kClockFixedOffset = 72;
inline constexpr std::uint32_t kClockStepOffset = 76;
inline constexpr std::uint32_t kLoopEndWord = 0x82C0EACC;
inline constexpr std::uint32_t kMapArgumentWord = 0x82C0EB38;
inline constexpr std::uint32_t kViewOwnerWord = 0x82709C40;
inline constexpr std::uint32_t kViewBlockerWord = 0x82C0EBB4;
inline constexpr std::uint32_t kAttachedObjectWord = 0x82709C3C;
inline constexpr std::uint32_t kViewSectorWord = 0x82C0EB04;

// What the clock reads of the outside world; tests replace it.
struct ClockSources {
  std::int64_t (*counter)();
  std::int64_t (*frequency)();
  bool (*key_down)(std::uint32_t index);
  std::int32_t (*frame_rate)();  // the applied settings' frame_rate
};
void UseClockSources(const ClockSources& sources);
// The platform's counter and keys and the applied settings.
ClockSources PlatformClockSources();
// The clock and the tick state as at process start, with the environment read
// again (tests begin each case so; the program never calls it).
void ResetClockForTest();

}  // namespace gpu::tick
