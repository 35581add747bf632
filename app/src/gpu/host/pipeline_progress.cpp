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
  last_end_ms.store(PipelineProgressNowMs());
  in_flight.fetch_sub(1);
}

void PipelineProgress::PrecompileStarted(std::uint32_t total) {
  precompile_done.store(0);
  precompile_total.store(total);
  precompile_running.store(true);
}

void PipelineProgress::PrecompileStep() { precompile_done.fetch_add(1); }

void PipelineProgress::PrecompileEnded() { precompile_running.store(false); }

}  // namespace gpu
