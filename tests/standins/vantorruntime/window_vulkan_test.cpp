// The window's native handle makes a Vulkan surface (lavapipe under Xvfb).
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <vector>

#include "vantor/ui/window.h"
#include "vantor/ui/windowed_app_context.h"
#include "xvfb_display.h"

#include <X11/Xlib.h>
#define VK_USE_PLATFORM_XLIB_KHR
#include <vulkan/vulkan.h>

namespace vantor::ui {
namespace {

// Follows the handle through the steps a renderer takes: create an instance, wrap the X11 window
// in a surface, then ask a device whether it can present there and how large the surface is.
TEST(WindowNativeHandle, MakesAVulkanSurfaceThatPresentsToTheWindow) {
  // RTLD_NODELETE keeps the driver mapped even after its last handle is closed. The result is not
  // checked, so a missing library does not fail the test at this point.
  dlopen("libvulkan_lvp.so", RTLD_NOW | RTLD_NODELETE);
  // Declaration order matters: the window goes first, then the context, then the X server.
  test::XvfbDisplay xvfb;
  ASSERT_TRUE(xvfb.ok());
  SDLWindowedAppContext context;
  ASSERT_TRUE(context.Initialize());
  auto window = Window::Create(context, "vulkan", 320, 200);
  ASSERT_NE(window, nullptr);
  ASSERT_TRUE(window->Open());
  NativeWindowHandle handle = window->native_handle();
  ASSERT_EQ(handle.kind, NativeWindowHandle::Kind::kX11);

  const char* extensions[] = {VK_KHR_SURFACE_EXTENSION_NAME, VK_KHR_XLIB_SURFACE_EXTENSION_NAME};
  VkApplicationInfo app{};
  app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
  app.apiVersion = VK_API_VERSION_1_1;
  VkInstanceCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
  info.pApplicationInfo = &app;
  info.enabledExtensionCount = 2;
  info.ppEnabledExtensionNames = extensions;
  VkInstance instance = VK_NULL_HANDLE;
  ASSERT_EQ(vkCreateInstance(&info, nullptr, &instance), VK_SUCCESS);

  VkXlibSurfaceCreateInfoKHR surface_info{};
  surface_info.sType = VK_STRUCTURE_TYPE_XLIB_SURFACE_CREATE_INFO_KHR;
  surface_info.dpy = static_cast<Display*>(handle.display);
  // The leading colons pick Xlib's Window type; inside this namespace the plain name means the
  // class.
  surface_info.window = static_cast<::Window>(handle.window);
  VkSurfaceKHR surface = VK_NULL_HANDLE;
  EXPECT_EQ(vkCreateXlibSurfaceKHR(instance, &surface_info, nullptr, &surface), VK_SUCCESS);

  uint32_t count = 0;
  vkEnumeratePhysicalDevices(instance, &count, nullptr);
  ASSERT_GT(count, 0u);
  std::vector<VkPhysicalDevice> devices(count);
  vkEnumeratePhysicalDevices(instance, &count, devices.data());
  VkBool32 supported = VK_FALSE;
  // Asks about queue family 0 of the first device only, which is why at least one device is
  // required above.
  ASSERT_EQ(vkGetPhysicalDeviceSurfaceSupportKHR(devices[0], 0, surface, &supported), VK_SUCCESS);
  EXPECT_EQ(supported, VK_TRUE);
  VkSurfaceCapabilitiesKHR caps{};
  ASSERT_EQ(vkGetPhysicalDeviceSurfaceCapabilitiesKHR(devices[0], surface, &caps), VK_SUCCESS);
  // On Xlib the current extent is the size of the window itself, so 320 by 200 shows that the
  // surface belongs to the window opened above.
  EXPECT_EQ(caps.currentExtent.width, 320u);
  EXPECT_EQ(caps.currentExtent.height, 200u);

  // The surface is a child of the instance and must be destroyed before it.
  vkDestroySurfaceKHR(instance, surface, nullptr);
  vkDestroyInstance(instance, nullptr);
}

}  // namespace
}  // namespace vantor::ui
