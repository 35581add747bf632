#pragma once
// The high-resolution clock and the precise sleep that frame pacing and the
// renderer's measurements use.

#include <cstdint>

namespace quenmark::platform {

// The current value of the monotonic performance counter, in ticks.
std::int64_t QueryCounter();
// Ticks per second of QueryCounter; read once per process.
std::int64_t CounterFrequency();

// Sleeps for about `ticks` counter ticks on the calling thread's high-resolution
// timer (made on the thread's first call and kept until the thread ends). The
// timer waits at least 100 ns and at most one second per call. True when the
// timer was armed, or when the thread has no timer and a plain millisecond sleep
// (truncated; nothing below one millisecond) stood in; false when arming failed.
bool PreciseSleep(std::int64_t ticks);

// One processor spin-wait hint.
void CpuPause();

// The conversions PreciseSleep uses, exposed for their callers and tests:
// counter ticks to 100-nanosecond units (truncated toward zero, at least 1),
// and to whole milliseconds (truncated, 0 for a negative duration).
std::int64_t TicksToTimerUnits(std::int64_t ticks, std::int64_t frequency);
std::int64_t TicksToMilliseconds(std::int64_t ticks, std::int64_t frequency);

}  // namespace quenmark::platform
