/*
 * Builds the logical Vulkan device, then the textures, framebuffers and queue wrapper made from
 * it. createDevice takes a physical device from usableDevices, queries its extensions and
 * features, enables a subset and records the outcome in flags on the RenderDevice. Objects created
 * later hold plain copies of the device and allocator handles, not shared ownership. So textures
 * and framebuffers must be destroyed before their RenderDevice, and that before the
 * RenderInterface whose instance it uses. Failures come back as a null pointer, with the VkResult
 * as well for textures and framebuffers.
 */
#include <cstring>
#include <set>

#include "zuzir/rhi_vulkan.h"

namespace zuzir {
namespace {

// Asks twice, first for the count and then for the entries. Any result but VK_SUCCESS,
// VK_INCOMPLETE included, gives an empty set, so createDevice then treats the optional extensions
// as absent instead of failing. The second call may lower count, hence a loop bounded by count and
// not by list.size().
std::set<std::string> OfferedDeviceExtensions(VkPhysicalDevice device) {
  std::set<std::string> names;
  std::uint32_t count = 0;
  if (vkEnumerateDeviceExtensionProperties(device, nullptr, &count, nullptr) != VK_SUCCESS) return names;
  std::vector<VkExtensionProperties> list(count);
  if (vkEnumerateDeviceExtensionProperties(device, nullptr, &count, list.data()) != VK_SUCCESS) return names;
  for (std::uint32_t i = 0; i < count; ++i) names.insert(list[i].extensionName);
  return names;
}

// The first family with graphics, compute and transfer; 0 when none has all three.
std::uint32_t DirectFamily(VkPhysicalDevice device) {
  std::uint32_t count = 0;
  vkGetPhysicalDeviceQueueFamilyProperties(device, &count, nullptr);
  std::vector<VkQueueFamilyProperties> families(count);
  vkGetPhysicalDeviceQueueFamilyProperties(device, &count, families.data());
  const VkQueueFlags wanted = VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT | VK_QUEUE_TRANSFER_BIT;
  for (std::uint32_t i = 0; i < count; ++i) {
    // Graphics and compute queues transfer whether or not they say so.
    VkQueueFlags flags = families[i].queueFlags;
    // A family flagged graphics and compute passes once transfer is added here; a compute-only
    // family also gains transfer but still fails the test below for lack of graphics.
    if (flags & (VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT)) flags |= VK_QUEUE_TRANSFER_BIT;
    if ((flags & wanted) == wanted && families[i].queueCount > 0) return i;
  }
  return 0;
}

// Core features the backend draws with, kept only where offered.
VkPhysicalDeviceFeatures CoreFeaturesUsed(const VkPhysicalDeviceFeatures& offered) {
  // Features not copied below stay VK_FALSE. The offered value is copied, rather than VK_TRUE
  // written, because vkCreateDevice fails when asked for a feature the device lacks.
  VkPhysicalDeviceFeatures used{};
  used.samplerAnisotropy = offered.samplerAnisotropy;
  used.shaderInt64 = offered.shaderInt64;
  used.shaderClipDistance = offered.shaderClipDistance;
  used.shaderStorageImageExtendedFormats = offered.shaderStorageImageExtendedFormats;
  used.independentBlend = offered.independentBlend;
  used.depthBiasClamp = offered.depthBiasClamp;
  used.imageCubeArray = offered.imageCubeArray;
  used.fragmentStoresAndAtomics = offered.fragmentStoresAndAtomics;
  used.textureCompressionBC = offered.textureCompressionBC;
  return used;
}

}  // namespace

std::unique_ptr<RenderDevice> RenderInterface::createDevice(const std::string& preferred_name) {
  const std::vector<VkPhysicalDevice> devices = usableDevices();
  if (devices.empty()) return nullptr;
  VkPhysicalDevice chosen = devices.front();
  // An empty name, or one that matches no usable device, leaves the first device chosen. The
  // comparison is exact and case-sensitive, and when two devices share a name the first wins.
  if (!preferred_name.empty()) {
    for (VkPhysicalDevice device : devices) {
      VkPhysicalDeviceProperties properties{};
      vkGetPhysicalDeviceProperties(device, &properties);
      if (preferred_name == std::string(properties.deviceName,
                                        strnlen(properties.deviceName, VK_MAX_PHYSICAL_DEVICE_NAME_SIZE))) {
        chosen = device;
        break;
      }
    }
  }

  // The unique_ptr owns the object while it is being filled, so an early return below runs
  // ~RenderDevice, which releases the logical device if only the allocator failed.
  std::unique_ptr<RenderDevice> device(new RenderDevice);
  device->instance_ = instance_;
  device->physical_ = chosen;
  vkGetPhysicalDeviceProperties(chosen, &device->properties_);
  device->description_.name = std::string(device->properties_.deviceName,
                                          strnlen(device->properties_.deviceName, VK_MAX_PHYSICAL_DEVICE_NAME_SIZE));
  device->description_.vendorId = device->properties_.vendorID;
  device->description_.deviceId = device->properties_.deviceID;
  device->description_.apiVersion = device->properties_.apiVersion;
  device->family_ = DirectFamily(chosen);

  // What the device offers, asked once with every structure chained.
  const std::set<std::string> offered = OfferedDeviceExtensions(chosen);
  const bool has_robustness2 = offered.count(VK_EXT_ROBUSTNESS_2_EXTENSION_NAME) > 0;
  const bool has_dynamic_state = offered.count(VK_EXT_EXTENDED_DYNAMIC_STATE_EXTENSION_NAME) > 0;
  const bool has_border = offered.count(VK_EXT_CUSTOM_BORDER_COLOR_EXTENSION_NAME) > 0;
  const bool has_swapchain = offered.count(VK_KHR_SWAPCHAIN_EXTENSION_NAME) > 0;
  const bool has_maintenance1 = has_swapchain && offered.count("VK_EXT_swapchain_maintenance1") > 0;

  VkPhysicalDeviceVulkan12Features v12{};
  v12.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES;
  VkPhysicalDeviceRobustness2FeaturesEXT robustness{};
  robustness.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ROBUSTNESS_2_FEATURES_EXT;
  VkPhysicalDeviceExtendedDynamicStateFeaturesEXT dynamic_state{};
  dynamic_state.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTENDED_DYNAMIC_STATE_FEATURES_EXT;
  VkPhysicalDeviceCustomBorderColorFeaturesEXT border{};
  border.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_CUSTOM_BORDER_COLOR_FEATURES_EXT;
  VkPhysicalDeviceFeatures2 features{};
  features.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2;
  void** tail = &features.pNext;
  // Appends a structure to the pNext list that tail points into, then moves tail to that
  // structure's own pNext. tail is captured by reference, so resetting it to enable.pNext further
  // down lets the same lambda build the second list. Structures are linked by address and must
  // stay in scope until the Vulkan call that reads them.
  const auto chain = [&tail](auto& next) {
    *tail = &next;
    tail = &next.pNext;
  };
  // The 1.2 structure needs no extension check because usableDevices keeps only devices reporting
  // API 1.2 or later. An extension structure that is not chained stays zeroed, so its features
  // read as off below.
  chain(v12);
  if (has_robustness2) chain(robustness);
  if (has_dynamic_state) chain(dynamic_state);
  if (has_border) chain(border);
  vkGetPhysicalDeviceFeatures2(chosen, &features);

  // What is enabled: exactly what the backend uses of what is offered.
  VkPhysicalDeviceVulkan12Features enable12{};
  enable12.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES;
  enable12.timelineSemaphore = v12.timelineSemaphore;
  enable12.bufferDeviceAddress = v12.bufferDeviceAddress;
  // Three features act as one switch. With runtimeDescriptorArray and
  // descriptorBindingPartiallyBound but no variable count, indexing is false and all four indexing
  // fields stay VK_FALSE.
  const bool indexing = v12.runtimeDescriptorArray && v12.descriptorBindingPartiallyBound &&
                        v12.descriptorBindingVariableDescriptorCount;
  if (indexing) {
    enable12.descriptorIndexing = v12.descriptorIndexing;
    enable12.runtimeDescriptorArray = VK_TRUE;
    enable12.descriptorBindingPartiallyBound = VK_TRUE;
    enable12.descriptorBindingVariableDescriptorCount = VK_TRUE;
  }
  VkPhysicalDeviceRobustness2FeaturesEXT enable_robustness{};
  enable_robustness.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ROBUSTNESS_2_FEATURES_EXT;
  enable_robustness.nullDescriptor = robustness.nullDescriptor;
  VkPhysicalDeviceExtendedDynamicStateFeaturesEXT enable_dynamic{};
  enable_dynamic.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTENDED_DYNAMIC_STATE_FEATURES_EXT;
  enable_dynamic.extendedDynamicState = dynamic_state.extendedDynamicState;
  VkPhysicalDeviceCustomBorderColorFeaturesEXT enable_border{};
  enable_border.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_CUSTOM_BORDER_COLOR_FEATURES_EXT;
  enable_border.customBorderColors = border.customBorderColors;
  enable_border.customBorderColorWithoutFormat = border.customBorderColorWithoutFormat;
  VkPhysicalDeviceFeatures2 enable{};
  enable.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2;
  enable.features = CoreFeaturesUsed(features.features);
  tail = &enable.pNext;
  chain(enable12);
  std::vector<const char*> extensions;
  // The extension is enabled together with its feature or not at all: a device that offers it but
  // reports nullDescriptor as VK_FALSE gets neither the structure nor the name. The next two
  // blocks follow the same rule.
  if (has_robustness2 && enable_robustness.nullDescriptor) {
    chain(enable_robustness);
    extensions.push_back(VK_EXT_ROBUSTNESS_2_EXTENSION_NAME);
  }
  if (has_dynamic_state && enable_dynamic.extendedDynamicState) {
    chain(enable_dynamic);
    extensions.push_back(VK_EXT_EXTENDED_DYNAMIC_STATE_EXTENSION_NAME);
  }
  if (has_border && enable_border.customBorderColors) {
    chain(enable_border);
    extensions.push_back(VK_EXT_CUSTOM_BORDER_COLOR_EXTENSION_NAME);
  }
  if (has_swapchain) extensions.push_back(VK_KHR_SWAPCHAIN_EXTENSION_NAME);
  if (has_maintenance1) extensions.push_back("VK_EXT_swapchain_maintenance1");

  const float priority = 1.0f;
  VkDeviceQueueCreateInfo queue{};
  queue.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
  queue.queueFamilyIndex = device->family_;
  queue.queueCount = 1;
  queue.pQueuePriorities = &priority;
  VkDeviceCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
  // The core features travel in this chain, so pEnabledFeatures stays null; Vulkan forbids setting
  // both.
  info.pNext = &enable;
  info.queueCreateInfoCount = 1;
  info.pQueueCreateInfos = &queue;
  info.enabledExtensionCount = static_cast<std::uint32_t>(extensions.size());
  info.ppEnabledExtensionNames = extensions.data();
  if (vkCreateDevice(chosen, &info, nullptr, &device->device_) != VK_SUCCESS) return nullptr;
  // Points volk's process-wide device functions directly at this device, bypassing the loader's
  // dispatch; until now they went through the instance.
  volkLoadDevice(device->device_);

  device->descriptor_indexing_ = indexing;
  device->buffer_device_address_ = enable12.bufferDeviceAddress == VK_TRUE;
  device->null_descriptor_ = has_robustness2 && enable_robustness.nullDescriptor == VK_TRUE;
  device->extended_dynamic_state_ = has_dynamic_state && enable_dynamic.extendedDynamicState == VK_TRUE;
  device->custom_border_color_ = has_border && enable_border.customBorderColors == VK_TRUE;
  device->swapchain_ = has_swapchain;
  device->swapchain_maintenance1_ = has_maintenance1;
  device->timeline_semaphore_ = enable12.timelineSemaphore == VK_TRUE;

  VmaVulkanFunctions functions{};
  functions.vkGetInstanceProcAddr = vkGetInstanceProcAddr;
  functions.vkGetDeviceProcAddr = vkGetDeviceProcAddr;
  VmaAllocatorCreateInfo allocator{};
  // VMA accepts this flag only for a device created with bufferDeviceAddress enabled, so it
  // follows the value that was requested above, not a fixed choice.
  allocator.flags = device->buffer_device_address_ ? VMA_ALLOCATOR_CREATE_BUFFER_DEVICE_ADDRESS_BIT : 0;
  allocator.physicalDevice = chosen;
  allocator.device = device->device_;
  allocator.instance = instance_;
  allocator.pVulkanFunctions = &functions;
  allocator.vulkanApiVersion = VK_API_VERSION_1_2;
  if (vmaCreateAllocator(&allocator, &device->allocator_) != VK_SUCCESS) return nullptr;
  return device;
}

RenderDevice::~RenderDevice() {
  // The allocator frees its memory blocks through the device, so it has to go first.
  if (allocator_ != nullptr) vmaDestroyAllocator(allocator_);
  if (device_ != VK_NULL_HANDLE) vkDestroyDevice(device_, nullptr);
}

// Fetches queue 0 of the family, the single one createDevice requested. Repeated calls therefore
// wrap the same VkQueue, whose use Vulkan requires callers to synchronise. The queue belongs to
// the device and has no destroy call of its own.
std::unique_ptr<RenderCommandQueue> RenderDevice::createCommandQueue() {
  std::unique_ptr<RenderCommandQueue> queue(new RenderCommandQueue);
  queue->device_ = device_;
  queue->family_ = family_;
  vkGetDeviceQueue(device_, family_, 0, &queue->queue_);
  if (queue->queue_ == VK_NULL_HANDLE) return nullptr;
  return queue;
}

std::unique_ptr<RenderTexture> RenderDevice::createTexture(VkFormat format, std::uint32_t width, std::uint32_t height,
                                                           VkSampleCountFlagBits samples, VkImageUsageFlags usage,
                                                           VkImageAspectFlags aspect, VkResult& result) {
  auto texture = std::make_unique<RenderTexture>();
  texture->device = device_;
  texture->format = format;
  texture->width = width;
  texture->height = height;
  VkImageCreateInfo image{};
  image.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
  image.imageType = VK_IMAGE_TYPE_2D;
  image.format = format;
  image.extent = {width, height, 1};
  image.mipLevels = 1;
  image.arrayLayers = 1;
  image.samples = samples;
  image.tiling = VK_IMAGE_TILING_OPTIMAL;
  image.usage = usage;
  image.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  image.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  VmaAllocationCreateInfo memory{};
  memory.usage = VMA_MEMORY_USAGE_AUTO;
  result = vmaCreateImage(allocator_, &image, &memory, &texture->image, &texture->allocation, nullptr);
  if (result != VK_SUCCESS) return nullptr;
  // Set only once the image exists, because ~RenderTexture takes a non-null allocator to mean
  // there is an image to destroy. If the view then fails, the unique_ptr still frees the image and
  // its memory.
  texture->allocator = allocator_;
  VkImageViewCreateInfo view{};
  view.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
  view.image = texture->image;
  view.viewType = VK_IMAGE_VIEW_TYPE_2D;
  view.format = format;
  view.subresourceRange = {aspect, 0, 1, 0, 1};
  result = vkCreateImageView(device_, &view, nullptr, &texture->view);
  if (result != VK_SUCCESS) return nullptr;
  return texture;
}

RenderTexture::~RenderTexture() {
  if (view != VK_NULL_HANDLE) vkDestroyImageView(device, view, nullptr);
  if (allocator != nullptr) vmaDestroyImage(allocator, image, allocation);
}

// The render pass and the views are borrowed: ~RenderFramebuffer destroys just the framebuffer.
// The views must match the render pass's attachments in number and order, and be at least width by
// height in size.
std::unique_ptr<RenderFramebuffer> RenderDevice::createFramebuffer(VkRenderPass render_pass,
                                                                   const std::vector<VkImageView>& attachments,
                                                                   std::uint32_t width, std::uint32_t height,
                                                                   VkResult& result) {
  auto framebuffer = std::make_unique<RenderFramebuffer>();
  framebuffer->device = device_;
  framebuffer->renderPass = render_pass;
  framebuffer->width = width;
  framebuffer->height = height;
  VkFramebufferCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO;
  info.renderPass = render_pass;
  info.attachmentCount = static_cast<std::uint32_t>(attachments.size());
  info.pAttachments = attachments.data();
  info.width = width;
  info.height = height;
  info.layers = 1;
  result = vkCreateFramebuffer(device_, &info, nullptr, &framebuffer->framebuffer);
  if (result != VK_SUCCESS) return nullptr;
  return framebuffer;
}

RenderFramebuffer::~RenderFramebuffer() {
  if (framebuffer != VK_NULL_HANDLE) vkDestroyFramebuffer(device, framebuffer, nullptr);
}

}  // namespace zuzir
