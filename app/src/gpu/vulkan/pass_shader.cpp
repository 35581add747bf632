// Pass modules are decoded once per name and shared by every pipeline that
// uses them.

#include "gpu/vulkan/pass_shader.h"

#include <map>
#include <mutex>
#include <string>

#include "gpu/shaders/shader_package.h"

namespace gpu::vulkan {

// The lock is held through the decode, so threads asking for one name at once do not decode it
// twice. Failures are not stored: a later call tries again.
std::shared_ptr<const std::vector<std::uint8_t>> LoadPassShader(std::string_view name) {
  static std::mutex mutex;
  // The transparent comparator lets find take the string_view without building a string.
  static std::map<std::string, std::shared_ptr<const std::vector<std::uint8_t>>, std::less<>> decoded;
  std::lock_guard lock(mutex);
  const auto known = decoded.find(name);
  if (known != decoded.end()) return known->second;
  std::string reason;
  const ShaderPackage* package = EmbeddedShaderPackage(kShaderBackendVulkan, reason);
  if (package == nullptr) return nullptr;
  const auto found = package->passes.find(std::string(name));
  if (found == package->passes.end()) return nullptr;
  auto words = std::make_shared<const std::vector<std::uint8_t>>(DecodeShaderModule(*package, found->second));
  // SPIR-V is made of 32-bit words, so a length that is no multiple of four is refused.
  if (words->empty() || words->size() % 4 != 0) return nullptr;
  decoded.emplace(std::string(name), words);
  return words;
}

PipelineShader PassPipelineShader(const char* name) {
  PipelineShader shader;
  shader.name = name;
  shader.package_kind = 1;
  // The module may be null here; no error is raised at this point.
  shader.module = LoadPassShader(name);
  return shader;
}

}  // namespace gpu::vulkan
