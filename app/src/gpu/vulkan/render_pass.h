#pragma once
// The render pass every graphics pipeline is compiled against and every
// framebuffer of a draw target is made for: its attachments are loaded and
// stored and stay in their attachment layouts, so passes of the same colour
// format, depth flag and sample count are compatible.

#include <volk.h>

namespace gpu::vulkan {

// Colour format VK_FORMAT_UNDEFINED (0) gives no colour attachment; `depth`
// adds a D32_SFLOAT_S8_UINT attachment after it.
VkResult CreateRenderPass(VkDevice device, VkFormat color_format, bool depth, VkSampleCountFlagBits samples,
                          VkRenderPass* out);

}  // namespace gpu::vulkan
