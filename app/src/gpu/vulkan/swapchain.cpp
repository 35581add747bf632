// The swapchain of the attached window: made for the client size, retired
// only once its presents and acquires are proved finished, and remade with a
// new surface after a surface loss.

#include <algorithm>
#include <chrono>
#include <mutex>
#include <vector>

#include "gpu/vulkan/refusal.h"
#include "gpu/vulkan/state.h"

namespace gpu::vulkan {
namespace {

// Builds and tears down the chain of images the window shows, with a semaphore and a fence for
// each image. CreateSwapchain first calls RetirePresentation, which waits for the pending acquire,
// the submitted batches and the presents before it destroys anything. RecreateSurface does the
// same, then replaces the surface and ends in CreateSwapchain. A wait that fails leaves the old
// swapchain in place with its remaining flags set, so the call can be repeated.
constexpr std::uint64_t kFenceSliceNs = 20'000'000;  // 20 ms
constexpr const char* kUnproved = "native-vulkan-present-retirement-unproved";

// Takes the first supported mode in order of preference, opaque first, so that the window's alpha
// is ignored where possible.
VkCompositeAlphaFlagBitsKHR CompositeAlpha(VkCompositeAlphaFlagsKHR supported) {
  for (const VkCompositeAlphaFlagBitsKHR bit :
       {VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR, VK_COMPOSITE_ALPHA_INHERIT_BIT_KHR,
        VK_COMPOSITE_ALPHA_PRE_MULTIPLIED_BIT_KHR, VK_COMPOSITE_ALPHA_POST_MULTIPLIED_BIT_KHR}) {
    if ((supported & bit) != 0) return bit;
  }
  return VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
}

// Destroys every image's semaphore and fence and the swapchain.
void DestroySwapchain(VkDevice vk, VkSwapchainKHR& swapchain, std::vector<SwapchainImage>& images) {
  // The semaphores and fences must no longer be in use: callers have either finished the
  // retirement waits or hold a new swapchain that has presented nothing. The images themselves
  // belong to the swapchain and go with it.
  for (SwapchainImage& image : images) {
    DestroyHandle(vk, image.render_finished, vkDestroySemaphore);
    DestroyHandle(vk, image.present_fence, vkDestroyFence);
  }
  images.clear();
  vkDestroySwapchainKHR(vk, swapchain, nullptr);
  swapchain = VK_NULL_HANDLE;
}

}  // namespace

// Waits in 20 ms slices and checks the clock after each, so at least one wait is made and the
// deadline can be overrun by about a slice: a 50 ms deadline would end near 60 ms. The fence is
// not reset here.
bool State::WaitPresentFence(VkFence fence, std::string& report) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(SubmissionDeadlineMs(cpu_device));
  while (true) {
    const VkResult result = vkWaitForFences(device->vkDevice(), 1, &fence, VK_TRUE, kFenceSliceNs);
    if (result == VK_SUCCESS) return true;
    if (result != VK_TIMEOUT) return WriteRefusal(report, kUnproved, Note(result));
    if (std::chrono::steady_clock::now() >= deadline) return WriteRefusal(report, kUnproved, VK_TIMEOUT);
  }
}

bool State::RetirePresentation(std::string& report) {
  // Done before the test for a swapchain, and the flag is cleared only after the wait succeeds, so
  // a retry waits again.
  if (acquire_pending != 0) {
    if (!WaitPresentFence(acquire_fence, report)) return false;
    acquire_pending = 0;
  }
  if (swapchain == VK_NULL_HANDLE) return true;
  // The last sequence handed out. With `next_sequence` still at 1 this is 0, the comparison below
  // is false and `completion` is not touched.
  const std::uint64_t submitted = next_sequence - 1;
  if (CompletedSequence() < submitted && !completion->AwaitSequence(submitted)) {
    return WriteRefusal(report, "native-vulkan-swapchain-render-pending", VK_TIMEOUT);
  }
  for (SwapchainImage& image : swapchain_images) {
    // Only an armed fence has a present that will signal it; waiting on another would run into the
    // deadline. Flags drop one by one, so a retry after a failure waits just for the rest.
    if (!image.fence_armed) continue;
    if (!WaitPresentFence(image.present_fence, report)) return false;
    image.fence_armed = false;
  }
  // Without present fences the queue is drained instead. Its mutex is held because Vulkan requires
  // access to a queue to be externally synchronised.
  if (present_fences == 0) {
    VkResult result;
    {
      std::lock_guard lock(queue->mutex());
      result = vkQueueWaitIdle(queue->vkQueue());
    }
    if (result != VK_SUCCESS) return WriteRefusal(report, kUnproved, Note(result));
  }
  RetireBatches(CompletedSequence());
  DestroySwapchain(device->vkDevice(), swapchain, swapchain_images);
  return true;
}

// The old swapchain is gone before the new one is made, so a refusal after this first step leaves
// none at all, and callers must expect a null handle.
bool State::CreateSwapchain(std::uint32_t width, std::uint32_t height, std::string& report) {
  if (!RetirePresentation(report)) return false;
  asked_width = width;
  asked_height = height;
  const VkPhysicalDevice physical = device->physicalDevice();
  VkSurfaceCapabilitiesKHR caps{};
  VkResult result = vkGetPhysicalDeviceSurfaceCapabilitiesKHR(physical, surface, &caps);
  if (result != VK_SUCCESS) return WriteRefusal(report, "native-vulkan-surface-capabilities", Note(result));

  std::uint32_t count = 0;
  result = vkGetPhysicalDeviceSurfaceFormatsKHR(physical, surface, &count, nullptr);
  std::vector<VkSurfaceFormatKHR> formats(count);
  if (result == VK_SUCCESS && count != 0) {
    result = vkGetPhysicalDeviceSurfaceFormatsKHR(physical, surface, &count, formats.data());
  }
  // VK_INCOMPLETE is positive and is accepted: the second call may also write fewer entries than
  // the first announced, which is why the searches stop at `count`.
  if (result < 0 || count == 0) return WriteRefusal(report, "native-vulkan-surface-formats", result);
  const bool bgra = std::any_of(formats.begin(), formats.begin() + count, [](const VkSurfaceFormatKHR& f) {
    return f.format == VK_FORMAT_B8G8R8A8_UNORM && f.colorSpace == VK_COLOR_SPACE_SRGB_NONLINEAR_KHR;
  });
  if (!bgra) return WriteRefusal(report, "native-vulkan-surface-bgra8-unavailable", VK_ERROR_FORMAT_NOT_SUPPORTED);

  count = 0;
  result = vkGetPhysicalDeviceSurfacePresentModesKHR(physical, surface, &count, nullptr);
  std::vector<VkPresentModeKHR> modes(count);
  if (result == VK_SUCCESS && count != 0) {
    result = vkGetPhysicalDeviceSurfacePresentModesKHR(physical, surface, &count, modes.data());
  }
  // An empty list is no refusal here, because FIFO is always available by the Vulkan
  // specification.
  if (result < 0) return WriteRefusal(report, "native-vulkan-present-modes", result);
  const auto offered = [&](VkPresentModeKHR mode) {
    return std::find(modes.begin(), modes.begin() + count, mode) != modes.begin() + count;
  };
  VkPresentModeKHR mode = VK_PRESENT_MODE_FIFO_KHR;
  std::uint32_t floor = 0;
  // With vsync off, tearing allowed gives IMMEDIATE if offered; otherwise MAILBOX is tried, and
  // FIFO remains when neither fits.
  if (!present_options.vsync) {
    if (present_options.allow_tearing && offered(VK_PRESENT_MODE_IMMEDIATE_KHR)) {
      mode = VK_PRESENT_MODE_IMMEDIATE_KHR;
    } else if (offered(VK_PRESENT_MODE_MAILBOX_KHR)) {
      mode = VK_PRESENT_MODE_MAILBOX_KHR;
      floor = 3;
    }
  }

  VkExtent2D extent = caps.currentExtent;
  // This value means that the surface takes its size from the swapchain, so the asked size is used
  // within the limits: 5000 with a maximum of 4096 becomes 4096.
  if (extent.width == 0xFFFFFFFFu) {
    extent.width = std::clamp(width, caps.minImageExtent.width, caps.maxImageExtent.width);
    extent.height = std::clamp(height, caps.minImageExtent.height, caps.maxImageExtent.height);
  }
  swapchain_width = extent.width;
  swapchain_height = extent.height;
  // A zero extent, as a minimised window can have, is not valid for a swapchain. The call still
  // succeeds, with a null swapchain and the dirty flag set.
  if (extent.width == 0 || extent.height == 0) {
    swapchain_dirty = 1;
    return true;
  }
  // Two buffers asked, a minimum of 2 and the MAILBOX floor of 3 give 3 images; a maximum of 2
  // would cut that to 2. A maximum of 0 means no limit.
  std::uint32_t images = std::max({present_options.buffers, caps.minImageCount, floor});
  if (caps.maxImageCount != 0) images = std::min(images, caps.maxImageCount);
  constexpr VkImageUsageFlags kUsage =
      VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
  if ((caps.supportedUsageFlags & kUsage) != kUsage) {
    return WriteRefusal(report, "native-vulkan-swapchain-image-usage", VK_ERROR_FORMAT_NOT_SUPPORTED);
  }
  VkSwapchainCreateInfoKHR info{};
  info.sType = VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR;
  info.surface = surface;
  info.minImageCount = images;
  info.imageFormat = VK_FORMAT_B8G8R8A8_UNORM;
  info.imageColorSpace = VK_COLOR_SPACE_SRGB_NONLINEAR_KHR;
  info.imageExtent = extent;
  info.imageArrayLayers = 1;
  info.imageUsage = kUsage;
  info.imageSharingMode = VK_SHARING_MODE_EXCLUSIVE;
  info.preTransform = caps.currentTransform;
  info.compositeAlpha = CompositeAlpha(caps.supportedCompositeAlpha);
  info.presentMode = mode;
  info.clipped = VK_TRUE;
  const VkDevice vk = device->vkDevice();
  result = vkCreateSwapchainKHR(vk, &info, nullptr, &swapchain);
  if (result != VK_SUCCESS) {
    // The handle is reset because other code tests it against null to see whether a swapchain
    // exists.
    swapchain = VK_NULL_HANDLE;
    return WriteRefusal(report, "native-vulkan-create-swapchain", Note(result));
  }
  present_mode = mode == VK_PRESENT_MODE_IMMEDIATE_KHR ? 0 : (mode == VK_PRESENT_MODE_MAILBOX_KHR ? 1 : 2);

  count = 0;
  result = vkGetSwapchainImagesKHR(vk, swapchain, &count, nullptr);
  std::vector<VkImage> handles(count);
  if (result == VK_SUCCESS) result = vkGetSwapchainImagesKHR(vk, swapchain, &count, handles.data());
  // Stricter than the queries above: an incomplete list is refused too, since every image needs
  // its handle, semaphore and fence.
  if (result != VK_SUCCESS) {
    DestroySwapchain(vk, swapchain, swapchain_images);
    return WriteRefusal(report, "native-vulkan-swapchain-images", Note(result));
  }
  // The driver may create more images than asked, so its count sets the size. Sizing the list
  // before the loop also lets DestroySwapchain reach whatever was made before a failure.
  swapchain_images.resize(count);
  for (std::uint32_t i = 0; i < count && result == VK_SUCCESS; ++i) {
    swapchain_images[i].image = handles[i];
    VkSemaphoreCreateInfo semaphore{};
    semaphore.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO;
    result = vkCreateSemaphore(vk, &semaphore, nullptr, &swapchain_images[i].render_finished);
    if (result != VK_SUCCESS) break;
    VkFenceCreateInfo fence{};
    fence.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
    result = vkCreateFence(vk, &fence, nullptr, &swapchain_images[i].present_fence);
  }
  if (result != VK_SUCCESS) {
    DestroySwapchain(vk, swapchain, swapchain_images);
    return WriteRefusal(report, "native-vulkan-present-sync", Note(result));
  }
  // Advanced only for a complete swapchain, not on the zero-extent return.
  ++swapchain_generation;
  swapchain_dirty = 0;
  return true;
}

// The swapchain has to go before the surface it was made for. The handle is nulled before
// MakeSurface, so a failure there leaves no stale surface, and `surface_lost` is cleared only once
// the new one can be presented to.
bool State::RecreateSurface(std::uint32_t width, std::uint32_t height, std::string& report) {
  if (!RetirePresentation(report)) return false;
  if (surface != VK_NULL_HANDLE) vkDestroySurfaceKHR(interface->instance(), surface, nullptr);
  surface = VK_NULL_HANDLE;
  if (!MakeSurface(report) || !CheckPresentSupport(report)) return false;
  surface_lost = 0;
  return CreateSwapchain(width, height, report);
}

}  // namespace gpu::vulkan
