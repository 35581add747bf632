/*
 * Opens the system Vulkan library at run time and fills one set of global function pointers in
 * three stages: global, instance, then device. Each stage uses a lookup function that an earlier
 * one obtained, so volkInitialize, volkLoadInstance and volkLoadDevice have to run in that order.
 * Between stages, the wrappers around instance and device creation record the enabled extensions,
 * and the next stage reads that record to decide which extension commands to fetch. A single
 * Loader holds this state, and a hook can be told when a stage is complete.
 */
#include "volk.h"

#include <dlfcn.h>

#include <cstring>
#include <mutex>
#include <set>
#include <string>

#include "volk_load_hook.h"

extern "C" {
PFN_vkGetInstanceProcAddr vkGetInstanceProcAddr = nullptr;
// Variadic because the extension lists pass the extension name as a second argument, which a
// definition does not need.
#define VOLK_DEFINE(name, ...) PFN_##name name = nullptr;
VOLK_GLOBAL_COMMANDS(VOLK_DEFINE)
VOLK_INSTANCE_COMMANDS(VOLK_DEFINE)
VOLK_INSTANCE_EXTENSION_COMMANDS(VOLK_DEFINE)
VOLK_DEVICE_COMMANDS(VOLK_DEFINE)
VOLK_DEVICE_EXTENSION_COMMANDS(VOLK_DEFINE)
#undef VOLK_DEFINE
}

namespace {

struct Loader {
  std::mutex mutex;
  void* library = nullptr;
  VkInstance instance = VK_NULL_HANDLE;
  VkDevice device = VK_NULL_HANDLE;
  // Extensions enabled by the last instance and device created through the loader.
  std::set<std::string> instance_extensions;
  std::set<std::string> device_extensions;
  // The real entry points, kept here because the public pointers of the same purpose are
  // redirected to the wrappers below.
  PFN_vkCreateInstance create_instance = nullptr;
  PFN_vkCreateDevice create_device = nullptr;
  VolkLoadHook hook = nullptr;
  void* hook_user = nullptr;
};

Loader& TheLoader() {
  static Loader loader;
  return loader;
}

// Called as the last step of a stage, so the hook sees that stage's pointers already in place.
void RunHook(VolkLoadStage stage) {
  Loader& loader = TheLoader();
  if (loader.hook != nullptr) loader.hook(stage, loader.hook_user);
}

// Copies the strings, so the set stays valid after the caller frees its create info. Repeated
// names collapse into one, and a count of zero never reads the array.
std::set<std::string> Names(const char* const* names, std::uint32_t count) {
  std::set<std::string> set;
  for (std::uint32_t i = 0; i < count; ++i) set.insert(names[i]);
  return set;
}

// vkCreateInstance and vkCreateDevice go through these so the loader knows which
// extension commands to load.
VKAPI_ATTR VkResult VKAPI_CALL NotingCreateInstance(const VkInstanceCreateInfo* info,
                                                    const VkAllocationCallbacks* allocator, VkInstance* instance) {
  Loader& loader = TheLoader();
  const VkResult result = loader.create_instance(info, allocator, instance);
  // A failed creation leaves the earlier record untouched. An instance made without this wrapper
  // is not recorded either, so its extension commands would be judged by the old set.
  if (result == VK_SUCCESS && info != nullptr) {
    loader.instance_extensions = Names(info->ppEnabledExtensionNames, info->enabledExtensionCount);
  }
  return result;
}

VKAPI_ATTR VkResult VKAPI_CALL NotingCreateDevice(VkPhysicalDevice physical, const VkDeviceCreateInfo* info,
                                                  const VkAllocationCallbacks* allocator, VkDevice* device) {
  Loader& loader = TheLoader();
  const VkResult result = loader.create_device(physical, info, allocator, device);
  if (result == VK_SUCCESS && info != nullptr) {
    loader.device_extensions = Names(info->ppEnabledExtensionNames, info->enabledExtensionCount);
  }
  return result;
}

}  // namespace

// An extension command is loaded only when its extension was enabled.
#define VOLK_LOAD_IF_ENABLED(name, extension, enabled, get, handle) \
  name = (enabled).count(extension) ? reinterpret_cast<PFN_##name>(get(handle, #name)) : nullptr;

extern "C" {

VkResult volkInitialize(void) {
  Loader& loader = TheLoader();
  // The library handle is kept, so a repeated call skips dlopen and only looks the pointers up
  // again.
  if (loader.library == nullptr) {
    loader.library = dlopen("libvulkan.so.1", RTLD_NOW | RTLD_LOCAL);
    if (loader.library == nullptr) loader.library = dlopen("libvulkan.so", RTLD_NOW | RTLD_LOCAL);
    if (loader.library == nullptr) return VK_ERROR_INITIALIZATION_FAILED;
  }
  vkGetInstanceProcAddr =
      reinterpret_cast<PFN_vkGetInstanceProcAddr>(dlsym(loader.library, "vkGetInstanceProcAddr"));
  if (vkGetInstanceProcAddr == nullptr) return VK_ERROR_INITIALIZATION_FAILED;
// With a null instance, Vulkan resolves only the commands that work before an instance exists.
#define VOLK_LOAD(name) name = reinterpret_cast<PFN_##name>(vkGetInstanceProcAddr(VK_NULL_HANDLE, #name));
  VOLK_GLOBAL_COMMANDS(VOLK_LOAD)
#undef VOLK_LOAD
  loader.create_instance = vkCreateInstance;
  // The lookup above has just rewritten vkCreateInstance with the real function, so a second
  // volkInitialize saves that and not the wrapper. Saving the wrapper would make it call itself
  // without end.
  if (vkCreateInstance != nullptr) vkCreateInstance = NotingCreateInstance;
  RunHook(VOLK_LOADED_GLOBAL);
  return VK_SUCCESS;
}

uint32_t volkGetInstanceVersion(void) {
  if (vkGetInstanceProcAddr == nullptr) return 0;
  // The query command arrived with Vulkan 1.1, so a loader lacking it is a 1.0 loader. Zero is
  // kept for "not initialized" or a failed query.
  if (vkEnumerateInstanceVersion == nullptr) return VK_API_VERSION_1_0;
  uint32_t version = 0;
  return vkEnumerateInstanceVersion(&version) == VK_SUCCESS ? version : 0;
}

// Needs a successful volkInitialize first, since each lookup goes through vkGetInstanceProcAddr.
void volkLoadInstance(VkInstance instance) {
  Loader& loader = TheLoader();
  loader.instance = instance;
#define VOLK_LOAD(name) name = reinterpret_cast<PFN_##name>(vkGetInstanceProcAddr(instance, #name));
#define VOLK_LOAD_EXTENSION(name, extension) \
  VOLK_LOAD_IF_ENABLED(name, extension, loader.instance_extensions, vkGetInstanceProcAddr, instance)
  // Device commands are fetched through the instance here, which makes them callable before
  // volkLoadDevice. Device extension commands are set to null instead, because the extensions of
  // the coming device are not known yet and pointers from a previous device must not linger.
  VOLK_INSTANCE_COMMANDS(VOLK_LOAD)
  VOLK_INSTANCE_EXTENSION_COMMANDS(VOLK_LOAD_EXTENSION)
  VOLK_DEVICE_COMMANDS(VOLK_LOAD)
#undef VOLK_LOAD
#undef VOLK_LOAD_EXTENSION
#define VOLK_CLEAR(name, ...) name = nullptr;
  VOLK_DEVICE_EXTENSION_COMMANDS(VOLK_CLEAR)
#undef VOLK_CLEAR
  loader.create_device = vkCreateDevice;
  if (vkCreateDevice != nullptr) vkCreateDevice = NotingCreateDevice;
  RunHook(VOLK_LOADED_INSTANCE);
}

// Replaces the instance-level device pointers with ones resolved for this device, which skip the
// loader's dispatch. The pointers are global, so loading a second device redirects them for the
// whole process.
void volkLoadDevice(VkDevice device) {
  Loader& loader = TheLoader();
  loader.device = device;
#define VOLK_LOAD(name) name = reinterpret_cast<PFN_##name>(vkGetDeviceProcAddr(device, #name));
// If the recorded set holds only VK_KHR_swapchain, commands listed under that name are looked up
// and those of other extensions become null.
#define VOLK_LOAD_EXTENSION(name, extension) \
  VOLK_LOAD_IF_ENABLED(name, extension, loader.device_extensions, vkGetDeviceProcAddr, device)
  VOLK_DEVICE_COMMANDS(VOLK_LOAD)
  VOLK_DEVICE_EXTENSION_COMMANDS(VOLK_LOAD_EXTENSION)
#undef VOLK_LOAD
#undef VOLK_LOAD_EXTENSION
  RunHook(VOLK_LOADED_DEVICE);
}

// The handle last passed to volkLoadInstance. Destroying the instance does not clear it.
VkInstance volkGetLoadedInstance(void) { return TheLoader().instance; }
VkDevice volkGetLoadedDevice(void) { return TheLoader().device; }

// A null hook turns notification off. Stages that have already run are not replayed for a new
// hook.
void volkSetLoadHook(VolkLoadHook hook, void* user) {
  Loader& loader = TheLoader();
  loader.hook = hook;
  loader.hook_user = user;
}

}  // extern "C"
