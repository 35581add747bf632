#pragma once
// The renderer's graphics settings while the title runs: the applied record
// every part of the renderer reads and the pending record the in-game settings
// submit into. Once per title swap a newer pending revision goes to the backend
// as one Reconfigure; it becomes the applied record only when the backend took
// it, and a refused revision is rolled back and not tried again.

#include <cstdint>
#include <string>

#include "gpu/d3d12/backend.h"

namespace gpu {

class Dispatcher;

struct LiveSettings {
  bool vsync = true;
  bool allow_tearing = true;
  std::int32_t anisotropic_override = -1;  // -1 the title's filter, 0 off, 1 to 5 force 1x to 16x
  std::uint8_t present_effect = 0;         // 0 bilinear, 1 CAS, 2 FSR
  float cas_additional_sharpness = 0.0f;
  float fsr_sharpness_reduction = 0.2f;
  std::int32_t fsr_max_passes = 4;
  std::uint8_t swap_post_effect = 0;  // 0 none, 1 FXAA, 2 extreme FXAA
  float resolution_scale_x = 1.0f;
  float resolution_scale_y = 1.0f;
  std::int32_t max_frame_latency = 1;
  bool triple_buffering = false;
  float brightness = 0.5f;
  std::int32_t msaa_samples = 0;  // 0 (the title's), 2, 4 or 8
  bool transparency_antialiasing = false;
  std::int32_t frame_rate = 30;  // 30 keeps the title's rate; above, frames are interpolated
  std::string graphics_device;   // the adapter asked for
  std::string backend;           // "d3d12" or "vulkan"
};

struct LiveSettingsStatus {
  std::uint64_t revision = 0;  // the last revision handled, applied or not
  bool applied = false;
  std::string report;  // the engine's report of that attempt
};

// Copies taken under the settings lock; any thread.
LiveSettings AppliedSettings();
LiveSettings PendingSettings();
LiveSettingsStatus SettingsStatus();
// Makes the record the pending one and answers its revision. The adapter and
// the backend cannot change while the title runs: the applied ones are kept.
std::uint64_t SubmitSettings(LiveSettings settings);
// Hands a pending revision to the dispatcher's backend and waits for its
// answer; nothing at all when there is none. Called once per title swap.
void ApplyPendingSettings(Dispatcher& dispatcher);
// Both records become the snapshot; the revisions stay.
void StoreSettingsSnapshot(const LiveSettings& settings);

// What the backend receives of a record.
RenderMode RenderModeOf(const LiveSettings& settings, std::uint8_t api);
PresentOptions PresentOptionsOf(const LiveSettings& settings);

}  // namespace gpu
