/*
 * Supplies the contract text from a source set through SetContractSourceForTests, or else from the
 * index text of the embedded Vulkan shader package.
 */
#include "gpu/vulkan/contract_source.h"

#include <mutex>

#include "gpu/shaders/shader_package.h"

namespace gpu::vulkan {
namespace {

std::mutex& SourceMutex() {
  static std::mutex mutex;
  return mutex;
}

ContractSource& Source() {
  static ContractSource source;
  return source;
}

}  // namespace

bool ReadContractText(std::string& text, std::string& error) {
  // Copied under the lock and called after its release, so a slow source does not block
  // SetContractSourceForTests.
  ContractSource source;
  {
    std::lock_guard lock(SourceMutex());
    source = Source();
  }
  if (source) return source(text, error);
  const ShaderPackage* package = EmbeddedShaderPackage(kShaderBackendVulkan, error);
  if (package == nullptr) return false;
  text = package->index_text;
  return true;
}

void SetContractSourceForTests(ContractSource source) {
  std::lock_guard lock(SourceMutex());
  Source() = std::move(source);
}

}  // namespace gpu::vulkan
