#pragma once
// The container bytes the executable carries, one per backend. A generated
// source file defines them; a length of 0 means the build carries no package
// for that backend.

#include <cstdint>

namespace gpu::embedded {

extern const unsigned char kD3d12ShaderPackage[];
extern const std::uint64_t kD3d12ShaderPackageSize;
extern const unsigned char kVulkanShaderPackage[];
extern const std::uint64_t kVulkanShaderPackageSize;

}  // namespace gpu::embedded
