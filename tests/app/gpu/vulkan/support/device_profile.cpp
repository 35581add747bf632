/*
 * Puts wrappers around a set of Vulkan entry points, so that tests can see and change what passes
 * between the backend and the driver. Install pins the driver and registers Hook, which at each
 * load stage saves volk's global pointers in the real_ variables and puts the wrappers in their
 * place. A wrapper then forwards to the saved pointer and, on the way, masks the answer, returns
 * an injected result or raises a counter. The wrappers and the tests share the one object behind
 * Profile: its mutex guards the maps, sets and callback, while the counters are atomic and need no
 * lock.
 */
#include "device_profile.h"

#include <chrono>
#include <thread>

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <vector>

#include "volk_load_hook.h"

namespace gpu::vulkan::test {
namespace {

// The loader is given this one manifest, so a machine that keeps it elsewhere finds no driver
// through it.
constexpr const char* kLavapipe = "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json";
constexpr const char* kValidation = "VK_LAYER_KHRONOS_validation";

// Filled by Hook and null until the matching load stage has run. There is one set for the process,
// so a later load replaces the earlier pointers.
PFN_vkCreateInstance real_create_instance = nullptr;
PFN_vkDestroyInstance real_destroy_instance = nullptr;
PFN_vkGetPhysicalDeviceFormatProperties real_format_properties = nullptr;
PFN_vkGetPhysicalDeviceImageFormatProperties real_image_format_properties = nullptr;
PFN_vkGetPhysicalDeviceFeatures real_features = nullptr;
PFN_vkGetPhysicalDeviceFeatures2 real_features2 = nullptr;
PFN_vkEnumerateDeviceExtensionProperties real_extensions = nullptr;
PFN_vkCmdBeginRenderPass real_begin_pass = nullptr;
PFN_vkAcquireNextImageKHR real_acquire = nullptr;
PFN_vkGetPhysicalDeviceSurfaceSupportKHR real_surface_support = nullptr;
PFN_vkQueuePresentKHR real_present = nullptr;
PFN_vkQueueWaitIdle real_wait_idle = nullptr;
PFN_vkWaitForFences real_wait_fences = nullptr;
PFN_vkBeginCommandBuffer real_begin = nullptr;
PFN_vkQueueSubmit real_submit = nullptr;
PFN_vkCmdPipelineBarrier real_barrier = nullptr;
PFN_vkCreateFramebuffer real_create_framebuffer = nullptr;
VkDebugUtilsMessengerEXT messenger = VK_NULL_HANDLE;

// Runs on whichever thread made the offending call, hence the atomic counter and no use of the
// profile's mutex.
VKAPI_ATTR VkBool32 VKAPI_CALL CountMessage(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                            VkDebugUtilsMessageTypeFlagsEXT, const VkDebugUtilsMessengerCallbackDataEXT* data,
                                            void*) {
  // Warnings are subscribed to as well and arrive here, but they are neither counted nor printed.
  if (severity & VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT) {
    Profile().validation_errors.fetch_add(1);
    std::fprintf(stderr, "[validation error] %s\n", data && data->pMessage ? data->pMessage : "");
  }
  // VK_FALSE lets the call that raised the message go on; VK_TRUE would ask the layer to abort it.
  return VK_FALSE;
}

// Used twice: chained into instance creation and for the lasting messenger made in Hook, so both
// report to the same counter.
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
  // The caller's structure is const, so a shallow copy is changed instead. The layer list and the
  // messenger description it points to are locals that must live until the real call returns.
  VkInstanceCreateInfo copy = *info;
  std::vector<const char*> layers(info->ppEnabledLayerNames, info->ppEnabledLayerNames + info->enabledLayerCount);
  layers.push_back(kValidation);
  copy.enabledLayerCount = static_cast<std::uint32_t>(layers.size());
  copy.ppEnabledLayerNames = layers.data();
  VkDebugUtilsMessengerCreateInfoEXT messages = MessengerInfo();
  // Put at the head of the chain, with the caller's own structures kept behind it. A messenger
  // chained this way covers only the creation and destruction of the instance; the calls between
  // need the one made in Hook.
  messages.pNext = copy.pNext;
  copy.pNext = &messages;
  return real_create_instance(&copy, allocator, instance);
}

VKAPI_ATTR void VKAPI_CALL DestroyInstance(VkInstance instance, const VkAllocationCallbacks* allocator) {
  // The messenger belongs to the instance and has to go first. Setting the handle to null
  // afterwards keeps a second instance's destruction from destroying it again.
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
  // Clears just the denied bits: features 0b1101 with 0b0100 removed leave 0b1001. Linear tiling
  // and buffer features stay as the driver reported them.
  if (found != Profile().removed_format_features.end()) out->optimalTilingFeatures &= ~found->second;
}

// Takes the mutex itself, and std::mutex is not recursive, so a caller must not already hold it.
bool Removed(const char* feature) {
  std::lock_guard lock(Profile().mutex);
  return Profile().removed_features.count(feature) > 0;
}

// Shared by both feature queries, so the old and the new entry point give the same answer for a
// core feature.
void MaskCore(VkPhysicalDeviceFeatures& features) {
  if (Removed("shaderInt64")) features.shaderInt64 = VK_FALSE;
}

VKAPI_ATTR void VKAPI_CALL Features(VkPhysicalDevice device, VkPhysicalDeviceFeatures* out) {
  real_features(device, out);
  MaskCore(*out);
}

// The masked answer of every structure of the chain the profile knows.
VKAPI_ATTR void VKAPI_CALL Features2(VkPhysicalDevice device, VkPhysicalDeviceFeatures2* out) {
  // The driver fills the whole chain first; masking before this call would be overwritten by it.
  real_features2(device, out);
  MaskCore(out->features);
  // Vulkan's chained structures all begin with sType and pNext, which is what makes this walk and
  // the casts by sType valid.
  for (auto* next = static_cast<VkBaseOutStructure*>(out->pNext); next != nullptr; next = next->pNext) {
    switch (next->sType) {
      case VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES: {
        auto* v12 = reinterpret_cast<VkPhysicalDeviceVulkan12Features*>(next);
        if (Removed("bufferDeviceAddress")) v12->bufferDeviceAddress = VK_FALSE;
        // This feature can be asked for through the 1.2 structure or through its own, so both
        // cases mask it.
        if (Removed("timelineSemaphore")) v12->timelineSemaphore = VK_FALSE;
        break;
      }
      case VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_TIMELINE_SEMAPHORE_FEATURES:
        if (Removed("timelineSemaphore")) {
          reinterpret_cast<VkPhysicalDeviceTimelineSemaphoreFeatures*>(next)->timelineSemaphore = VK_FALSE;
        }
        break;
      case VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ROBUSTNESS_2_FEATURES_EXT:
        if (Removed("nullDescriptor")) reinterpret_cast<VkPhysicalDeviceRobustness2FeaturesEXT*>(next)->nullDescriptor = VK_FALSE;
        break;
      case VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTENDED_DYNAMIC_STATE_FEATURES_EXT:
        if (Removed("extendedDynamicState")) {
          reinterpret_cast<VkPhysicalDeviceExtendedDynamicStateFeaturesEXT*>(next)->extendedDynamicState = VK_FALSE;
        }
        break;
      case VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_CUSTOM_BORDER_COLOR_FEATURES_EXT:
        if (Removed("customBorderColors")) {
          reinterpret_cast<VkPhysicalDeviceCustomBorderColorFeaturesEXT*>(next)->customBorderColors = VK_FALSE;
        }
        break;
      // Structures the profile has no mask for keep the driver's answer.
      default:
        break;
    }
  }
}

VKAPI_ATTR VkResult VKAPI_CALL Extensions(VkPhysicalDevice device, const char* layer, std::uint32_t* count,
                                          VkExtensionProperties* out) {
  // The full list is always fetched, even when the caller wants only the count, because the masked
  // count is known only after filtering. If the driver offers 5 and one is removed, the count
  // query answers 4.
  std::uint32_t all = 0;
  VkResult result = real_extensions(device, layer, &all, nullptr);
  if (result != VK_SUCCESS) return result;
  std::vector<VkExtensionProperties> list(all);
  result = real_extensions(device, layer, &all, list.data());
  if (result != VK_SUCCESS) return result;
  // The second call may report fewer entries than the first; trimming drops the blank ones left at
  // the end.
  list.resize(all);
  {
    std::lock_guard lock(Profile().mutex);
    std::erase_if(list, [](const VkExtensionProperties& e) { return Profile().removed_extensions.count(e.extensionName) > 0; });
  }
  if (out == nullptr) {
    *count = static_cast<std::uint32_t>(list.size());
    return VK_SUCCESS;
  }
  const std::uint32_t written = std::min<std::uint32_t>(*count, static_cast<std::uint32_t>(list.size()));
  std::copy_n(list.begin(), written, out);
  *count = written;
  // Follows the enumeration contract on the filtered list: with 4 entries left and room for 3, the
  // caller gets 3 and VK_INCOMPLETE.
  return written < list.size() ? VK_INCOMPLETE : VK_SUCCESS;
}

VKAPI_ATTR VkResult VKAPI_CALL ImageFormatProperties(VkPhysicalDevice device, VkFormat format, VkImageType type,
                                                     VkImageTiling tiling, VkImageUsageFlags usage,
                                                     VkImageCreateFlags flags, VkImageFormatProperties* out) {
  const VkResult result = real_image_format_properties(device, format, type, tiling, usage, flags, out);
  std::lock_guard lock(Profile().mutex);
  // The lookup goes by format alone, so the mask applies whatever type, tiling and usage were
  // asked about.
  const auto found = Profile().removed_sample_counts.find(format);
  // Masked only on success, since a failed query has no sample counts worth changing. Counts 1 and
  // 4 (mask 5) with 4 removed leave 1.
  if (result == VK_SUCCESS && found != Profile().removed_sample_counts.end()) out->sampleCounts &= ~found->second;
  return result;
}

VKAPI_ATTR void VKAPI_CALL BeginRenderPass(VkCommandBuffer buffer, const VkRenderPassBeginInfo* info,
                                           VkSubpassContents contents) {
  Profile().render_passes.fetch_add(1);
  real_begin_pass(buffer, info, contents);
}

// Writes the result only when it returns true, which is why callers may pass an uninitialised
// variable. The entry is not used up: the call keeps answering it until a test erases it or
// ResetProfile runs.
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

VKAPI_ATTR VkResult VKAPI_CALL CreateFramebuffer(VkDevice device, const VkFramebufferCreateInfo* info,
                                                 const VkAllocationCallbacks* allocator, VkFramebuffer* out) {
  VkResult result;
  if (Injected("vkCreateFramebuffer", result)) return result;
  return real_create_framebuffer(device, info, allocator, out);
}

VKAPI_ATTR VkResult VKAPI_CALL QueueSubmit(VkQueue queue, std::uint32_t count, const VkSubmitInfo* submits,
                                           VkFence fence) {
  VkResult result;
  // An injected result returns before the counter and the queue, so submissions counts only what
  // was handed to the driver, and the fence of a refused submit is never signalled by it.
  if (Injected("vkQueueSubmit", result)) return result;
  Profile().submissions.fetch_add(1);
  return real_submit(queue, count, submits, fence);
}

VKAPI_ATTR VkResult VKAPI_CALL AcquireNextImage(VkDevice device, VkSwapchainKHR swapchain, std::uint64_t timeout,
                                                VkSemaphore semaphore, VkFence fence, std::uint32_t* index) {
  // Counted before any injection, unlike submissions, so refused acquires are included.
  Profile().acquires.fetch_add(1);
  std::function<void()> step;
  {
    std::lock_guard lock(Profile().mutex);
    // Copied under the lock and run outside it, so the step may itself lock the profile, for
    // instance through ResetProfile, without a deadlock. As it runs before the injection lookup,
    // it can also set the result for this very acquire.
    step = Profile().before_acquire;
  }
  if (step) step();
  VkResult result;
  if (Injected("vkAcquireNextImageKHR", result)) {
    // A time-out takes its time, as the driver's would.
    if (result == VK_TIMEOUT) std::this_thread::sleep_for(std::chrono::nanoseconds(timeout));
    return result;
  }
  return real_acquire(device, swapchain, timeout, semaphore, fence, index);
}

VKAPI_ATTR VkResult VKAPI_CALL SurfaceSupport(VkPhysicalDevice physical, std::uint32_t family, VkSurfaceKHR surface,
                                              VkBool32* supported) {
  VkResult result;
  // An output is written even for an injected error, so the caller never reads an unset value.
  if (Injected("vkGetPhysicalDeviceSurfaceSupportKHR", result)) {
    *supported = VK_FALSE;
    return result;
  }
  return real_surface_support(physical, family, surface, supported);
}

VKAPI_ATTR VkResult VKAPI_CALL QueueWaitIdle(VkQueue queue) {
  VkResult result;
  // With an injection nothing is waited for, so work on the queue may still be running when the
  // caller gets its answer.
  if (Injected("vkQueueWaitIdle", result)) return result;
  return real_wait_idle(queue);
}

VKAPI_ATTR VkResult VKAPI_CALL WaitForFences(VkDevice device, std::uint32_t count, const VkFence* fences,
                                             VkBool32 all, std::uint64_t timeout) {
  VkResult result;
  if (Injected("vkWaitForFences", result)) return result;
  return real_wait_fences(device, count, fences, all, timeout);
}

VKAPI_ATTR VkResult VKAPI_CALL QueuePresent(VkQueue queue, const VkPresentInfoKHR* info) {
  // The real present comes first, and its own result is dropped when one is injected.
  const VkResult real = real_present(queue, info);
  VkResult result;
  if (Injected("vkQueuePresentKHR", result)) return result;
  return real;
}

VKAPI_ATTR void VKAPI_CALL PipelineBarrier(VkCommandBuffer buffer, VkPipelineStageFlags source,
                                           VkPipelineStageFlags destination, VkDependencyFlags flags,
                                           std::uint32_t memory_count, const VkMemoryBarrier* memory,
                                           std::uint32_t buffer_count, const VkBufferMemoryBarrier* buffers,
                                           std::uint32_t image_count, const VkImageMemoryBarrier* images) {
  // Counts barrier structures, not calls: one call with 2 image barriers and 1 buffer barrier adds
  // 2 and 1. Global memory barriers are not counted.
  Profile().buffer_barriers.fetch_add(buffer_count);
  Profile().image_barriers.fetch_add(image_count);
  real_barrier(buffer, source, destination, flags, memory_count, memory, buffer_count, buffers, image_count, images);
}

void Hook(VolkLoadStage stage, void*) {
  switch (stage) {
    case VOLK_LOADED_GLOBAL:
      // The global stage may find the wrapper already in place. Saving it as the real function
      // would make CreateInstance call itself without end.
      if (vkCreateInstance != CreateInstance) {
        real_create_instance = vkCreateInstance;
        vkCreateInstance = CreateInstance;
      }
      break;
    case VOLK_LOADED_INSTANCE: {
      // Each pair saves before it replaces, and relies on the pointer holding the loader's
      // function at that moment. A new wrapper needs its pair in the stage that loads its pointer.
      real_destroy_instance = vkDestroyInstance;
      vkDestroyInstance = DestroyInstance;
      real_format_properties = vkGetPhysicalDeviceFormatProperties;
      vkGetPhysicalDeviceFormatProperties = FormatProperties;
      real_image_format_properties = vkGetPhysicalDeviceImageFormatProperties;
      vkGetPhysicalDeviceImageFormatProperties = ImageFormatProperties;
      real_features = vkGetPhysicalDeviceFeatures;
      vkGetPhysicalDeviceFeatures = Features;
      real_features2 = vkGetPhysicalDeviceFeatures2;
      vkGetPhysicalDeviceFeatures2 = Features2;
      real_extensions = vkEnumerateDeviceExtensionProperties;
      vkEnumerateDeviceExtensionProperties = Extensions;
      real_surface_support = vkGetPhysicalDeviceSurfaceSupportKHR;
      vkGetPhysicalDeviceSurfaceSupportKHR = SurfaceSupport;
      // The pointer is null when the instance was created without the debug utils extension; then
      // only the messenger chained into its creation reports.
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
      real_create_framebuffer = vkCreateFramebuffer;
      vkCreateFramebuffer = CreateFramebuffer;
      real_begin_pass = vkCmdBeginRenderPass;
      vkCmdBeginRenderPass = BeginRenderPass;
      real_acquire = vkAcquireNextImageKHR;
      vkAcquireNextImageKHR = AcquireNextImage;
      real_present = vkQueuePresentKHR;
      vkQueuePresentKHR = QueuePresent;
      real_wait_idle = vkQueueWaitIdle;
      vkQueueWaitIdle = QueueWaitIdle;
      real_wait_fences = vkWaitForFences;
      vkWaitForFences = WaitForFences;
      break;
  }
}

}  // namespace

// Built on first use, so it exists whichever caller comes first, and the language makes that first
// construction thread-safe.
DeviceProfile& Profile() {
  static DeviceProfile profile;
  return profile;
}

void Install() {
  // Both variables are set because newer loaders read the first and older ones the second. The
  // final 1 overwrites a value from the user's environment.
  setenv("VK_DRIVER_FILES", kLavapipe, 1);
  setenv("VK_ICD_FILENAMES", kLavapipe, 1);
  // The driver and the layer stay mapped after the last instance goes, so
  // that the leak checker can name what they keep for the process.
  dlopen("libvulkan_lvp.so", RTLD_NOW | RTLD_NODELETE);
  // The results are not checked, so a machine without the layer gets past this point;
  // ValidationLayerAvailable is the way to find out.
  dlopen("libVkLayer_khronos_validation.so", RTLD_NOW | RTLD_NODELETE);
  volkSetLoadHook(Hook, nullptr);
}

void ResetProfile() {
  // Held for the whole reset, so a wrapper on another thread sees no half-cleared map. The caller
  // must not hold the mutex.
  std::lock_guard lock(Profile().mutex);
  Profile().removed_format_features.clear();
  Profile().removed_sample_counts.clear();
  Profile().removed_features.clear();
  Profile().removed_extensions.clear();
  Profile().injected.clear();
  Profile().before_acquire = nullptr;
}

bool ValidationLayerAvailable() {
  // Loads the global entry points; without it the enumeration pointer used below could still be
  // null.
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
