#pragma once
// View-time scaling: while the logic-step gate is engaged the title's view
// block runs in every display frame, but its clock record still holds a whole
// logic step. Before the view block the record's time fields are scaled by the
// share of a step the display frame stands for, and put back after it.

#include <cstdint>

namespace gpu::tick {

// 0 off, 1 continuous, 2 whole steps on tick frames (cached until a clock reset).
int ViewTimeMode();
void ScaleViewTime(std::uint8_t* base);
void RestoreViewTime(std::uint8_t* base);
// While a record is scaled: the offset and the factor; else 0 and 1.0.
double ViewTimeOffset();
double ViewTimeFactor();

// The clock's calls: a clock step with the gate off forgets the last position;
// a clock reset also sets the mode back to "not yet computed".
void ForgetViewTimePosition();
void ResetViewTimeMode();
// Everything as at process start (tests).
void ResetViewTimeForTest();

// The clock record's time fields.
inline constexpr std::uint32_t kClockTicksOffset = 56;
inline constexpr std::uint32_t kClockDtOffset = 64;
inline constexpr std::uint32_t kClockSecondDtOffset = 68;

}  // namespace gpu::tick
