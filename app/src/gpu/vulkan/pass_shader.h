#pragma once
// The backend's own pass modules (present, output, FXAA, resolve, UI) by
// name from the embedded SPIR-V package.

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace gpu::vulkan {

// The module's SPIR-V words as bytes; null when the package or the module is
// missing or empty.
std::shared_ptr<const std::vector<std::uint8_t>> LoadPassShader(std::string_view name);

}  // namespace gpu::vulkan
