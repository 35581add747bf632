#pragma once
// The renderer's live graphics settings as far as the renderer's start needs
// them: the plug-in options, the description of the settings and the applied
// snapshot the native renderer starts from.

#include <cstdint>
#include <string>

namespace gpu {

struct LiveSettings {
  float resolution_scale_x = 1.0f;
  float resolution_scale_y = 1.0f;
  std::int32_t msaa_samples = 0;
  std::string device;   // the graphics_device setting
  std::string backend;  // "d3d12" or "vulkan" (the native_backend setting)
  std::int32_t frame_rate = 30;  // display frames per second; above 30 interpolates
};

// Registers the renderer's "GPU" options with the settings registry (once).
void RegisterPluginOptions();
// Reads the settings into the applied live settings (under Wine the backend is
// "vulkan") and keeps a JSON description of them.
void DescribeSettings();
LiveSettings AppliedSettings();
// The last description as JSON members without braces; empty before the first.
std::string LastSettingsDescription();

}  // namespace gpu
