#pragma once
// Counting the title's writes per page of the 512 MiB physical space, so that
// host copies of textures and buffers notice when their guest data changed.

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace gpu {

struct GuestRange {
  std::uint32_t start = 0;  // physical
  std::uint32_t length = 0;
};

inline constexpr std::uint32_t kFinePages = 131072;  // 4 KiB each
inline constexpr std::uint32_t kCoarsePages = 512;   // 1 MiB each

struct WatchTotals {
  std::uint64_t epoch = 0;
  std::uint64_t notifications = 0;
  std::uint64_t notified_pages = 0;
  std::uint64_t armed_ranges = 0;
};

void NoteGuestWrites(std::uint32_t start, std::uint32_t length);
// The runtime's physical-memory invalidation callback: counts the write and
// reports the whole range handled.
std::pair<std::uint32_t, std::uint32_t> TrackPhysicalWrites(void* context, std::uint32_t start,
                                                            std::uint32_t length, bool exact);
// Registers the callback once per process and arms each range.
void WatchGuestRanges(std::span<const GuestRange> ranges);
// Sum of the fine (4 KiB) or coarse (1 MiB) counters over the ranges.
std::uint64_t RangeWriteVersion(std::span<const GuestRange> ranges, bool fine);

WatchTotals WatchCounters();
// Moves with every counted write.
std::uint64_t WriteEpoch();
std::uint32_t FinePageCount(std::uint32_t page);
std::uint32_t CoarsePageCount(std::uint32_t page);

}  // namespace gpu
