/*
 * Ends the process when the start pair was sighted but too many swaps have passed since; the
 * decision is a function of plain values, and the hook feeds it the live counters.
 */
#include "gpu/diagnostics/start_unmatched_stop.h"

#include "gpu/diagnostics/measure_swaps.h"
#include "gpu/diagnostics/start_recognition.h"
#include "gpu/diagnostics/start_switches.h"
#include "gpu/host/stop.h"
#include "gpu/host/title_loading.h"

namespace gpu {

bool StartOccurrenceOverdue(std::uint64_t sightings, std::uint64_t first_sighting_swap, std::uint64_t swaps,
                            int stop_occurrence, std::int32_t measure_swaps) {
  if (sightings == 0 || measure_swaps > 0) return false;
  // With the first sighting at swap 100 and stop occurrence 1, swap 107 still passes and 108 is
  // overdue.
  return swaps >= first_sighting_swap + static_cast<std::uint64_t>(stop_occurrence) + 7;
}

void StopUnmatchedStartOccurrence(PPCContext& ctx) {
  const std::uint64_t sightings = StartPairSightings();
  if (sightings == 0) return;
  if (StartOccurrenceOverdue(sightings, StartPairFirstSwap(), host::SwapCount(), StartStopOccurrence(),
                             MeasureSwapCount()))
    StopInOrder(&ctx, "native-d3d-start-occurrence-unmatched", 86);
}

}  // namespace gpu
