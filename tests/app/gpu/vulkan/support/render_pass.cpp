/*
 * Fills the Vulkan description structs for a render pass with one attachment and one subpass,
 * where a single flag switches layout, stencil operations and subpass slot together between colour
 * and depth-stencil use.
 */
#include "render_pass.h"

namespace gpu::vulkan::test {

VkRenderPass MakeLoadStorePass(VkDevice device, VkFormat format, bool depth) {
  VkAttachmentDescription attachment{};
  attachment.format = format;
  attachment.samples = VK_SAMPLE_COUNT_1_BIT;
  attachment.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
  attachment.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
  attachment.stencilLoadOp = depth ? VK_ATTACHMENT_LOAD_OP_LOAD : VK_ATTACHMENT_LOAD_OP_DONT_CARE;
  attachment.stencilStoreOp = depth ? VK_ATTACHMENT_STORE_OP_STORE : VK_ATTACHMENT_STORE_OP_DONT_CARE;
  const VkImageLayout layout =
      depth ? VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL : VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
  // Equal initial and final layouts mean the pass changes no layout, and loading keeps the old
  // contents, so the image must already be in this layout when the pass begins.
  attachment.initialLayout = layout;
  attachment.finalLayout = layout;
  const VkAttachmentReference reference{0, layout};
  VkSubpassDescription subpass{};
  subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
  // The count has to be 0 when the colour pointer is null.
  subpass.colorAttachmentCount = depth ? 0 : 1;
  subpass.pColorAttachments = depth ? nullptr : &reference;
  subpass.pDepthStencilAttachment = depth ? &reference : nullptr;
  VkRenderPassCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO;
  info.attachmentCount = 1;
  info.pAttachments = &attachment;
  info.subpassCount = 1;
  info.pSubpasses = &subpass;
  VkRenderPass pass = VK_NULL_HANDLE;
  if (vkCreateRenderPass(device, &info, nullptr, &pass) != VK_SUCCESS) return VK_NULL_HANDLE;
  return pass;
}

}  // namespace gpu::vulkan::test
