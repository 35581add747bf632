/*
 * Copies one setting at a time from the configuration record into the renderer's live record,
 * chosen by key text. SetLiveField bounds the numbers itself and turns effect names into codes
 * through the two functions above it.
 */
#include "app/settings_bridge.h"

#include <algorithm>
#include <cmath>

namespace quenmark {

std::uint8_t PresentEffectCode(std::string_view effect) {
  if (effect == "fsr") return 2;
  return effect == "cas" ? 1 : 0;
}

std::uint8_t SwapPostEffectCode(std::string_view effect) {
  if (effect == "fxaa_extreme") return 2;
  return effect == "fxaa" ? 1 : 0;
}

// The record's numbers may be hand-edited anywhere in their type's range: the
// game receives each clamped to what the renderer takes, as at start.
bool SetLiveField(std::string_view key, const GameConfig& config, gpu::LiveSettings& settings) {
  if (key == "vsync") {
    settings.vsync = config.vsync;
  } else if (key == "anisotropic_override") {
    settings.anisotropic_override = std::clamp(config.anisotropic_override, -1, 5);
  } else if (key == "present_effect") {
    settings.present_effect = PresentEffectCode(config.present_effect);
  } else if (key == "swap_post_effect") {
    settings.swap_post_effect = SwapPostEffectCode(config.swap_post_effect);
  } else if (key == "resolution_scale") {
    // A positive internal scale wins, so 1.5 stays 1.5 and 0.5 rises to 1.0. Zero, negative or NaN
    // fails the test and falls back to the whole-number scale, where 6 becomes 4.
    const double scale = config.internal_resolution_scale > 0.0 ? std::clamp(config.internal_resolution_scale, 1.0, 4.0)
                                                                : static_cast<double>(std::clamp(config.resolution_scale, 1, 4));
    settings.resolution_scale_x = static_cast<float>(scale);
    settings.resolution_scale_y = static_cast<float>(scale);
  } else if (key == "max_frame_latency") {
    settings.max_frame_latency = std::clamp(config.max_frame_latency, 1, 3);
  } else if (key == "triple_buffering") {
    settings.triple_buffering = config.triple_buffering;
  } else if (key == "brightness") {
    // NaN is caught first because clamp's comparisons are all false for it and would let it
    // through.
    settings.brightness =
        std::isnan(config.brightness) ? 0.5f : static_cast<float>(std::clamp(config.brightness, 0.0, 1.0));
  } else if (key == "msaa_samples") {
    const std::int32_t samples = config.msaa_samples;
    // Rounds down to a supported count: 6 gives 4, and 1 or a negative number gives 0.
    settings.msaa_samples = samples >= 8 ? 8 : samples >= 4 ? 4 : samples >= 2 ? 2 : 0;
  } else if (key == "transparency_antialiasing") {
    settings.transparency_antialiasing = config.transparency_antialiasing;
  } else if (key == "frame_rate") {
    settings.frame_rate = std::clamp(config.frame_rate, 30, 240);
  } else {
    // Reached before any field is written, so an unknown key leaves the record as it was.
    return false;
  }
  return true;
}

}  // namespace quenmark
