/*
 * Starts Vulkan through volk and lists the physical devices the renderer can run on.
 * CreateVulkanInterface has to succeed first, since it loads the function pointers that the other
 * methods call and creates the instance they query. usableDevices is the common filter behind both
 * the names shown to a caller and the choice in createDevice, so a listed name can be passed back
 * there.
 */
#include <cstring>
#include <set>

#include "zuzir/rhi_vulkan.h"

namespace zuzir {
namespace {

constexpr std::uint32_t kMinimumApi = VK_API_VERSION_1_2;

std::set<std::string> OfferedInstanceExtensions() {
  std::set<std::string> names;
  std::uint32_t count = 0;
  if (vkEnumerateInstanceExtensionProperties(nullptr, &count, nullptr) != VK_SUCCESS) return names;
  std::vector<VkExtensionProperties> list(count);
  if (vkEnumerateInstanceExtensionProperties(nullptr, &count, list.data()) != VK_SUCCESS) return names;
  for (std::uint32_t i = 0; i < count; ++i) names.insert(list[i].extensionName);
  return names;
}

}  // namespace

std::unique_ptr<RenderInterface> CreateVulkanInterface() {
  if (volkInitialize() != VK_SUCCESS || vkCreateInstance == nullptr) return nullptr;
  const std::uint32_t loader_version = volkGetInstanceVersion();
  if (loader_version < kMinimumApi) return nullptr;

  const std::set<std::string> offered = OfferedInstanceExtensions();
  std::vector<const char*> extensions;
  // Only offered names are requested, because vkCreateInstance fails outright on an unknown
  // extension. A system without a surface extension still gets an instance.
  for (const char* name : {"VK_KHR_surface", "VK_KHR_xlib_surface", "VK_EXT_debug_utils"}) {
    if (offered.count(name)) extensions.push_back(name);
  }
  VkApplicationInfo application{};
  application.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
  application.pApplicationName = "quenmark";
  application.pEngineName = "zuzir";
  // Caps the requested version at 1.3: a 1.4 loader gives 1.3, a 1.2 loader gives 1.2.
  application.apiVersion = loader_version >= VK_API_VERSION_1_3 ? VK_API_VERSION_1_3 : kMinimumApi;
  VkInstanceCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
  info.pApplicationInfo = &application;
  info.enabledExtensionCount = static_cast<std::uint32_t>(extensions.size());
  info.ppEnabledExtensionNames = extensions.data();
  VkInstance instance = VK_NULL_HANDLE;
  if (vkCreateInstance(&info, nullptr, &instance) != VK_SUCCESS) return nullptr;
  volkLoadInstance(instance);
  std::unique_ptr<RenderInterface> interface(new RenderInterface);
  interface->instance_ = instance;
  return interface;
}

RenderInterface::~RenderInterface() {
  if (instance_ != VK_NULL_HANDLE && vkDestroyInstance != nullptr) vkDestroyInstance(instance_, nullptr);
}

std::vector<VkPhysicalDevice> RenderInterface::usableDevices() const {
  std::vector<VkPhysicalDevice> usable;
  std::uint32_t count = 0;
  if (vkEnumeratePhysicalDevices(instance_, &count, nullptr) != VK_SUCCESS || count == 0) return usable;
  std::vector<VkPhysicalDevice> devices(count);
  const VkResult result = vkEnumeratePhysicalDevices(instance_, &count, devices.data());
  // VK_INCOMPLETE is accepted, unlike in the extension queries: it means a device appeared between
  // the two calls, and the entries written are still valid. The resize drops unused slots if count
  // shrank.
  if (result != VK_SUCCESS && result != VK_INCOMPLETE) return usable;
  devices.resize(count);
  for (VkPhysicalDevice device : devices) {
    VkPhysicalDeviceProperties properties{};
    vkGetPhysicalDeviceProperties(device, &properties);
    if (properties.apiVersion >= kMinimumApi) usable.push_back(device);
  }
  return usable;
}

std::vector<std::string> RenderInterface::getDeviceNames() const {
  std::vector<std::string> names;
  // Keeps the order of usableDevices and does not merge equal names, so two identical cards appear
  // twice.
  for (VkPhysicalDevice device : usableDevices()) {
    VkPhysicalDeviceProperties properties{};
    vkGetPhysicalDeviceProperties(device, &properties);
    names.emplace_back(properties.deviceName, strnlen(properties.deviceName, VK_MAX_PHYSICAL_DEVICE_NAME_SIZE));
  }
  return names;
}

}  // namespace zuzir
