#pragma once
// The Vulkan backend's pipeline key: the description's hash continued over the
// two shaders' specialisation masks and effective bits, so pipelines of the
// same shaders that differ only in their specialisation have their own keys.

#include <cstdint>

#include "gpu/backend/draw_descriptions.h"
#include "gpu/host/draw_request.h"
#include "gpu/host/pipeline_desc.h"

namespace gpu::vulkan {

std::uint64_t PipelineKey(const PipelineShader& vertex, const PipelineShader& pixel, std::uint64_t layout,
                          const PipelineStateBlock& block);

inline std::uint64_t PipelineKey(const PipelineDesc& description) {
  return PipelineKey(description.vertex_shader, description.pixel_shader, description.layout, description.state);
}

}  // namespace gpu::vulkan
