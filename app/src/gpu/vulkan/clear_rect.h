#pragma once
// The rectangle a clear covers on a target drawn at the render scale.

#include <cstdint>

#include "gpu/d3d12/backend_records.h"

namespace gpu::vulkan {

// Scales the request's rectangle (left, top, right, bottom in the title's
// pixels) by scale[0] horizontally and scale[1] vertically, takes the whole
// target for an empty rectangle, clamps it to the target and writes it to
// `out`; true when what remains is not empty.
bool ScaleClearRect(const float scale[2], const ClearRequest& request, std::int32_t width, std::int32_t height,
                    std::int32_t out[4]);

}  // namespace gpu::vulkan
