/*
 * Holds two helpers that need no backend object: a range check on requested settings, and a
 * process-wide counter that hands out owner epochs.
 */
#include "gpu/d3d12/backend.h"

#include <atomic>
#include <cmath>
#include <limits>

namespace gpu {
namespace {

std::atomic<std::uint64_t> owner_epoch{1};

// The limits are inclusive; NaN and infinities fail.
bool Within(float value, float low, float high) { return std::isfinite(value) && value >= low && value <= high; }

}  // namespace

// Only reads its arguments, so a refusal leaves the running settings as they were. The API and
// device must equal the current ones.
bool ValidateReconfigure(const RenderMode& current, const RenderMode& requested, const PresentOptions& options) {
  if (requested.api != current.api) return false;
  if (requested.device != current.device) return false;
  if (!Within(requested.scale_x, 1.0f, 4.0f) || !Within(requested.scale_y, 1.0f, 4.0f)) return false;
  const auto samples = requested.msaa_samples;
  if (samples != 0 && samples != 2 && samples != 4 && samples != 8) return false;
  if (options.buffers != 2 && options.buffers != 3) return false;
  if (options.max_frame_latency < 1 || options.max_frame_latency > 3) return false;
  if (!Within(options.brightness, 0.0f, 1.0f)) return false;
  if (options.present_effect > 2 || options.swap_post_effect > 2) return false;
  if (!Within(options.cas_additional_sharpness, 0.0f, 1.0f)) return false;
  if (!Within(options.fsr_sharpness_reduction, 0.0f, 2.0f)) return false;
  if (options.fsr_max_passes < 1 || options.fsr_max_passes > 4) return false;
  return true;
}

std::uint64_t TakeOwnerEpoch() {
  // A failed exchange reloads value, so the loop tests for exhaustion again before retrying. The
  // first caller gets 1; the maximum is never handed out, and from then on the answer is 0.
  std::uint64_t value = owner_epoch.load();
  while (value != 0 && value != std::numeric_limits<std::uint64_t>::max()) {
    if (owner_epoch.compare_exchange_weak(value, value + 1)) return value;
  }
  return 0;
}

}  // namespace gpu
