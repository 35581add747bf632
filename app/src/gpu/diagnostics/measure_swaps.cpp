/*
 * Turns one environment variable into the swap count of a measurement run, parsed at the first
 * call and kept for the rest of the process.
 */
#include "gpu/diagnostics/measure_swaps.h"

#include <charconv>

#include "platform/environment.h"

namespace gpu {

std::int32_t ParseMeasureSwapCount(const std::optional<std::string>& text) {
  if (!text.has_value() || text->empty()) return 0;
  std::int32_t value = 0;
  const char* end = text->data() + text->size();
  // from_chars takes no leading blank or plus sign, and `last != end` refuses trailing text, so
  // "12x" gives -1.
  const auto [last, error] = std::from_chars(text->data(), end, value);
  if (error != std::errc{} || last != end || value < 1 || value > 100000) return -1;
  return value;
}

std::int32_t MeasureSwapCount() {
  static const std::int32_t count =
      ParseMeasureSwapCount(quenmark::platform::GetEnvironmentVariable("VANTOR_NATIVE_MEASURE_SWAPS"));
  return count;
}

}  // namespace gpu
