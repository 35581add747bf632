#include "gpu/backend/native_backend.h"

#include "gpu/vulkan/backend.h"

namespace gpu {

std::unique_ptr<Backend> CreateNativeBackend(std::uint8_t api, std::shared_ptr<FailureChannel> failures) {
  if (api == 1) return vulkan::CreateBackend(std::move(failures));
  return nullptr;
}

}  // namespace gpu
