#pragma once
// The start probe's end when the start shader pair was seen but no start
// occurrence was accepted in time: at the start of each swap, once the pair
// was noted and no swap measurement is configured, the process stops with
// "native-d3d-start-occurrence-unmatched" (86) when the swaps completed reach
// the first sighting's swap count plus the stop occurrence plus 7.

#include <cstdint>

struct PPCContext;

namespace gpu {

// The rule on its values.
bool StartOccurrenceOverdue(std::uint64_t sightings, std::uint64_t first_sighting_swap, std::uint64_t swaps,
                            int stop_occurrence, std::int32_t measure_swaps);
// The swap hook's check; does not return when overdue.
void StopUnmatchedStartOccurrence(PPCContext& ctx);

}  // namespace gpu
