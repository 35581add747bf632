#include "app/settings_bridge.h"

namespace quenmark {

std::uint8_t PresentEffectCode(std::string_view effect) {
  if (effect == "fsr") return 2;
  return effect == "cas" ? 1 : 0;
}

std::uint8_t SwapPostEffectCode(std::string_view effect) {
  if (effect == "fxaa_extreme") return 2;
  return effect == "fxaa" ? 1 : 0;
}

bool SetLiveField(std::string_view key, const GameConfig& config, gpu::LiveSettings& settings) {
  if (key == "vsync") {
    settings.vsync = config.vsync;
  } else if (key == "anisotropic_override") {
    settings.anisotropic_override = config.anisotropic_override;
  } else if (key == "present_effect") {
    settings.present_effect = PresentEffectCode(config.present_effect);
  } else if (key == "swap_post_effect") {
    settings.swap_post_effect = SwapPostEffectCode(config.swap_post_effect);
  } else if (key == "resolution_scale") {
    const double scale = config.internal_resolution_scale > 0.0 ? config.internal_resolution_scale
                                                                : static_cast<double>(config.resolution_scale);
    settings.resolution_scale_x = static_cast<float>(scale);
    settings.resolution_scale_y = static_cast<float>(scale);
  } else if (key == "max_frame_latency") {
    settings.max_frame_latency = config.max_frame_latency;
  } else if (key == "triple_buffering") {
    settings.triple_buffering = config.triple_buffering;
  } else if (key == "brightness") {
    settings.brightness = static_cast<float>(config.brightness);
  } else if (key == "msaa_samples") {
    settings.msaa_samples = config.msaa_samples;
  } else if (key == "transparency_antialiasing") {
    settings.transparency_antialiasing = config.transparency_antialiasing;
  } else if (key == "frame_rate") {
    settings.frame_rate = config.frame_rate;
  } else {
    return false;
  }
  return true;
}

}  // namespace quenmark
