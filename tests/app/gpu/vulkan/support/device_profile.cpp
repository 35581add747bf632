#include "device_profile.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "volk_load_hook.h"

namespace gpu::vulkan::test {
namespace {

constexpr const char* kLavapipe = "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json";
constexpr const char* kValidation = "VK_LAYER_KHRONOS_validation";

PFN_vkCreateInstance real_create_instance = nullptr;
PFN_vkDestroyInstance real_destroy_instance = nullptr;
PFN_vkGetPhysicalDeviceFormatProperties real_format_properties = nullptr;
PFN_vkBeginCommandBuffer real_begin = nullptr;
PFN_vkQueueSubmit real_submit = nullptr;
PFN_vkCmdPipelineBarrier real_barrier = nullptr;
VkDebugUtilsMessengerEXT messenger = VK_NULL_HANDLE;

VKAPI_ATTR VkBool32 VKAPI_CALL CountMessage(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                            VkDebugUtilsMessageTypeFlagsEXT, const VkDebugUtilsMessengerCallbackDataEXT* data,
                                            void*) {
  if (severity & VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT) {
    Profile().validation_errors.fetch_add(1);
    std::fprintf(stderr, "[validation error] %s\n", data && data->pMessage ? data->pMessage : "");
  }
  return VK_FALSE;
}

VkDebugUtilsMessengerCreateInfoEXT MessengerInfo() {
  VkDebugUtilsMessengerCreateInfoEXT info{};
  info.sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT;
  info.messageSeverity = VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT;
  info.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT |
                     VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT;
  info.pfnUserCallback = CountMessage;
  return info;
}

// Every instance gets the validation layer and counts the messages of its own creation.
VKAPI_ATTR VkResult VKAPI_CALL CreateInstance(const VkInstanceCreateInfo* info, const VkAllocationCallbacks* allocator,
                                              VkInstance* instance) {
  VkInstanceCreateInfo copy = *info;
  std::vector<const char*> layers(info->ppEnabledLayerNames, info->ppEnabledLayerNames + info->enabledLayerCount);
  layers.push_back(kValidation);
  copy.enabledLayerCount = static_cast<std::uint32_t>(layers.size());
  copy.ppEnabledLayerNames = layers.data();
  VkDebugUtilsMessengerCreateInfoEXT messages = MessengerInfo();
  messages.pNext = copy.pNext;
  copy.pNext = &messages;
  return real_create_instance(&copy, allocator, instance);
}

VKAPI_ATTR void VKAPI_CALL DestroyInstance(VkInstance instance, const VkAllocationCallbacks* allocator) {
  if (messenger != VK_NULL_HANDLE && vkDestroyDebugUtilsMessengerEXT != nullptr) {
    vkDestroyDebugUtilsMessengerEXT(instance, messenger, nullptr);
    messenger = VK_NULL_HANDLE;
  }
  real_destroy_instance(instance, allocator);
}

VKAPI_ATTR void VKAPI_CALL FormatProperties(VkPhysicalDevice device, VkFormat format, VkFormatProperties* out) {
  real_format_properties(device, format, out);
  std::lock_guard lock(Profile().mutex);
  const auto found = Profile().removed_format_features.find(format);
  if (found != Profile().removed_format_features.end()) out->optimalTilingFeatures &= ~found->second;
}

bool Injected(const char* call, VkResult& result) {
  std::lock_guard lock(Profile().mutex);
  const auto found = Profile().injected.find(call);
  if (found == Profile().injected.end()) return false;
  result = found->second;
  return true;
}

VKAPI_ATTR VkResult VKAPI_CALL BeginCommandBuffer(VkCommandBuffer buffer, const VkCommandBufferBeginInfo* info) {
  VkResult result;
  if (Injected("vkBeginCommandBuffer", result)) return result;
  return real_begin(buffer, info);
}

VKAPI_ATTR VkResult VKAPI_CALL QueueSubmit(VkQueue queue, std::uint32_t count, const VkSubmitInfo* submits,
                                           VkFence fence) {
  VkResult result;
  if (Injected("vkQueueSubmit", result)) return result;
  Profile().submissions.fetch_add(1);
  return real_submit(queue, count, submits, fence);
}

VKAPI_ATTR void VKAPI_CALL PipelineBarrier(VkCommandBuffer buffer, VkPipelineStageFlags source,
                                           VkPipelineStageFlags destination, VkDependencyFlags flags,
                                           std::uint32_t memory_count, const VkMemoryBarrier* memory,
                                           std::uint32_t buffer_count, const VkBufferMemoryBarrier* buffers,
                                           std::uint32_t image_count, const VkImageMemoryBarrier* images) {
  Profile().buffer_barriers.fetch_add(buffer_count);
  Profile().image_barriers.fetch_add(image_count);
  real_barrier(buffer, source, destination, flags, memory_count, memory, buffer_count, buffers, image_count, images);
}

void Hook(VolkLoadStage stage, void*) {
  switch (stage) {
    case VOLK_LOADED_GLOBAL:
      if (vkCreateInstance != CreateInstance) {
        real_create_instance = vkCreateInstance;
        vkCreateInstance = CreateInstance;
      }
      break;
    case VOLK_LOADED_INSTANCE: {
      real_destroy_instance = vkDestroyInstance;
      vkDestroyInstance = DestroyInstance;
      real_format_properties = vkGetPhysicalDeviceFormatProperties;
      vkGetPhysicalDeviceFormatProperties = FormatProperties;
      if (vkCreateDebugUtilsMessengerEXT != nullptr) {
        const VkDebugUtilsMessengerCreateInfoEXT info = MessengerInfo();
        vkCreateDebugUtilsMessengerEXT(volkGetLoadedInstance(), &info, nullptr, &messenger);
      }
      break;
    }
    case VOLK_LOADED_DEVICE:
      real_begin = vkBeginCommandBuffer;
      vkBeginCommandBuffer = BeginCommandBuffer;
      real_submit = vkQueueSubmit;
      vkQueueSubmit = QueueSubmit;
      real_barrier = vkCmdPipelineBarrier;
      vkCmdPipelineBarrier = PipelineBarrier;
      break;
  }
}

}  // namespace

DeviceProfile& Profile() {
  static DeviceProfile profile;
  return profile;
}

void Install() {
  setenv("VK_DRIVER_FILES", kLavapipe, 1);
  setenv("VK_ICD_FILENAMES", kLavapipe, 1);
  // The driver and the layer stay mapped after the last instance goes, so
  // that the leak checker can name what they keep for the process.
  dlopen("libvulkan_lvp.so", RTLD_NOW | RTLD_NODELETE);
  dlopen("libVkLayer_khronos_validation.so", RTLD_NOW | RTLD_NODELETE);
  volkSetLoadHook(Hook, nullptr);
}

void ResetProfile() {
  std::lock_guard lock(Profile().mutex);
  Profile().removed_format_features.clear();
  Profile().injected.clear();
}

bool ValidationLayerAvailable() {
  if (volkInitialize() != VK_SUCCESS) return false;
  std::uint32_t count = 0;
  vkEnumerateInstanceLayerProperties(&count, nullptr);
  std::vector<VkLayerProperties> layers(count);
  vkEnumerateInstanceLayerProperties(&count, layers.data());
  for (const VkLayerProperties& layer : layers) {
    if (std::strcmp(layer.layerName, kValidation) == 0) return true;
  }
  return false;
}

}  // namespace gpu::vulkan::test
