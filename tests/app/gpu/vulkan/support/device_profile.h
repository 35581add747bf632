#pragma once
// The device test profile: the Vulkan tests' view of the device, installed
// through the loader's load hook. It pins the tests to lavapipe with the
// Khronos validation layer and a messenger that counts errors, masks what the
// device answers (format features), injects results into named calls and
// records the commands the backend records. Test-only.

#include <volk.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>

namespace gpu::vulkan::test {

struct DeviceProfile {
  std::mutex mutex;
  // Format features the device denies (optimal tiling).
  std::map<VkFormat, VkFormatFeatureFlags> removed_format_features;
  // Sample counts the device denies for an optimal-tiling 2D format.
  std::map<VkFormat, VkSampleCountFlags> removed_sample_counts;
  // Features the device denies, by their member names: "nullDescriptor",
  // "extendedDynamicState", "customBorderColors", "bufferDeviceAddress",
  // "timelineSemaphore", "shaderInt64".
  std::set<std::string> removed_features;
  // Device extensions the device does not offer.
  std::set<std::string> removed_extensions;
  // Results answered instead of calling the device: "vkBeginCommandBuffer", "vkQueueSubmit",
  // "vkCreateFramebuffer", "vkAcquireNextImageKHR", "vkQueuePresentKHR" (a present
  // answered this way is carried out first, so its semaphore is waited on),
  // "vkGetPhysicalDeviceSurfaceSupportKHR" (VK_SUCCESS there answers "not supported"),
  // "vkQueueWaitIdle", "vkWaitForFences".
  std::map<std::string, VkResult> injected;
  // Run before every acquire (outside the mutex), e.g. to destroy the window.
  std::function<void()> before_acquire;
  std::atomic<std::uint64_t> acquires{0};
  std::atomic<std::uint64_t> image_barriers{0};
  std::atomic<std::uint64_t> buffer_barriers{0};
  std::atomic<std::uint64_t> submissions{0};
  std::atomic<std::uint64_t> render_passes{0};
  std::atomic<std::uint64_t> validation_errors{0};
};

// The one profile of the process. Install() pins the environment and the hook;
// call it before any Vulkan use (the test main does).
DeviceProfile& Profile();
void Install();
// Clears the masks and injections (the counters stay).
void ResetProfile();
// Whether the validation layer is present on this machine.
bool ValidationLayerAvailable();

}  // namespace gpu::vulkan::test
