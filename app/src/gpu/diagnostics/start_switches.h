#pragma once
// The start probe's switches read from the environment: the stop occurrence
// and the variation selection.

namespace gpu {

// VANTOR_NATIVE_START_STOP_OCCURRENCE as the C library's decimal conversion
// reads it (leading digits); 1..8, anything else 1.
int ParseStartStopOccurrence(const char* text);
int ReadStartStopOccurrence();
// Read once per process.
int StartStopOccurrence();

// The variation selection: 0 with diagnostics off or no text, 1 for exactly
// "B1", -1 for any other text.
int StartVariationSelection(bool diagnostics, const char* text);

}  // namespace gpu
