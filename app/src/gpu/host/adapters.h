#pragma once
// The player's choice of graphics card by name (graphics_device; empty means
// the automatic choice), its translation into the emulated processor's
// adapter index for the start-up, and the lists of adapter names the settings
// screen offers.

#include <string>
#include <vector>

std::string& FLAGS_graphics_device_storage_();

// Called on the emulated path right after the renderer's configuration.
void SelectXenosAdapter();
// Called after the runtime is set up: puts d3d12_adapter back when it was changed.
void RestoreXenosAdapter();
// The cached adapter names: Vulkan (true) or Direct3D 12 (false), built once.
const std::vector<std::string>& ListGraphicsAdapters(bool vulkan);

namespace gpu::host {

// Names of Vulkan 1.2 devices in the order the loader enumerates them, each
// once, read through the loader library (dynamically loaded); empty without one.
std::vector<std::string> EnumerateVulkanAdapters(const char* loader_library);
// Names of the DXGI factory's adapters that are neither remote nor software
// and run Direct3D 12 at feature level 11_0, in the factory's order, each
// once; empty without a factory.
std::vector<std::string> EnumerateDirect3D12Adapters();

}  // namespace gpu::host
