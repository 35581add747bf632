// Process-wide counters of pipeline creation for the menus' shader-preparation
// indicator: written by the pipeline workers and the precompile pool, read
// without locking (a stale value only shows a momentarily wrong indicator).
#pragma once

#include <atomic>
#include <cstdint>

namespace gpu {

struct PipelineProgress {
  std::atomic<std::int32_t> in_flight{0};     // asynchronous creations running
  std::atomic<std::int64_t> last_end_ms{0};   // steady clock; 0 before the first
  std::atomic<bool> precompile_running{false};
  std::atomic<std::uint32_t> precompile_total{0};
  std::atomic<std::uint32_t> precompile_done{0};

  static PipelineProgress& Instance();
  void CreationStarted();
  void CreationEnded();
  void PrecompileStarted(std::uint32_t total);
  void PrecompileStep();
  void PrecompileEnded();
};

// The steady clock in milliseconds, as last_end_ms counts it.
std::int64_t PipelineProgressNowMs();

}  // namespace gpu
