#pragma once
// What the clock shares with the frame hooks and the view-time scaling of its
// own unit; nothing outside the unit includes this.

#include <cstdint>

#include "gpu/interpolation/tick/tick.h"

namespace gpu::tick {

// The map step's frame-rate check: a `frame_rate` other than the clock's
// resets the clock (always so at the first call).
void CheckFrameRate(std::uint8_t* base);
// The frame hook's flags: the in-frame flag, the frame-gate flag, and the end of
// the display frame (ticked-this-frame cleared).
void SetInFrame(bool value);
void SetFrameGate(bool value);
void EndClockFrame();
// VANTOR_NATIVE_VIEW_SECTOR_SWITCH: 1 when exactly "1", else 0.
std::uint32_t ViewSectorSwitch();
// The clock sources' function-key test (F7 is index 1).
bool FunctionKeyDown(std::uint32_t index);
// The view-time sums of the journal window.
void AddViewTimeSums(double view_dt, double tick_dt);

}  // namespace gpu::tick
