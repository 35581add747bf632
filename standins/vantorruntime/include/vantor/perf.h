// Snapshot counters: values the presenter publishes and the menus read.
#pragma once

#include <cstdint>

namespace vantor::perf {

enum SnapshotCounter : uint32_t {
  kFrameTimeMicroseconds = 0,
  kFramesPerSecond = 1,
  kSnapshotCounterCount = 16,
};

uint64_t GetSnapshotCounter(uint32_t counter);
void SetSnapshotCounter(uint32_t counter, uint64_t value);

}  // namespace vantor::perf
