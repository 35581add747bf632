#pragma once
// zuzir's Vulkan half (stand-in): the instance, one device with one direct
// queue, command lists, and the few object helpers the backend asks for.

#include <volk.h>
#include <vk_mem_alloc.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zuzir {

class RenderCommandList;
class RenderCommandQueue;

struct RenderDeviceDescription {
  std::string name;
  std::uint32_t vendorId = 0;
  std::uint32_t deviceId = 0;
  std::uint32_t apiVersion = 0;
};

// A 2D image with its own memory and one view of it.
struct RenderTexture {
  VkDevice device = VK_NULL_HANDLE;
  VmaAllocator allocator = nullptr;
  VkImage image = VK_NULL_HANDLE;
  VmaAllocation allocation = nullptr;
  VkImageView view = VK_NULL_HANDLE;
  VkFormat format = VK_FORMAT_UNDEFINED;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  ~RenderTexture();
};

struct RenderFramebuffer {
  VkDevice device = VK_NULL_HANDLE;
  VkFramebuffer framebuffer = VK_NULL_HANDLE;
  VkRenderPass renderPass = VK_NULL_HANDLE;  // borrowed
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  ~RenderFramebuffer();
};

class RenderDevice {
 public:
  ~RenderDevice();
  RenderDevice(const RenderDevice&) = delete;
  RenderDevice& operator=(const RenderDevice&) = delete;

  VkInstance instance() const { return instance_; }
  VkPhysicalDevice physicalDevice() const { return physical_; }
  VkDevice vkDevice() const { return device_; }
  std::uint32_t queueFamilyIndex() const { return family_; }
  const VkPhysicalDeviceProperties& physicalDeviceProperties() const { return properties_; }
  VmaAllocator allocator() const { return allocator_; }
  const RenderDeviceDescription& description() const { return description_; }

  // Set only when the device was created with every feature the flag needs.
  bool descriptorIndexing() const { return descriptor_indexing_; }
  bool bufferDeviceAddress() const { return buffer_device_address_; }
  bool nullDescriptor() const { return null_descriptor_; }
  bool extendedDynamicState() const { return extended_dynamic_state_; }
  bool customBorderColor() const { return custom_border_color_; }
  bool swapchain() const { return swapchain_; }
  bool swapchainMaintenance1() const { return swapchain_maintenance1_; }
  bool timelineSemaphore() const { return timeline_semaphore_; }

  // The device's direct queue; null when the queue cannot be taken.
  std::unique_ptr<RenderCommandQueue> createCommandQueue();
  // A 2D optimal-tiling image of one level with device memory and a view of
  // `aspect`; null on failure with `result` set.
  std::unique_ptr<RenderTexture> createTexture(VkFormat format, std::uint32_t width, std::uint32_t height,
                                               VkSampleCountFlagBits samples, VkImageUsageFlags usage,
                                               VkImageAspectFlags aspect, VkResult& result);
  std::unique_ptr<RenderTexture> createTexture(VkFormat format, std::uint32_t width, std::uint32_t height,
                                               VkImageUsageFlags usage, VkImageAspectFlags aspect, VkResult& result) {
    return createTexture(format, width, height, VK_SAMPLE_COUNT_1_BIT, usage, aspect, result);
  }
  std::unique_ptr<RenderFramebuffer> createFramebuffer(VkRenderPass render_pass,
                                                       const std::vector<VkImageView>& attachments,
                                                       std::uint32_t width, std::uint32_t height, VkResult& result);

 private:
  friend class RenderInterface;
  RenderDevice() = default;
  VkInstance instance_ = VK_NULL_HANDLE;
  VkPhysicalDevice physical_ = VK_NULL_HANDLE;
  VkDevice device_ = VK_NULL_HANDLE;
  std::uint32_t family_ = 0;
  VkPhysicalDeviceProperties properties_{};
  VmaAllocator allocator_ = nullptr;
  RenderDeviceDescription description_;
  bool descriptor_indexing_ = false;
  bool buffer_device_address_ = false;
  bool null_descriptor_ = false;
  bool extended_dynamic_state_ = false;
  bool custom_border_color_ = false;
  bool swapchain_ = false;
  bool swapchain_maintenance1_ = false;
  bool timeline_semaphore_ = false;
};

class RenderInterface {
 public:
  ~RenderInterface();
  RenderInterface(const RenderInterface&) = delete;
  RenderInterface& operator=(const RenderInterface&) = delete;

  VkInstance instance() const { return instance_; }
  // Names of the devices of API 1.2 or later, in enumeration order.
  std::vector<std::string> getDeviceNames() const;
  // The device of that name; an empty or unknown name gives the first device.
  // Null when no device could be created.
  std::unique_ptr<RenderDevice> createDevice(const std::string& preferred_name);

 private:
  friend std::unique_ptr<RenderInterface> CreateVulkanInterface();
  RenderInterface() = default;
  std::vector<VkPhysicalDevice> usableDevices() const;
  VkInstance instance_ = VK_NULL_HANDLE;
};

// Null when the loader or the instance is unavailable.
std::unique_ptr<RenderInterface> CreateVulkanInterface();

class RenderCommandQueue {
 public:
  VkQueue vkQueue() const { return queue_; }
  // Held around every submission, presentation and queue-idle wait.
  std::mutex& mutex() { return mutex_; }
  // A new command list with its own pool; null on failure.
  std::unique_ptr<RenderCommandList> createCommandList();

 private:
  friend class RenderDevice;
  RenderCommandQueue() = default;
  VkDevice device_ = VK_NULL_HANDLE;
  std::uint32_t family_ = 0;
  VkQueue queue_ = VK_NULL_HANDLE;
  std::mutex mutex_;
};

class RenderCommandList {
 public:
  ~RenderCommandList();
  RenderCommandList(const RenderCommandList&) = delete;
  RenderCommandList& operator=(const RenderCommandList&) = delete;

  VkCommandBuffer vkCommandBuffer() const { return buffer_; }
  // The framebuffer the clears draw into (borrowed); null drops the binding.
  void setFramebuffer(const RenderFramebuffer* framebuffer) { framebuffer_ = framebuffer; }
  // Clears colour attachment `index` or the depth-stencil attachment over a
  // rectangle, inside a render pass of the bound framebuffer that the list
  // begins when none of its own is open. False without a framebuffer.
  bool clearColor(std::uint32_t index, const float color[4], const VkRect2D& rect);
  bool clearDepthStencil(bool depth, float depth_value, bool stencil, std::uint32_t stencil_value,
                         const VkRect2D& rect);
  // Ends the render pass the list opened itself, if one is open.
  void endRenderPass();
  bool insideOwnRenderPass() const { return own_pass_open_; }

 private:
  friend class RenderCommandQueue;
  RenderCommandList() = default;
  bool BeginOwnPass();
  VkDevice device_ = VK_NULL_HANDLE;
  VkCommandPool pool_ = VK_NULL_HANDLE;
  VkCommandBuffer buffer_ = VK_NULL_HANDLE;
  const RenderFramebuffer* framebuffer_ = nullptr;
  bool own_pass_open_ = false;
};

}  // namespace zuzir
