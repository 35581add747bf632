#pragma once
// The Vulkan backend's pipeline key: the description's hash continued over the
// two shaders' specialisation masks and effective bits, so pipelines of the
// same shaders that differ only in their specialisation have their own keys.

#include <cstdint>

#include "gpu/host/pipeline_desc.h"

namespace gpu::vulkan {

std::uint64_t PipelineKey(const DrawRequestShader& vertex, const DrawRequestShader& pixel, std::uint64_t layout,
                          const RenderStateBlock& block);
// The description's hash alone (the report's "key").
std::uint64_t DescriptionKey(const DrawRequestShader& vertex, const DrawRequestShader& pixel, std::uint64_t layout,
                             const RenderStateBlock& block);

}  // namespace gpu::vulkan
