#pragma once
// The length of a measurement run: VANTOR_NATIVE_MEASURE_SWAPS read once.

#include <cstdint>
#include <optional>
#include <string>

namespace gpu {

// 1 to 100000 swaps for a measurement run, 0 off (unset or empty), -1 for a
// value that is not such a number.
std::int32_t MeasureSwapCount();
std::int32_t ParseMeasureSwapCount(const std::optional<std::string>& text);

}  // namespace gpu
