// zuzir's Vulkan half on lavapipe with the validation layer: the device and its
// flags, a texture and framebuffer, and the command list's clears inside a
// pass of its own, proven by reading the pixels back.

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "device_profile.h"
#include "render_pass.h"
#include "zuzir/rhi_vulkan.h"

namespace {

using gpu::vulkan::test::Profile;

// Each test gets its own interface, device and queue, and fails if the shared validation error
// count moved between SetUp and the end of TearDown.
class ZuzirVulkan : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(gpu::vulkan::test::ValidationLayerAvailable());
    // The counter lives outside the fixture, so the test compares against this starting value
    // instead of zero; errors from earlier tests are not charged to this one.
    errors_ = Profile().validation_errors.load();
    interface_ = zuzir::CreateVulkanInterface();
    ASSERT_NE(interface_, nullptr);
    device_ = interface_->createDevice("");
    ASSERT_NE(device_, nullptr);
    queue_ = device_->createCommandQueue();
    ASSERT_NE(queue_, nullptr);
  }
  void TearDown() override {
    // Queue, device and interface go in the reverse of their creation order. They are reset by
    // hand, not left to the destructor, so that validation errors raised by the teardown itself
    // are counted by the check below.
    queue_.reset();
    device_.reset();
    interface_.reset();
    EXPECT_EQ(Profile().validation_errors.load(), errors_);
  }

  // The caller owns the returned pass and destroys it with vkDestroyRenderPass before TearDown.
  // The check is an EXPECT because gtest's ASSERT macros can't be used in a function that returns
  // a value.
  VkRenderPass MakePass(VkFormat format, bool depth) {
    const VkRenderPass pass = gpu::vulkan::test::MakeLoadStorePass(device_->vkDevice(), format, depth);
    EXPECT_NE(pass, VK_NULL_HANDLE);
    return pass;
  }

  void Barrier(VkCommandBuffer cmd, VkImage image, VkImageAspectFlags aspect, VkImageLayout from, VkImageLayout to,
               VkAccessFlags src_access, VkAccessFlags dst_access, VkPipelineStageFlags src, VkPipelineStageFlags dst) {
    VkImageMemoryBarrier barrier{};
    barrier.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
    barrier.srcAccessMask = src_access;
    barrier.dstAccessMask = dst_access;
    barrier.oldLayout = from;
    barrier.newLayout = to;
    // Both indices are ignored because the image stays with one queue family; the barrier only
    // orders access and changes the layout.
    barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.image = image;
    // Covers mip level 0 and array layer 0 only, so an image with more of either would be only
    // partly transitioned.
    barrier.subresourceRange = {aspect, 0, 1, 0, 1};
    vkCmdPipelineBarrier(cmd, src, dst, 0, 0, nullptr, 0, nullptr, 1, &barrier);
  }

  // Records into a new list, submits it and waits; the read-back buffer's bytes.
  template <typename Record>
  std::vector<std::uint8_t> RunAndRead(VkDeviceSize bytes, Record record) {
    // The callback receives the list and a buffer of `bytes` bytes, and must record the copy that
    // fills it. It runs between begin and end of the command buffer, so it has to end any render
    // pass it causes to start.
    auto list = queue_->createCommandList();
    EXPECT_NE(list, nullptr);
    VkBufferCreateInfo buffer_info{};
    buffer_info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    buffer_info.size = bytes;
    buffer_info.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    VmaAllocationCreateInfo memory{};
    memory.usage = VMA_MEMORY_USAGE_AUTO;
    // The mapped flag keeps the buffer mapped from creation, which is what fills info.pMappedData;
    // the random-access flag asks for memory the CPU can read back efficiently.
    memory.flags = VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT | VMA_ALLOCATION_CREATE_MAPPED_BIT;
    VkBuffer buffer = VK_NULL_HANDLE;
    VmaAllocation allocation = nullptr;
    VmaAllocationInfo info{};
    EXPECT_EQ(vmaCreateBuffer(device_->allocator(), &buffer_info, &memory, &buffer, &allocation, &info), VK_SUCCESS);
    VkCommandBufferBeginInfo begin{};
    begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    EXPECT_EQ(vkBeginCommandBuffer(list->vkCommandBuffer(), &begin), VK_SUCCESS);
    record(*list, buffer);
    EXPECT_EQ(vkEndCommandBuffer(list->vkCommandBuffer()), VK_SUCCESS);
    VkCommandBuffer cmd = list->vkCommandBuffer();
    VkSubmitInfo submit{};
    submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &cmd;
    {
      // Vulkan requires access to a queue to be externally synchronized, for the idle wait as well
      // as the submit, so the lock spans both.
      std::lock_guard lock(queue_->mutex());
      EXPECT_EQ(vkQueueSubmit(queue_->vkQueue(), 1, &submit, VK_NULL_HANDLE), VK_SUCCESS);
      // Stands in for a fence: once the queue is idle, the buffer can be read and destroyed and
      // the list released on return.
      EXPECT_EQ(vkQueueWaitIdle(queue_->vkQueue()), VK_SUCCESS);
    }
    // Matters when the chosen memory is not host-coherent, where the CPU could otherwise read
    // stale cached bytes; on coherent memory it does nothing.
    EXPECT_EQ(vmaInvalidateAllocation(device_->allocator(), allocation, 0, VK_WHOLE_SIZE), VK_SUCCESS);
    // The bytes are copied out first because the mapping ends when the buffer is destroyed.
    std::vector<std::uint8_t> out(static_cast<const std::uint8_t*>(info.pMappedData),
                                  static_cast<const std::uint8_t*>(info.pMappedData) + bytes);
    vmaDestroyBuffer(device_->allocator(), buffer, allocation);
    return out;
  }

  std::unique_ptr<zuzir::RenderInterface> interface_;
  std::unique_ptr<zuzir::RenderDevice> device_;
  std::unique_ptr<zuzir::RenderCommandQueue> queue_;
  std::uint64_t errors_ = 0;
};

TEST_F(ZuzirVulkan, AnEmptyOrUnknownNameGivesTheFirstDevice) {
  const std::vector<std::string> names = interface_->getDeviceNames();
  // Fatal, because calling front() on an empty vector below would be undefined.
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(device_->description().name, names.front());
  EXPECT_EQ(interface_->createDevice("not a device")->description().name, names.front());
  EXPECT_TRUE(device_->bufferDeviceAddress());
  EXPECT_TRUE(device_->nullDescriptor());
  EXPECT_FALSE(device_->descriptorIndexing());  // lavapipe lacks one of the three features
  EXPECT_TRUE(device_->extendedDynamicState());
  EXPECT_TRUE(device_->timelineSemaphore());
}

TEST_F(ZuzirVulkan, ColourClearsDrawIntoTheBoundFramebufferInsideAPassOfTheListsOwn) {
  VkResult result = VK_SUCCESS;
  auto texture = device_->createTexture(VK_FORMAT_R8G8B8A8_UNORM, 4, 4,
                                        VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT,
                                        VK_IMAGE_ASPECT_COLOR_BIT, result);
  ASSERT_NE(texture, nullptr) << result;
  const VkRenderPass pass = MakePass(VK_FORMAT_R8G8B8A8_UNORM, false);
  auto framebuffer = device_->createFramebuffer(pass, {texture->view}, 4, 4, result);
  ASSERT_NE(framebuffer, nullptr) << result;
  // 64 bytes hold 4 x 4 pixels of 4 bytes each.
  const std::vector<std::uint8_t> pixels = RunAndRead(64, [&](zuzir::RenderCommandList& list, VkBuffer buffer) {
    const VkCommandBuffer cmd = list.vkCommandBuffer();
    Barrier(cmd, texture->image, VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_LAYOUT_UNDEFINED,
            VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, 0, VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT,
            VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT);
    EXPECT_FALSE(list.clearColor(0, std::array<float, 4>{1, 0, 0, 1}.data(), {{0, 0}, {4, 4}}));  // no framebuffer
    // Sampled after the refused clear, so the difference below covers just the two clears that
    // follow.
    const std::uint64_t passes = Profile().render_passes.load();
    list.setFramebuffer(framebuffer.get());
    EXPECT_TRUE(list.clearColor(0, std::array<float, 4>{0, 0, 1, 1}.data(), {{0, 0}, {4, 4}}));
    EXPECT_TRUE(list.insideOwnRenderPass());
    // Recorded after the full blue clear, so red wins where they overlap: x and y of 0 and 1.
    // Swapping the two clears would leave the image entirely blue.
    EXPECT_TRUE(list.clearColor(0, std::array<float, 4>{1, 0, 0, 1}.data(), {{0, 0}, {2, 2}}));
    // The pass must end here, since Vulkan forbids an image-to-buffer copy inside a render pass.
    list.endRenderPass();
    EXPECT_FALSE(list.insideOwnRenderPass());
    EXPECT_EQ(Profile().render_passes.load() - passes, 1u);  // both clears in one pass
    // Makes the copy wait for the colour writes and moves the image to the layout that the copy
    // command names.
    Barrier(cmd, texture->image, VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
            VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT, VK_ACCESS_TRANSFER_READ_BIT,
            VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
    // Zeroed row length and image height mean tightly packed rows in the buffer, which the index
    // arithmetic below depends on.
    VkBufferImageCopy region{};
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.imageExtent = {4, 4, 1};
    vkCmdCopyImageToBuffer(cmd, texture->image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, buffer, 1, &region);
  });
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 4; ++x) {
      // Four pixels to a row and four bytes to a pixel: x = 1, y = 2 starts at byte (2 * 4 + 1) *
      // 4 = 36.
      const std::uint8_t* p = &pixels[static_cast<std::size_t>((y * 4 + x) * 4)];
      const bool red = x < 2 && y < 2;
      // Widening to int makes a failure print numbers instead of characters. The outer parentheses
      // stop the preprocessor from splitting the macro arguments at the commas inside the braces.
      EXPECT_EQ((std::array<int, 4>{p[0], p[1], p[2], p[3]}),
                (red ? std::array<int, 4>{255, 0, 0, 255} : std::array<int, 4>{0, 0, 255, 255}))
          << x << "," << y;
    }
  }
  // Both objects must go before TearDown destroys the device. Nothing on the queue still uses
  // them, because RunAndRead waited for it to become idle.
  framebuffer.reset();
  vkDestroyRenderPass(device_->vkDevice(), pass, nullptr);
}

TEST_F(ZuzirVulkan, DepthClearsWriteTheDepthAspect) {
  VkResult result = VK_SUCCESS;
  auto texture = device_->createTexture(VK_FORMAT_D32_SFLOAT_S8_UINT, 2, 2,
                                        VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT,
                                        VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT, result);
  ASSERT_NE(texture, nullptr) << result;
  const VkRenderPass pass = MakePass(VK_FORMAT_D32_SFLOAT_S8_UINT, true);
  auto framebuffer = device_->createFramebuffer(pass, {texture->view}, 2, 2, result);
  ASSERT_NE(framebuffer, nullptr) << result;
  // The format combines depth and stencil, so the layout barriers name both aspects even though
  // only depth is read back.
  const VkImageAspectFlags both = VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT;
  // 16 bytes hold 2 x 2 depth values of 4 bytes each.
  const std::vector<std::uint8_t> bytes = RunAndRead(16, [&](zuzir::RenderCommandList& list, VkBuffer buffer) {
    const VkCommandBuffer cmd = list.vkCommandBuffer();
    Barrier(cmd, texture->image, both, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL, 0,
            VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT,
            VK_PIPELINE_STAGE_EARLY_FRAGMENT_TESTS_BIT | VK_PIPELINE_STAGE_LATE_FRAGMENT_TESTS_BIT);
    list.setFramebuffer(framebuffer.get());
    EXPECT_TRUE(list.clearDepthStencil(true, 0.25f, true, 7, {{0, 0}, {2, 2}}));
    list.endRenderPass();
    Barrier(cmd, texture->image, both, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL,
            VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT,
            VK_ACCESS_TRANSFER_READ_BIT, VK_PIPELINE_STAGE_LATE_FRAGMENT_TESTS_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
    VkBufferImageCopy region{};
    // A copy between image and buffer takes one aspect of a depth-stencil image at a time. The
    // depth aspect of this format arrives as packed 32-bit floats, without stencil bytes between
    // them.
    region.imageSubresource = {VK_IMAGE_ASPECT_DEPTH_BIT, 0, 0, 1};
    region.imageExtent = {2, 2, 1};
    vkCmdCopyImageToBuffer(cmd, texture->image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, buffer, 1, &region);
  });
  for (int i = 0; i < 4; ++i) {
    float depth = 0;
    std::memcpy(&depth, &bytes[static_cast<std::size_t>(i * 4)], 4);
    // Exact comparison works because 0.25 is a power of two, which a 32-bit float holds without
    // rounding.
    EXPECT_EQ(depth, 0.25f) << i;
  }
  framebuffer.reset();
  vkDestroyRenderPass(device_->vkDevice(), pass, nullptr);
}

}  // namespace
