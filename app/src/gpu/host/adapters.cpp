/*
 * Lets the player pick a graphics card by name and turns that name into the DXGI index the
 * d3d12_adapter flag expects. The registered graphics_device flag stores the text; at start-up
 * SelectXenosAdapter walks the DXGI adapters for a match, keeps the flag's old value in
 * SavedAdapter and writes the index, and RestoreXenosAdapter later puts the old value back. The
 * selection and the Direct3D 12 name list share one walk and one name conversion, so a listed name
 * compares equal to the same adapter at selection. Vulkan names come from a temporary instance
 * made through a dynamically loaded loader.
 */
#include "gpu/host/adapters.h"

#include <SDL.h>
#include <utf8.h>
#include <vulkan/vulkan.h>

#include <spdlog/logger.h>

#include <algorithm>
#include <iterator>
#include <mutex>
#include <optional>

#include "d3d12/d3d12.h"
#include "d3d12/dxgi.h"
#include "gpu/host/core_log.h"
#include "vantor/cvar.h"

// The string is a function-local static, so it is constructed on first use even when a flag
// callback reaches it during static initialisation.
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
// Serves both as the version the instance asks for and as the lowest a device may report. Packed
// versions compare as plain integers: 1.1 with any patch number stays below 1.2.0.
constexpr std::uint32_t kVulkanApi12 = VK_MAKE_API_VERSION(0, 1, 2, 0);

vantor::cvar::FlagEntry GraphicsDeviceEntry() {
  vantor::cvar::FlagEntry entry;
  entry.name = "graphics_device";
  entry.type = vantor::cvar::FlagType::kString;
  entry.category = "quenmark/Graphics";
  entry.description = "Graphics card by its name as the system lists it (empty = automatic)";
  // Every text is accepted here, even one that names no adapter; the name is first checked against
  // real adapters in SelectXenosAdapter.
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

// Holds a value only between a changed d3d12_adapter and its restoration. An engaged but empty
// string differs from no value: it means the flag itself was empty before.
std::optional<std::string>& SavedAdapter() {
  static std::optional<std::string> saved;
  return saved;
}

// Keeps first-seen order. Two identical cards give one entry, and SelectXenosAdapter then takes
// the first of them that the factory lists.
void AppendUnique(std::vector<std::string>& names, std::string name) {
  if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
}

// The adapter's description in UTF-8, as the settings screen's 256-byte name
// buffer holds it; empty when it does not convert, is empty or does not fit.
std::string AdapterName(const DXGI_ADAPTER_DESC1& desc) {
  // Description is a fixed array, so the search stops at its end when no terminator is found.
  const WCHAR* end = std::find(std::begin(desc.Description), std::end(desc.Description), u'\0');
  std::string name;
  try {
    utf8::utf16to8(std::begin(desc.Description), end, std::back_inserter(name));
  } catch (const utf8::exception&) {
    return {};
  }
  // The added 1 is the terminator: a name of 255 bytes fits, one of 256 does not. The check is
  // needed because one UTF-16 unit can take up to three bytes in UTF-8.
  if (name.size() + 1 > 256) return {};
  return name;
}

bool RunsDirect3D12(IDXGIAdapter1* adapter) {
  // No device pointer: the call only answers whether a device could be made.
  return SUCCEEDED(D3D12CreateDevice(adapter, D3D_FEATURE_LEVEL_11_0, __uuidof<ID3D12Device>(), nullptr));
}

// The three endings let SelectXenosAdapter report a missing name only when the whole list was
// searched, not when there was no factory or a match stopped the walk.
enum class AdapterWalk { kNoFactory, kEnded, kStopped };

// Hands each adapter of a new DXGI factory, with its description (null when it
// cannot be read), to `visit` until `visit` returns true or the factory has no
// more; releases every adapter and the factory.
template <typename Visit>
AdapterWalk WalkDxgiAdapters(Visit visit) {
  IDXGIFactory4* factory = nullptr;
  if (FAILED(CreateDXGIFactory2(0, IID_PPV_ARGS(&factory))) || factory == nullptr) return AdapterWalk::kNoFactory;
  AdapterWalk walk = AdapterWalk::kEnded;
  for (UINT index = 0;; ++index) {
    IDXGIAdapter1* adapter = nullptr;
    if (FAILED(factory->EnumAdapters1(index, &adapter)) || adapter == nullptr) break;
    DXGI_ADAPTER_DESC1 desc{};
    const bool described = SUCCEEDED(adapter->GetDesc1(&desc));
    const bool stop = visit(index, adapter, described ? &desc : nullptr);
    // The walk owns the adapter, so `visit` must not keep the pointer after it returns.
    adapter->Release();
    if (stop) {
      walk = AdapterWalk::kStopped;
      break;
    }
  }
  factory->Release();
  return walk;
}

}  // namespace

void SelectXenosAdapter() {
  const std::string name = FLAGS_graphics_device_storage_();
  if (name.empty()) return;
  // Without a registered d3d12_adapter flag there is nothing to translate the name into.
  if (vantor::cvar::GetFlagInfo("d3d12_adapter") == nullptr) return;
  spdlog::logger* logger = gpu::host::CoreLogger();
  const AdapterWalk walk = WalkDxgiAdapters([&](UINT index, IDXGIAdapter1* adapter, const DXGI_ADAPTER_DESC1* desc) {
    // Remote adapters may be chosen here; software ones never drive the emulated processor.
    if (desc == nullptr || (desc->Flags & DXGI_ADAPTER_FLAG_SOFTWARE) != 0 || AdapterName(*desc) != name) return false;
    // Returning true ends the walk as kStopped, so the "not found" warning below is not added. The
    // flag stays untouched and SavedAdapter empty, which leaves RestoreXenosAdapter nothing to do.
    if (!RunsDirect3D12(adapter)) {
      if (logger) logger->warn("[quenmark] graphics_device \"{}\" has no Direct3D 12; the automatic choice is used", name);
      return true;
    }
    {
      // The old value is saved before the flag is overwritten, and the lock is dropped before the
      // flag code is called.
      std::lock_guard lock(SavedMutex());
      SavedAdapter() = vantor::cvar::GetFlagByName("d3d12_adapter");
    }
    // The index is the factory's own position and counts the adapters passed over: a match behind
    // one software adapter at 0 is written as "1".
    vantor::cvar::SetFlagByName("d3d12_adapter", std::to_string(index));
    return true;
  });
  if (walk == AdapterWalk::kEnded && logger) {
    logger->warn("[quenmark] graphics_device \"{}\" not found; the automatic choice is used", name);
  }
}

void RestoreXenosAdapter() {
  std::optional<std::string> saved;
  {
    // The swap empties SavedAdapter while taking its value, so a second call changes nothing.
    std::lock_guard lock(SavedMutex());
    saved.swap(SavedAdapter());
  }
  if (saved) vantor::cvar::SetFlagByName("d3d12_adapter", *saved);
}

const std::vector<std::string>& ListGraphicsAdapters(bool vulkan) {
  // An empty result is cached as well, so adapters that appear later are not listed in this run.
  // The returned references stay valid because neither list is written again.
  static std::once_flag vulkan_once, d3d12_once;
  static std::vector<std::string> vulkan_list, d3d12_list;
  if (!vulkan) {
    std::call_once(d3d12_once, [] { d3d12_list = gpu::host::EnumerateDirect3D12Adapters(); });
    return d3d12_list;
  }
  std::call_once(vulkan_once, [] { vulkan_list = gpu::host::EnumerateVulkanAdapters(kVulkanLoader); });
  return vulkan_list;
}

namespace gpu::host {

std::vector<std::string> EnumerateDirect3D12Adapters() {
  std::vector<std::string> names;
  // The visitor returns false throughout so that the walk reaches the last adapter. The device
  // test comes after the flag and name checks, so it runs just for adapters that could be listed.
  WalkDxgiAdapters([&](UINT, IDXGIAdapter1* adapter, const DXGI_ADAPTER_DESC1* desc) {
    if (desc == nullptr || (desc->Flags & (DXGI_ADAPTER_FLAG_REMOTE | DXGI_ADAPTER_FLAG_SOFTWARE)) != 0) return false;
    std::string name = AdapterName(*desc);
    if (!name.empty() && RunsDirect3D12(adapter)) AppendUnique(names, std::move(name));
    return false;
  });
  return names;
}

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
  // vkCreateInstance is looked up with a null instance because no instance exists yet; the
  // functions further down need the real one.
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
      // The first call asks for the count alone and the second fills the array. If the number of
      // devices changes in between, VK_INCOMPLETE still leaves valid entries, and the resize trims
      // the array to what was written.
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
    // The instance is destroyed before the library is unloaded, since the function pointers lead
    // into that library.
    if (destroy != nullptr) destroy(instance, nullptr);
  }
  SDL_UnloadObject(library);
  return names;
}

}  // namespace gpu::host
