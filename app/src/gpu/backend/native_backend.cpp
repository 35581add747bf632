/*
 * Selects the backend by API number and moves the failure channel into it; numbers other than 0
 * and 1 give null.
 */
#include "gpu/backend/native_backend.h"

#include "gpu/d3d12/d3d12_backend.h"
#include "gpu/vulkan/backend.h"

namespace gpu {

std::unique_ptr<Backend> CreateNativeBackend(std::uint8_t api, std::shared_ptr<FailureChannel> failures) {
  if (api == 0) return d3d12::CreateBackend(std::move(failures));
  if (api == 1) return vulkan::CreateBackend(std::move(failures));
  return nullptr;
}

}  // namespace gpu
