/*
 * Keeps process-wide counters that threads can read and set without a lock; out-of-range indexes
 * read 0 and ignore writes. Relaxed access orders no other memory.
 */
#include "vantor/perf.h"

#include <atomic>

namespace vantor::perf {

namespace {
std::atomic<uint64_t> counters[kSnapshotCounterCount];
}

uint64_t GetSnapshotCounter(uint32_t counter) {
  return counter < kSnapshotCounterCount ? counters[counter].load(std::memory_order_relaxed) : 0;
}

void SetSnapshotCounter(uint32_t counter, uint64_t value) {
  if (counter < kSnapshotCounterCount) {
    counters[counter].store(value, std::memory_order_relaxed);
  }
}

}  // namespace vantor::perf
