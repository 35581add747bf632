/*
 * Lists Vulkan commands as macros that apply a caller's X to each row, so that declarations and
 * other uses come from the same names. The lists are split by how a command is reached: without an
 * instance, through an instance or through a device, with extension commands kept apart. volk.h
 * expands all of them into extern pointers, so a row needs a matching PFN_ type in the Vulkan
 * headers to compile.
 */
#pragma once
// The one list of Vulkan commands the loader fills. Each row is
// X(command) for core commands, or X(command, extension) for commands that stay
// null unless the extension was enabled on the instance or device.

// Global commands, resolved with a null instance.
#define VOLK_GLOBAL_COMMANDS(X)          \
  X(vkCreateInstance)                    \
  X(vkEnumerateInstanceVersion)          \
  X(vkEnumerateInstanceExtensionProperties) \
  X(vkEnumerateInstanceLayerProperties)

// vkCreateDevice and vkGetDeviceProcAddr belong here because they are needed before any device
// command can be looked up through a device. vkGetInstanceProcAddr has no row: volk.h declares it
// separately, as the function through which the instance lookups go.
#define VOLK_INSTANCE_COMMANDS(X)                 \
  X(vkDestroyInstance)                            \
  X(vkEnumeratePhysicalDevices)                   \
  X(vkGetPhysicalDeviceProperties)                \
  X(vkGetPhysicalDeviceProperties2)               \
  X(vkGetPhysicalDeviceFeatures)                  \
  X(vkGetPhysicalDeviceFeatures2)                 \
  X(vkGetPhysicalDeviceFormatProperties)          \
  X(vkGetPhysicalDeviceImageFormatProperties)     \
  X(vkGetPhysicalDeviceQueueFamilyProperties)     \
  X(vkGetPhysicalDeviceMemoryProperties)          \
  X(vkEnumerateDeviceExtensionProperties)         \
  X(vkCreateDevice)                               \
  X(vkGetDeviceProcAddr)

// Rows carry a second argument, so X must accept two here; the macro in volk.h takes it as a
// variadic argument and ignores it. Code that calls these should first make sure the extension was
// enabled.
#define VOLK_INSTANCE_EXTENSION_COMMANDS(X)                                   \
  X(vkDestroySurfaceKHR, VK_KHR_SURFACE_EXTENSION_NAME)                       \
  X(vkGetPhysicalDeviceSurfaceSupportKHR, VK_KHR_SURFACE_EXTENSION_NAME)      \
  X(vkGetPhysicalDeviceSurfaceCapabilitiesKHR, VK_KHR_SURFACE_EXTENSION_NAME) \
  X(vkGetPhysicalDeviceSurfaceFormatsKHR, VK_KHR_SURFACE_EXTENSION_NAME)      \
  X(vkGetPhysicalDeviceSurfacePresentModesKHR, VK_KHR_SURFACE_EXTENSION_NAME) \
  X(vkCreateDebugUtilsMessengerEXT, VK_EXT_DEBUG_UTILS_EXTENSION_NAME)        \
  X(vkDestroyDebugUtilsMessengerEXT, VK_EXT_DEBUG_UTILS_EXTENSION_NAME)

// With the macro from volk.h, X(vkQueueSubmit) becomes "extern PFN_vkQueueSubmit vkQueueSubmit;".
// Each row but the last must end in a backslash, and a // comment between rows would swallow the
// rest of the list, because lines are joined before comments are removed. vkGetBufferDeviceAddress
// is listed under its core name, which Vulkan has had since 1.2.
#define VOLK_DEVICE_COMMANDS(X)  \
  X(vkDestroyDevice)             \
  X(vkGetDeviceQueue)            \
  X(vkQueueSubmit)               \
  X(vkQueueWaitIdle)             \
  X(vkDeviceWaitIdle)            \
  X(vkCreateFence)               \
  X(vkDestroyFence)              \
  X(vkResetFences)               \
  X(vkWaitForFences)             \
  X(vkGetFenceStatus)            \
  X(vkCreateSemaphore)           \
  X(vkDestroySemaphore)          \
  X(vkCreateCommandPool)         \
  X(vkDestroyCommandPool)        \
  X(vkAllocateCommandBuffers)    \
  X(vkFreeCommandBuffers)        \
  X(vkBeginCommandBuffer)        \
  X(vkEndCommandBuffer)          \
  X(vkCmdPipelineBarrier)        \
  X(vkCmdCopyBuffer)             \
  X(vkCmdCopyBufferToImage)      \
  X(vkCmdCopyImageToBuffer)      \
  X(vkCmdClearColorImage)        \
  X(vkCmdClearAttachments)       \
  X(vkCmdBeginRenderPass)        \
  X(vkCmdEndRenderPass)          \
  X(vkCreateRenderPass)          \
  X(vkDestroyRenderPass)         \
  X(vkCreateFramebuffer)         \
  X(vkDestroyFramebuffer)        \
  X(vkCreateImageView)           \
  X(vkDestroyImageView)          \
  X(vkCreateSampler)             \
  X(vkDestroySampler)            \
  X(vkCreateDescriptorPool)      \
  X(vkDestroyDescriptorPool)     \
  X(vkUpdateDescriptorSets)      \
  X(vkDestroyPipeline)           \
  X(vkDestroyPipelineLayout)     \
  X(vkDestroyDescriptorSetLayout) \
  X(vkGetBufferDeviceAddress)      \
  X(vkAllocateDescriptorSets) \
  X(vkCreateDescriptorSetLayout) \
  X(vkCreatePipelineLayout) \
  X(vkCreateShaderModule) \
  X(vkDestroyShaderModule) \
  X(vkCreateGraphicsPipelines) \
  X(vkCmdBindPipeline) \
  X(vkCmdBindDescriptorSets) \
  X(vkCmdPushConstants) \
  X(vkCmdSetViewport) \
  X(vkCmdSetScissor) \
  X(vkCmdSetBlendConstants) \
  X(vkCmdSetStencilReference) \
  X(vkCmdBindIndexBuffer) \
  X(vkCmdBindVertexBuffers) \
  X(vkCmdDrawIndexed)            \
  X(vkCmdDraw)                   \
  X(vkCmdDispatch)               \
  X(vkCmdCopyImage)              \
  X(vkCmdResolveImage)           \
  X(vkCmdBlitImage)              \
  X(vkCreateComputePipelines)

// vkQueuePresentKHR takes a queue, yet it is a device command because queues belong to a device.
// The last two rows use the EXT names, so it is the extension that fills them, even on a device
// whose core version offers the same commands without the suffix.
#define VOLK_DEVICE_EXTENSION_COMMANDS(X)                                        \
  X(vkCreateSwapchainKHR, VK_KHR_SWAPCHAIN_EXTENSION_NAME)                       \
  X(vkDestroySwapchainKHR, VK_KHR_SWAPCHAIN_EXTENSION_NAME)                      \
  X(vkGetSwapchainImagesKHR, VK_KHR_SWAPCHAIN_EXTENSION_NAME)                    \
  X(vkAcquireNextImageKHR, VK_KHR_SWAPCHAIN_EXTENSION_NAME)                      \
  X(vkQueuePresentKHR, VK_KHR_SWAPCHAIN_EXTENSION_NAME)                          \
  X(vkCmdSetPrimitiveTopologyEXT, VK_EXT_EXTENDED_DYNAMIC_STATE_EXTENSION_NAME)  \
  X(vkCmdBindVertexBuffers2EXT, VK_EXT_EXTENDED_DYNAMIC_STATE_EXTENSION_NAME)
