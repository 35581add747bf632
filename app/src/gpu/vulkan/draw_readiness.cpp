// The two draw-time barriers: a texture a draw samples and a buffer it reads
// vertices or indices from. A barrier may not be recorded inside a render
// pass, so the open pass ends first, but only when a barrier is needed.

#include "gpu/vulkan/state.h"

namespace gpu::vulkan {

void State::EndOpenRenderPass() {
  if (!open_batch.list || !open_batch.render_pass_open) return;
  vkCmdEndRenderPass(open_batch.list->vkCommandBuffer());
  open_batch.render_pass_open = 0;
  open_batch.open_render_pass = VK_NULL_HANDLE;
  open_batch.open_framebuffer = VK_NULL_HANDLE;
  open_batch.open_color = VK_NULL_HANDLE;
  open_batch.open_depth = VK_NULL_HANDLE;
  open_batch.draw_state_bound = 0;
}

void State::MakeShaderReadable(VkImage image, SyncState& sync) {
  if (ImageBarrierNeeded(sync, kShaderRead, false)) EndOpenRenderPass();
  ImageBarrier(open_batch.list->vkCommandBuffer(), image, VK_IMAGE_ASPECT_COLOR_BIT, sync, kShaderRead, false);
}

void State::MakeVertexReadable(VkBuffer buffer, SyncState& sync) {
  if (BufferBarrierNeeded(sync, kVertexInput)) EndOpenRenderPass();
  BufferBarrier(open_batch.list->vkCommandBuffer(), buffer, sync, kVertexInput);
}

}  // namespace gpu::vulkan
