#pragma once
// The backend's own pass modules (present, output, FXAA, resolve, UI) by
// name from the embedded SPIR-V package.

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "gpu/host/pipeline_desc.h"

namespace gpu::vulkan {

// The module's SPIR-V words as bytes; null when the package or the module is
// missing or empty.
std::shared_ptr<const std::vector<std::uint8_t>> LoadPassShader(std::string_view name);

// The same module as one stage of a pipeline description (SPIR-V kind).
PipelineShader PassPipelineShader(const char* name);

}  // namespace gpu::vulkan
