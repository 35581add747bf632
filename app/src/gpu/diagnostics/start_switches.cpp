/*
 * Turns two text switches of the start probe into small integers; the occurrence is cached on
 * first use, so a later change to the environment has no effect.
 */
#include "gpu/diagnostics/start_switches.h"

#include <cstdlib>
#include <cstring>

#include "platform/environment.h"

namespace gpu {

int ParseStartStopOccurrence(const char* text) {
  if (text == nullptr) return 1;
  const int value = std::atoi(text);
  // Text without leading digits converts to 0, so "abc", "0" and "9" all give 1, while "3x" gives
  // 3.
  return value >= 1 && value <= 8 ? value : 1;
}

int ReadStartStopOccurrence() {
  const auto value = quenmark::platform::GetEnvironmentVariable("VANTOR_NATIVE_START_STOP_OCCURRENCE");
  return ParseStartStopOccurrence(value ? value->c_str() : nullptr);
}

int StartStopOccurrence() {
  static const int occurrence = ReadStartStopOccurrence();
  return occurrence;
}

int StartVariationSelection(bool diagnostics, const char* text) {
  if (!diagnostics || text == nullptr || *text == '\0') return 0;
  return std::strcmp(text, "B1") == 0 ? 1 : -1;
}

}  // namespace gpu
