#include "gpu/vulkan/clear_rect.h"

#include <algorithm>
#include <cmath>

namespace gpu::vulkan {
namespace {

std::int32_t Scaled(std::int32_t value, float factor) {
  if (factor == 1.0f) return value;
  return static_cast<std::int32_t>(std::lround(static_cast<double>(factor) * static_cast<double>(value)));
}

}  // namespace

bool ScaleClearRect(const float scale[2], const ClearRequest& request, std::int32_t width, std::int32_t height,
                    std::int32_t out[4]) {
  std::int32_t x0 = Scaled(request.rect[0], scale[0]);
  std::int32_t y0 = Scaled(request.rect[1], scale[1]);
  std::int32_t x1 = Scaled(request.rect[2], scale[0]);
  std::int32_t y1 = Scaled(request.rect[3], scale[1]);
  if (x1 <= x0 || y1 <= y0) {
    x0 = 0;
    y0 = 0;
    x1 = width;
    y1 = height;
  }
  x0 = std::max(x0, 0);
  y0 = std::max(y0, 0);
  x1 = std::min(x1, width);
  y1 = std::min(y1, height);
  out[0] = x0;
  out[1] = y0;
  out[2] = x1;
  out[3] = y1;
  return x1 > x0 && y1 > y0;
}

}  // namespace gpu::vulkan
