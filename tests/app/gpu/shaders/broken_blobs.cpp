// A build whose Direct3D 12 package is damaged (container version 3) and which
// carries no Vulkan package.
#include "gpu/shaders/embedded_shader_blobs.h"

namespace gpu::embedded {

alignas(16) extern const unsigned char kD3d12ShaderPackage[] = {
    'Q', 'K', 'S', 'C', 3, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0,   0,   0,   0,   0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
extern const std::uint64_t kD3d12ShaderPackageSize = sizeof(kD3d12ShaderPackage);
alignas(16) extern const unsigned char kVulkanShaderPackage[] = {0};
extern const std::uint64_t kVulkanShaderPackageSize = 0;

}  // namespace gpu::embedded
