#pragma once
// The per-swap frame measurement: with VANTOR_NATIVE_MEASURE_SWAPS asking for
// N swaps, every swap takes and resets the measurement registry; from the
// title's first start draw on the frames are kept, and after N of them
// "measure-frames.json" and "pacing.json" are written, one summary journalled
// and the process stopped in order with code 86.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "gpu/host/measurement.h"

struct PPCContext;

namespace gpu {

inline constexpr int kMeasureValues = 3 + 2 * kSlotCount + kCounterCount;

// interval_ns, draws, start_draws, slot sums, slot calls, counters.
using MeasureFrame = std::array<std::uint64_t, kMeasureValues>;

// Nanoseconds of a counter value at `frequency` ticks per second.
std::uint64_t CounterNanoseconds(std::int64_t ticks, std::int64_t frequency);

// Nearest-rank percentile (p in percent) of the values, which it sorts; 0 for none.
std::uint64_t Percentile(std::vector<std::uint64_t>& values, std::uint32_t p);
inline std::uint64_t TakePercentile(std::vector<std::uint64_t> values, std::uint32_t p) {
  return Percentile(values, p);
}

// The text of "measure-frames.json" for the stored frames.
std::string MeasureFramesText(const std::vector<MeasureFrame>& frames, bool partial);
// The statistics part of the summary record (from "warmup" to "mean_count_per_frame").
std::string MeasureStatistics(const std::vector<MeasureFrame>& frames);

// Called by the swap hook at every swap while measuring, before the swap is
// counted; `limiter` writes the frame limiter's figures for the summary.
void MeasureAtSwap(PPCContext& ctx, void (*limiter)(std::string&));
// True on the thread that last ran MeasureAtSwap.
bool IsMeasureThread();
// Writes both files and the summary once (partial: cut short by a stop).
void WriteMeasureFrames(bool partial);

}  // namespace gpu
