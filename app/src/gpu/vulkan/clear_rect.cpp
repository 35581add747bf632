/*
 * Adapts the shared gpu::ScaleClearRect to plain arrays, passing the two scales in a RenderMode.
 * The edges are written to `out` even when the result is false.
 */
#include "gpu/vulkan/clear_rect.h"

#include "gpu/d3d12/output_passes.h"

namespace gpu::vulkan {

bool ScaleClearRect(const float scale[2], const ClearRequest& request, std::int32_t width, std::int32_t height,
                    std::int32_t out[4]) {
  RenderMode mode;
  mode.scale_x = scale[0];
  mode.scale_y = scale[1];
  Rect rect;
  const bool any = gpu::ScaleClearRect(mode, request, width, height, rect);
  out[0] = rect.left;
  out[1] = rect.top;
  out[2] = rect.right;
  out[3] = rect.bottom;
  return any;
}

}  // namespace gpu::vulkan
