// The window surface: made from the X display and window of the attached SDL
// window, and checked for presentation by the device's queue family. The
// only file of the backend that sees Xlib.

#include <X11/Xlib.h>
#include <volk.h>
#include <vulkan/vulkan_xlib.h>

#include "gpu/vulkan/refusal.h"
#include "gpu/vulkan/state.h"
#include "platform/window.h"

namespace gpu::vulkan {

bool State::MakeSurface(std::string& report) {
  surface = VK_NULL_HANDLE;
  void* display = nullptr;
  std::uintptr_t xid = 0;
  const VkInstance instance = interface->instance();
  const auto create = reinterpret_cast<PFN_vkCreateXlibSurfaceKHR>(
      vkGetInstanceProcAddr(instance, "vkCreateXlibSurfaceKHR"));
  if (window.valid != 1 || create == nullptr || !quenmark::platform::X11WindowOf(window, display, xid)) {
    return WriteRefusal(report, "native-vulkan-window-surface", VK_ERROR_EXTENSION_NOT_PRESENT);
  }
  VkXlibSurfaceCreateInfoKHR info{};
  info.sType = VK_STRUCTURE_TYPE_XLIB_SURFACE_CREATE_INFO_KHR;
  info.dpy = static_cast<Display*>(display);
  info.window = static_cast<::Window>(xid);
  const VkResult result = create(instance, &info, nullptr, &surface);
  if (result != VK_SUCCESS) {
    surface = VK_NULL_HANDLE;
    return WriteRefusal(report, "native-vulkan-window-surface", result);
  }
  return true;
}

// A surface the queue cannot present to is of no use to anyone: it goes
// before the refusal instead of waiting for the next attempt to overwrite it.
bool State::CheckPresentSupport(std::string& report) {
  VkBool32 supported = VK_FALSE;
  VkResult result = vkGetPhysicalDeviceSurfaceSupportKHR(device->physicalDevice(), device->queueFamilyIndex(),
                                                         surface, &supported);
  if (result == VK_SUCCESS && supported == VK_TRUE) return true;
  vkDestroySurfaceKHR(interface->instance(), surface, nullptr);
  surface = VK_NULL_HANDLE;
  if (result == VK_SUCCESS) result = VK_ERROR_UNKNOWN;
  return WriteRefusal(report, "native-vulkan-window-present-support", result);
}

}  // namespace gpu::vulkan
