#pragma once
// The backend's FXAA output pass on its own: a source image of
// R16G16B16A16 pixels (colour after the ramp, luma in alpha, as the gamma
// pass leaves it) is uploaded once, the pass is recorded through
// State::RunOutputPass with a named compute shader, and the A2B10G10R10
// result is read back. The images are made by code: a frame like the
// stand-in title's and a high-contrast chart.

#include <cstdint>
#include <string>
#include <vector>

#include "gpu/vulkan/state.h"

namespace gpu::vulkan::test {

struct FxaaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint16_t> rgba;  // four 16-bit unorm values per pixel
};

// The stand-in title's frame: a 0.2 grey clear, the scene quad with its
// 64 x 64 gradient texture magnified and tinted (1, 1, 0.5), and the corner
// badge.
FxaaImage StandInFrame();
// Edges of every kind: a checkerboard, a disc, stripes at several slopes,
// one-pixel lines, hashed colour noise and low-contrast steps near the
// thresholds.
FxaaImage HighContrastChart();

class FxaaPass {
 public:
  explicit FxaaPass(State& state) : state_(state) {}
  // Adds a compute shader for layout 2 under `name`, next to the package's.
  bool AddShader(const std::string& name, const std::vector<std::uint8_t>& spirv, std::string& report);
  // Uploads the source and waits.
  bool Upload(const FxaaImage& image, std::string& report);
  // Records one dispatch of `shader` over the whole source into the target.
  bool Record(const char* shader, std::string& report);
  // Submits what was recorded and waits for it.
  bool Finish(std::string& report);
  // The target's pixels, A2B10G10R10 words, rows packed.
  bool Read(std::vector<std::uint32_t>& pixels, std::string& report);

 private:
  State& state_;
  ImageTarget source_;
  ImageTarget target_;
};

}  // namespace gpu::vulkan::test
