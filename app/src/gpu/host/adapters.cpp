#include "gpu/host/adapters.h"

#include <SDL.h>
#include <vulkan/vulkan.h>

#include <algorithm>
#include <mutex>
#include <optional>

#include "vantor/cvar.h"

std::string& FLAGS_graphics_device_storage_() {
  static std::string value;
  return value;
}

namespace {

#if defined(_WIN32)
constexpr const char* kVulkanLoader = "vulkan-1.dll";
#else
constexpr const char* kVulkanLoader = "libvulkan.so.1";
#endif
constexpr std::uint32_t kVulkanApi12 = VK_MAKE_API_VERSION(0, 1, 2, 0);

vantor::cvar::FlagEntry GraphicsDeviceEntry() {
  vantor::cvar::FlagEntry entry;
  entry.name = "graphics_device";
  entry.type = vantor::cvar::FlagType::kString;
  entry.category = "quenmark/Graphics";
  entry.description = "Graphics card by its name as the system lists it (empty = automatic)";
  entry.set = [](std::string_view text) {
    FLAGS_graphics_device_storage_().assign(text);
    return true;
  };
  entry.get = [] { return FLAGS_graphics_device_storage_(); };
  entry.notify = [](std::string_view) {};
  return entry;
}

vantor::cvar::FlagRegistrar graphics_device_registrar =
    vantor::cvar::FlagRegistrar(GraphicsDeviceEntry()).lifecycle(vantor::cvar::Lifecycle::kRequiresRestart);

std::mutex& SavedMutex() {
  static std::mutex mutex;
  return mutex;
}

std::optional<std::string>& SavedAdapter() {
  static std::optional<std::string> saved;
  return saved;
}

void AppendUnique(std::vector<std::string>& names, std::string name) {
  if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
}

}  // namespace

void SelectXenosAdapter() {
  const std::string name = FLAGS_graphics_device_storage_();
  if (name.empty()) return;
  if (vantor::cvar::GetFlagInfo("d3d12_adapter") == nullptr) return;
  // This platform has no DXGI factory: the adapter list cannot be read, so
  // the emulated processor keeps its automatic choice.
}

void RestoreXenosAdapter() {
  std::optional<std::string> saved;
  {
    std::lock_guard lock(SavedMutex());
    saved.swap(SavedAdapter());
  }
  if (saved) vantor::cvar::SetFlagByName("d3d12_adapter", *saved);
}

const std::vector<std::string>& ListGraphicsAdapters(bool vulkan) {
  static std::once_flag vulkan_once;
  static std::vector<std::string> vulkan_list;
  // No DXGI on this platform: the Direct3D 12 list stays empty.
  static const std::vector<std::string> d3d12_list;
  if (!vulkan) return d3d12_list;
  std::call_once(vulkan_once, [] { vulkan_list = gpu::host::EnumerateVulkanAdapters(kVulkanLoader); });
  return vulkan_list;
}

namespace gpu::host {

std::vector<std::string> EnumerateVulkanAdapters(const char* loader_library) {
  std::vector<std::string> names;
  void* library = SDL_LoadObject(loader_library);
  if (library == nullptr) return names;
  auto get_instance_proc =
      reinterpret_cast<PFN_vkGetInstanceProcAddr>(SDL_LoadFunction(library, "vkGetInstanceProcAddr"));
  if (get_instance_proc == nullptr) {
    SDL_UnloadObject(library);
    return names;
  }
  auto create_instance = reinterpret_cast<PFN_vkCreateInstance>(get_instance_proc(nullptr, "vkCreateInstance"));
  VkInstance instance = VK_NULL_HANDLE;
  if (create_instance != nullptr) {
    VkApplicationInfo application{};
    application.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
    application.apiVersion = kVulkanApi12;
    VkInstanceCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
    info.pApplicationInfo = &application;
    if (create_instance(&info, nullptr, &instance) != VK_SUCCESS) instance = VK_NULL_HANDLE;
  }
  if (instance != VK_NULL_HANDLE) {
    auto enumerate = reinterpret_cast<PFN_vkEnumeratePhysicalDevices>(
        get_instance_proc(instance, "vkEnumeratePhysicalDevices"));
    auto properties_of = reinterpret_cast<PFN_vkGetPhysicalDeviceProperties>(
        get_instance_proc(instance, "vkGetPhysicalDeviceProperties"));
    auto destroy = reinterpret_cast<PFN_vkDestroyInstance>(get_instance_proc(instance, "vkDestroyInstance"));
    if (enumerate != nullptr && properties_of != nullptr) {
      std::uint32_t count = 0;
      if (enumerate(instance, &count, nullptr) == VK_SUCCESS && count > 0) {
        std::vector<VkPhysicalDevice> devices(count);
        const VkResult result = enumerate(instance, &count, devices.data());
        if (result == VK_SUCCESS || result == VK_INCOMPLETE) {
          devices.resize(count);
          for (VkPhysicalDevice device : devices) {
            VkPhysicalDeviceProperties properties{};
            properties_of(device, &properties);
            if (properties.apiVersion < kVulkanApi12) continue;
            AppendUnique(names, std::string(properties.deviceName,
                                            strnlen(properties.deviceName, VK_MAX_PHYSICAL_DEVICE_NAME_SIZE)));
          }
        }
      }
    }
    if (destroy != nullptr) destroy(instance, nullptr);
  }
  SDL_UnloadObject(library);
  return names;
}

}  // namespace gpu::host
