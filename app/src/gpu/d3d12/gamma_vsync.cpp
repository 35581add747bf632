// Slots 16 and 17: the title's gamma ramp and vertical sync, and the
// brightness table the present path applies over the ramp.

#include <fmt/format.h>

#include <cmath>

#include "gpu/d3d12/d3d12_backend.h"
#include "gpu/d3d12/state.h"

namespace gpu::d3d12 {

void State::BuildBrightness(float brightness) {
  brightness_changed = std::fabs(brightness - 0.5f) > 0.001f;
  // Brightness 0.5 gives exponent 1 and an identity table. 1.0 gives p = 1.6 and exponent 0.625,
  // which lifts the midtones; 0 gives p = 0.4 and exponent 2.5, which darkens them.
  const double p = (static_cast<double>(brightness) - 0.5) * 1.2 + 1.0;
  // The floor of 0.1 keeps the divisor positive, so the exponent stays between 0.25 and 10.
  const double exponent = p > 4.0 ? 0.25 : 1.0 / std::max(0.1, p);
  for (std::size_t i = 0; i < brightness_table.size(); ++i) {
    brightness_table[i] =
        static_cast<std::uint16_t>(std::lround(std::pow(static_cast<double>(i) / 1023.0, exponent) * 1023.0));
  }
}

bool Backend::SetGamma(const std::uint16_t (&ramp)[768], std::string& report) {
  State& s = *state_;
  if (!s.OnOwnerThread()) {
    report = R"({"gamma":false,"reason":"native-gamma-owner"})";
    return false;
  }
  // The whole ramp is checked before anything is stored, so a refused ramp leaves the current one
  // in place.
  for (const std::uint16_t word : ramp) {
    if ((word & 0x3F) != 0) {
      // The word's value, so the log shows what the title passed.
      report = fmt::format(R"({{"gamma":false,"reason":"native-gamma-low-bits","word":{}}})", word);
      return false;
    }
  }
  // The input is 256 red words, then green, then blue: word 300 is green entry 44. The shift
  // leaves ten bits, so 0xFFC0 becomes 1023.
  for (std::size_t m = 0; m < 768; ++m) s.gamma_ramp[m / 256][m % 256] = ramp[m] >> 6;
  s.title_ramp = true;
  ++s.gamma_updates;
  const auto at = [&](std::size_t m) { return s.gamma_ramp[m / 256][m % 256]; };
  report = fmt::format(R"({{"gamma":true,"updates":{},"r":[{},{},{}],"g":[{},{},{}],"b":[{},{},{}]}})",
                       s.gamma_updates, at(0), at(128), at(255), at(256), at(384), at(511), at(512), at(640),
                       at(767));
  return true;
}

bool Backend::SetVsync(bool vsync, std::string& report) {
  State& s = *state_;
  if (!s.OnOwnerThread()) {
    report = R"({"vsync":false,"reason":"native-vsync-owner"})";
    return false;
  }
  // Both copies are set first, so the choice is kept even without a swap chain.
  s.swap_vsync = vsync;
  s.present_options.vsync = vsync;
  if (s.swap_chain) s.swap_chain->setVsync(vsync);
  report = fmt::format(R"({{"vsync":{},"swapchain":{}}})", vsync, s.swap_chain != nullptr);
  return true;
}

}  // namespace gpu::d3d12
