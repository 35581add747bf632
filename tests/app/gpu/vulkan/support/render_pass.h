#pragma once
// A one-attachment render pass that loads and stores its attachment and keeps
// it in its attachment layout, for the Vulkan tests that open a pass.

#include <volk.h>

namespace gpu::vulkan::test {

// A colour pass, or a depth-stencil pass with `depth`; VK_NULL_HANDLE on failure.
VkRenderPass MakeLoadStorePass(VkDevice device, VkFormat format, bool depth);

}  // namespace gpu::vulkan::test
