// Arbitrary texts as the shader package's manifest texts the Vulkan backend
// reads: the vertex-location manifest and a shader's contract lines. Both
// either fill their record or refuse with one of their reasons.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "gpu/vulkan/shader_contract.h"
#include "gpu/vulkan/vertex_locations.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::map<std::string, std::uint32_t> locations;
  const char* reason = nullptr;
  if (!gpu::vulkan::ReadVertexLocations(text, locations, reason) && reason == nullptr) std::abort();

  gpu::vulkan::ShaderContract contract;
  std::string why;
  if (!gpu::vulkan::ParseShaderContract(text, contract, why) && why.empty()) std::abort();
  return 0;
}
