/*
 * Builds a render pass with one subpass and up to two attachments, colour and depth-stencil, both
 * described by the same lambda. The lambda's running count is also the next free attachment index,
 * so colour has to be added before depth to keep index 0.
 */
#include "gpu/vulkan/render_pass.h"

#include <cstdint>

namespace gpu::vulkan {

VkResult CreateRenderPass(VkDevice device, VkFormat color_format, bool depth, VkSampleCountFlagBits samples,
                          VkRenderPass* out) {
  VkAttachmentDescription attachments[2]{};
  VkAttachmentReference color_reference{0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
  VkAttachmentReference depth_reference{0, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL};
  std::uint32_t count = 0;
  const auto add = [&](VkFormat format, VkImageLayout layout) {
    VkAttachmentDescription& attachment = attachments[count++];
    attachment.format = format;
    attachment.samples = samples;
    attachment.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
    attachment.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    attachment.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
    attachment.stencilStoreOp = VK_ATTACHMENT_STORE_OP_STORE;
    // Equal initial and final layouts mean the pass makes no transition of its own, so the image
    // must already be in this layout when the pass begins.
    attachment.initialLayout = layout;
    attachment.finalLayout = layout;
  };
  VkSubpassDescription subpass{};
  subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
  if (color_format != VK_FORMAT_UNDEFINED) {
    add(color_format, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
    subpass.colorAttachmentCount = 1;
    subpass.pColorAttachments = &color_reference;
  }
  if (depth) {
    // Read before add() raises it: 1 behind a colour attachment, 0 in a depth-only pass.
    depth_reference.attachment = count;
    add(VK_FORMAT_D32_SFLOAT_S8_UINT, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL);
    subpass.pDepthStencilAttachment = &depth_reference;
  }
  VkRenderPassCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO;
  info.attachmentCount = count;
  info.pAttachments = attachments;
  info.subpassCount = 1;
  info.pSubpasses = &subpass;
  return vkCreateRenderPass(device, &info, nullptr, out);
}

}  // namespace gpu::vulkan
