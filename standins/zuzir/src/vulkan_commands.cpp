/*
 * Creates command lists and records attachment clears into them. Each list owns a pool with one
 * primary buffer. A clear opens a render pass on the bound framebuffer if the list has none open,
 * and later clears reuse it until endRenderPass. The buffer must be in the recording state for the
 * clears, and the pass has to be ended before recording finishes.
 */
#include "zuzir/rhi_vulkan.h"

namespace zuzir {

std::unique_ptr<RenderCommandList> RenderCommandQueue::createCommandList() {
  std::unique_ptr<RenderCommandList> list(new RenderCommandList);
  list->device_ = device_;
  VkCommandPoolCreateInfo pool{};
  pool.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
  // Allows the buffer to be reset on its own; without the flag only the whole pool could be reset.
  pool.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
  pool.queueFamilyIndex = family_;
  if (vkCreateCommandPool(device_, &pool, nullptr, &list->pool_) != VK_SUCCESS) return nullptr;
  VkCommandBufferAllocateInfo buffer{};
  buffer.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
  buffer.commandPool = list->pool_;
  buffer.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  buffer.commandBufferCount = 1;
  // On failure the list's destructor destroys the pool created above.
  if (vkAllocateCommandBuffers(device_, &buffer, &list->buffer_) != VK_SUCCESS) return nullptr;
  return list;
}

RenderCommandList::~RenderCommandList() {
  // Destroying the pool frees its command buffer.
  if (pool_ != VK_NULL_HANDLE) vkDestroyCommandPool(device_, pool_, nullptr);
}

bool RenderCommandList::BeginOwnPass() {
  if (framebuffer_ == nullptr) return false;
  // An open pass is reused without comparing framebuffers, so end it before binding a different
  // one.
  if (own_pass_open_) return true;
  VkRenderPassBeginInfo begin{};
  begin.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
  begin.renderPass = framebuffer_->renderPass;
  begin.framebuffer = framebuffer_->framebuffer;
  begin.renderArea = {{0, 0}, {framebuffer_->width, framebuffer_->height}};
  // No clear values are supplied, so the render pass must not use a clear load operation on its
  // attachments.
  vkCmdBeginRenderPass(buffer_, &begin, VK_SUBPASS_CONTENTS_INLINE);
  own_pass_open_ = true;
  return true;
}

bool RenderCommandList::clearColor(std::uint32_t index, const float color[4], const VkRect2D& rect) {
  if (!BeginOwnPass()) return false;
  VkClearAttachment attachment{};
  attachment.aspectMask = VK_IMAGE_ASPECT_COLOR_BIT;
  // Counts the subpass's colour attachments, not the framebuffer's whole attachment list.
  attachment.colorAttachment = index;
  for (int i = 0; i < 4; ++i) attachment.clearValue.color.float32[i] = color[i];
  // Layer 0 and a count of 1: one layer is cleared. The rectangle must lie within the render area.
  const VkClearRect clear{rect, 0, 1};
  vkCmdClearAttachments(buffer_, 1, &attachment, 1, &clear);
  return true;
}

bool RenderCommandList::clearDepthStencil(bool depth, float depth_value, bool stencil, std::uint32_t stencil_value,
                                          const VkRect2D& rect) {
  // Nothing to clear counts as success, even without a framebuffer, and opens no pass.
  if (!depth && !stencil) return true;
  if (!BeginOwnPass()) return false;
  VkClearAttachment attachment{};
  VkImageAspectFlags aspect = 0;
  if (depth) aspect |= VK_IMAGE_ASPECT_DEPTH_BIT;
  if (stencil) aspect |= VK_IMAGE_ASPECT_STENCIL_BIT;
  // Only the selected aspects are written. With depth true and stencil false, stencil_value is
  // passed along but ignored.
  attachment.aspectMask = aspect;
  attachment.clearValue.depthStencil = {depth_value, stencil_value};
  const VkClearRect clear{rect, 0, 1};
  vkCmdClearAttachments(buffer_, 1, &attachment, 1, &clear);
  return true;
}

void RenderCommandList::endRenderPass() {
  // Makes the call harmless when no clear has opened a pass, and leaves passes begun elsewhere
  // alone.
  if (!own_pass_open_) return;
  vkCmdEndRenderPass(buffer_);
  own_pass_open_ = false;
}

}  // namespace zuzir
