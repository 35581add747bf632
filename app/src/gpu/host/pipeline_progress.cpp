/*
 * Counts running creations and remembers when the last one ended.
 */
#include "gpu/host/pipeline_progress.h"

#include <chrono>

namespace gpu {

PipelineProgress& PipelineProgress::Instance() {
  static PipelineProgress progress;
  return progress;
}

std::int64_t PipelineProgressNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void PipelineProgress::CreationStarted() { in_flight.fetch_add(1); }

void PipelineProgress::CreationEnded() {
  // Stored before the count falls, so a reader seeing the count drop finds the end time already
  // set.
  last_end_ms.store(PipelineProgressNowMs());
  in_flight.fetch_sub(1);
}

}  // namespace gpu
