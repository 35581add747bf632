// Reads arbitrary shader packages. The first byte chooses what the rest is: a
// whole container (bit 0 clear), or a payload that is wrapped into a container
// with the right sizes and digest so the reader gets past its checksums (bit 0
// set). Bit 1 chooses the backend. Packages that read are loaded into a shader
// cache and every module and pass is requested.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "gpu/shaders/shader_cache.h"
#include "gpu/shaders/shader_package.h"
#include "package_writer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    gpu::SetShaderCacheServices(gpu::ShaderCacheServices{{}, [](const std::string&) {}, {}, {}, {}});
    return true;
  }();
  (void)quiet;
  if (size < 1) return 0;
  const std::uint8_t mode = data[0];
  const std::uint8_t backend = (mode & 2) ? gpu::kShaderBackendVulkan : gpu::kShaderBackendD3d12;
  quenmark::shaderpack::Bytes container;
  if (mode & 1) {
    container = quenmark::shaderpack::BuildContainer(quenmark::shaderpack::Bytes(data + 1, data + size), {}, 1);
  } else {
    container.assign(data + 1, data + size);
  }

  gpu::ShaderPackage package;
  std::string reason;
  if (!gpu::ReadShaderPackageBytes(backend, container.data(), container.size(), package, reason)) return 0;
  gpu::ShaderCache cache;
  gpu::LoadShaderCacheFrom(cache, backend, &package, "");
  for (auto& stage : cache.entries) {
    for (auto& [key, entry] : stage) {
      std::string error;
      gpu::FindShaderVariant(cache, entry, 2, error);
      gpu::FindShaderVariant(cache, entry, 8, error);
      gpu::FindShaderModule(cache, entry);
    }
  }
  for (const auto& [name, blob] : package.passes) gpu::DecodeShaderModule(package, blob);
  return 0;
}
