// Process-wide counters of asynchronous pipeline creation for the menus'
// shader-preparation indicator: written by the pipeline workers, read without
// locking (a stale value only shows a momentarily wrong indicator). The
// precompile's own progress is PipelinePrecompileProgress's.
#pragma once

#include <atomic>
#include <cstdint>

namespace gpu {

struct PipelineProgress {
  std::atomic<std::int32_t> in_flight{0};     // asynchronous creations running
  std::atomic<std::int64_t> last_end_ms{0};   // steady clock; 0 before the first

  static PipelineProgress& Instance();
  void CreationStarted();
  void CreationEnded();
};

// The steady clock in milliseconds, as last_end_ms counts it.
std::int64_t PipelineProgressNowMs();

}  // namespace gpu
