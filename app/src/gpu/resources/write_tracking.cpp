/*
 * Counts writes to guest physical memory per page, in 4 KiB and 1 MiB steps, so that a holder of a
 * host copy can compare sums taken at two moments. Arming a range lets the runtime call back on a
 * write, and the callback feeds the same counters as a direct NoteGuestWrites. The counters are
 * process-wide atomics, so no lock is involved.
 */
#include "gpu/resources/write_tracking.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>

#include "gpu/host/engine_init.h"
#include "gpu/host/measurement.h"
#include "vantor/memory.h"
#include "vantor/thread_state.h"

namespace gpu {
namespace {

constexpr std::uint32_t kPhysicalEnd = 0x20000000;

struct PageWriteCounters {
  // Fine counters, then the coarse ones directly after them.
  std::array<std::atomic<std::uint32_t>, kFinePages + kCoarsePages> pages{};
  std::atomic<std::uint64_t> epoch{0};
  std::atomic<std::uint64_t> notifications{0};
  std::atomic<std::uint64_t> notified_pages{0};
  std::atomic<std::uint64_t> armed_ranges{0};
};

PageWriteCounters& Counters() {
  static PageWriteCounters counters;
  return counters;
}

// The last byte of a range inside the physical space, or none.
bool LastByte(std::uint32_t start, std::uint32_t length, std::uint32_t& last) {
  // A zero length must leave here, because start + length - 1 would lie before the range. The sum
  // is 64-bit so it cannot wrap: start 0x1FFFF000 with length 0x2000 ends at 0x1FFFFFFF, which
  // keeps page indices inside the arrays.
  if (start >= kPhysicalEnd || length == 0) return false;
  last = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(std::uint64_t{start} + length - 1, kPhysicalEnd - 1));
  return true;
}

bool DiagnosticsOnce() {
  static const bool on = DiagnosticsRequested();
  return on;
}

}  // namespace

void NoteGuestWrites(std::uint32_t start, std::uint32_t length) {
  std::uint32_t last = 0;
  if (!LastByte(start, length, last)) return;
  PageWriteCounters& counters = Counters();
  // Both end pages count: two bytes at 0xFFF touch pages 0 and 1.
  for (std::uint32_t page = start >> 12; page <= last >> 12; ++page) {
    counters.pages[page].fetch_add(1, std::memory_order_relaxed);
  }
  for (std::uint32_t page = start >> 20; page <= last >> 20; ++page) {
    counters.pages[kFinePages + page].fetch_add(1, std::memory_order_relaxed);
  }
  // Raised once per call and after the page counters, so a thread that sees the new epoch through
  // WriteEpoch also sees those page counts.
  counters.epoch.fetch_add(1, std::memory_order_acq_rel);
}

std::pair<std::uint32_t, std::uint32_t> TrackPhysicalWrites(void* /*context*/, std::uint32_t start,
                                                            std::uint32_t length, bool /*exact*/) {
  NoteGuestWrites(start, length);
  const std::uint64_t pages = (std::uint64_t{length} + 4095) >> 12;
  PageWriteCounters& counters = Counters();
  counters.notifications.fetch_add(1, std::memory_order_relaxed);
  counters.notified_pages.fetch_add(pages, std::memory_order_relaxed);
  if (DiagnosticsOnce()) {
    AddCounter(kCounterWatchNotifications, 1);
    AddCounter(kCounterWatchPages, pages);
  }
  return {start, length};
}

void WatchGuestRanges(std::span<const GuestRange> ranges) {
  const vantor::runtime::ThreadState* state = vantor::runtime::ThreadState::Get();
  vantor::memory::Memory* memory = state ? state->memory() : host::RendererMemory();
  // Returning before the once flag is used leaves the registration to a later call that does find
  // a memory object.
  if (memory == nullptr) return;
  static std::once_flag registered;
  std::call_once(registered, [memory] {
    memory->RegisterPhysicalMemoryInvalidationCallback(&TrackPhysicalWrites, nullptr);
  });
  for (const GuestRange& range : ranges) {
    memory->EnablePhysicalMemoryAccessCallbacks(range.start, range.length, true, false);
  }
  Counters().armed_ranges.fetch_add(ranges.size(), std::memory_order_relaxed);
}

// Compare the result for equality with an earlier sum of the same ranges and granularity. Coarse
// reads 1 load per MiB instead of 256, but also moves when a neighbour in the same MiB is written.
// Ranges outside physical memory add nothing.
std::uint64_t RangeWriteVersion(std::span<const GuestRange> ranges, bool fine) {
  const std::uint32_t shift = fine ? 12 : 20;
  const std::uint32_t first_index = fine ? 0 : kFinePages;
  const PageWriteCounters& counters = Counters();
  std::uint64_t sum = 0;
  for (const GuestRange& range : ranges) {
    std::uint32_t last = 0;
    if (!LastByte(range.start, range.length, last)) continue;
    for (std::uint32_t page = range.start >> shift; page <= last >> shift; ++page) {
      sum += counters.pages[first_index + page].load(std::memory_order_relaxed);
    }
  }
  return sum;
}

std::uint64_t WriteEpoch() { return Counters().epoch.load(std::memory_order_acquire); }

WatchTotals WatchCounters() {
  const PageWriteCounters& counters = Counters();
  return {counters.epoch.load(), counters.notifications.load(), counters.notified_pages.load(),
          counters.armed_ranges.load()};
}

std::uint32_t FinePageCount(std::uint32_t page) {
  return page < kFinePages ? Counters().pages[page].load() : 0;
}

std::uint32_t CoarsePageCount(std::uint32_t page) {
  return page < kCoarsePages ? Counters().pages[kFinePages + page].load() : 0;
}

}  // namespace gpu
