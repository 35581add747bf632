// Write counting per page: bounds of the physical space, page and megabyte
// spans, sums over range lists, and the callback's own totals. The counters are
// process-wide, so every check reads differences.
#include "gpu/resources/write_tracking.h"

#include <gtest/gtest.h>

namespace {

// Each row names the 4 KiB pages and the megabytes a write must touch, both ends included. The
// last byte written decides the end: 0x3000 bytes from 0x0FFF finish at 0x3FFE, so pages 0 to 3
// count although only three pages' worth was written.
TEST(WriteTracking, CountedPages) {
  struct Case {
    std::uint32_t start, length;
    std::uint32_t first_fine, last_fine, first_coarse, last_coarse;
  };
  const Case cases[] = {
      {0x1FFFFFFF, 1, 131071, 131071, 511, 511},
      {0x1FFFF000, 0x10000, 131071, 131071, 511, 511},  // capped at the end
      {0x0FFF, 0x3000, 0, 3, 0, 0},
      {0x000FF000, 0x2000, 0xFF, 0x100, 0, 1},
  };
  for (const Case& c : cases) {
    // The range covers exactly the expected pages, so its sum must rise by the number of pages in
    // it, one for each.
    const std::uint64_t fine_before = gpu::RangeWriteVersion(
        std::vector<gpu::GuestRange>{{c.first_fine << 12, (c.last_fine - c.first_fine + 1) << 12}}, true);
    // The second megabyte is added only when it differs from the first; otherwise one counter
    // would be read twice and the difference would be 2 instead of 1.
    const std::uint64_t coarse_before =
        gpu::CoarsePageCount(c.first_coarse) +
        (c.last_coarse != c.first_coarse ? gpu::CoarsePageCount(c.last_coarse) : 0);
    const std::uint64_t epoch = gpu::WatchCounters().epoch;
    gpu::NoteGuestWrites(c.start, c.length);
    const std::uint64_t fine_after = gpu::RangeWriteVersion(
        std::vector<gpu::GuestRange>{{c.first_fine << 12, (c.last_fine - c.first_fine + 1) << 12}}, true);
    EXPECT_EQ(fine_after - fine_before, c.last_fine - c.first_fine + 1) << c.start;
    const std::uint64_t coarse_after =
        gpu::CoarsePageCount(c.first_coarse) +
        (c.last_coarse != c.first_coarse ? gpu::CoarsePageCount(c.last_coarse) : 0);
    EXPECT_EQ(coarse_after - coarse_before, c.last_coarse - c.first_coarse + 1) << c.start;
    EXPECT_EQ(gpu::WatchCounters().epoch, epoch + 1);
    // Neighbouring pages stay as they were.
    if (c.first_fine > 0) {
      // Read after the first write, so it is the repeated write that must leave the page just
      // below the range alone.
      const std::uint32_t before = gpu::FinePageCount(c.first_fine - 1);
      gpu::NoteGuestWrites(c.start, c.length);
      EXPECT_EQ(gpu::FinePageCount(c.first_fine - 1), before);
    }
  }
}

TEST(WriteTracking, OutsideThePhysicalSpaceOnlyTheCallbackCounts) {
  const gpu::WatchTotals before = gpu::WatchCounters();
  const std::uint64_t last_page = gpu::FinePageCount(131071);
  // 0x20000000 is the first address past the 512 MiB space. The callback still returns the range
  // as given and adds to its own totals, while epoch and the last page's counter stand still.
  const auto handled = gpu::TrackPhysicalWrites(nullptr, 0x20000000, 4097, true);
  EXPECT_EQ(handled, (std::pair<std::uint32_t, std::uint32_t>{0x20000000, 4097}));
  const gpu::WatchTotals after = gpu::WatchCounters();
  EXPECT_EQ(after.epoch, before.epoch);
  EXPECT_EQ(after.notifications, before.notifications + 1);
  EXPECT_EQ(after.notified_pages, before.notified_pages + 2);  // 4097 bytes: two pages
  EXPECT_EQ(gpu::FinePageCount(131071), last_page);
  // A write of no bytes leaves epoch alone even inside the space.
  gpu::NoteGuestWrites(0x100, 0);
  EXPECT_EQ(gpu::WatchCounters().epoch, before.epoch);
}

TEST(WriteTracking, RangeSums) {
  EXPECT_EQ(gpu::RangeWriteVersion({}, true), 0u);
  EXPECT_EQ(gpu::RangeWriteVersion(std::vector<gpu::GuestRange>{{0x5000, 0}}, true), 0u);
  // Both ranges lie within page 0x5000 (0x05000800 >> 12), and the sum goes range by range without
  // merging them.
  const std::vector<gpu::GuestRange> shared = {{0x05000000, 0x10}, {0x05000800, 0x10}};
  const std::uint64_t before = gpu::RangeWriteVersion(shared, true);
  gpu::NoteGuestWrites(0x05000004, 1);
  EXPECT_EQ(gpu::RangeWriteVersion(shared, true), before + 2);  // one page counted twice
  const std::vector<gpu::GuestRange> outside = {{0x30000000, 0x1000}};
  EXPECT_EQ(gpu::RangeWriteVersion(outside, false), 0u);
}

}  // namespace
