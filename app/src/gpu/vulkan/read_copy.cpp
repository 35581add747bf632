/*
 * Returns a callable that records a barrier and then a copy, in that order because the copy names
 * the transfer source layout.
 */
#include "gpu/vulkan/read_copy.h"

namespace gpu::vulkan {

ReadCopy MakeReadCopy(const VkImage& image, SyncState& sync, const VkBufferImageCopy& region) {
  return [&image, &sync, &region](VkCommandBuffer command_buffer, VkBuffer buffer) {
    ImageBarrier(command_buffer, image, VK_IMAGE_ASPECT_COLOR_BIT, sync, kTransferSource, false);
    vkCmdCopyImageToBuffer(command_buffer, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, buffer, 1, &region);
  };
}

}  // namespace gpu::vulkan
