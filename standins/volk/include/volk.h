#pragma once
// The Vulkan entry-point loader (stand-in): the Vulkan headers without
// prototypes, and one global pointer per command of volk_commands.h.

#ifndef VK_NO_PROTOTYPES
#define VK_NO_PROTOTYPES
#endif
#include <vulkan/vulkan.h>

#include "volk_commands.h"

#ifdef __cplusplus
extern "C" {
#endif

// Loads libvulkan.so.1 and the global commands; VK_SUCCESS, or
// VK_ERROR_INITIALIZATION_FAILED when the loader library is missing.
VkResult volkInitialize(void);
// The instance version the loader offers; 0 before volkInitialize or without a loader.
uint32_t volkGetInstanceVersion(void);
// Loads the instance and device commands of an instance (the device commands
// through the instance, until volkLoadDevice).
void volkLoadInstance(VkInstance instance);
// Loads the device commands of one device (the last device loaded wins).
void volkLoadDevice(VkDevice device);
VkInstance volkGetLoadedInstance(void);
VkDevice volkGetLoadedDevice(void);

extern PFN_vkGetInstanceProcAddr vkGetInstanceProcAddr;
#define VOLK_DECLARE(name, ...) extern PFN_##name name;
VOLK_GLOBAL_COMMANDS(VOLK_DECLARE)
VOLK_INSTANCE_COMMANDS(VOLK_DECLARE)
VOLK_INSTANCE_EXTENSION_COMMANDS(VOLK_DECLARE)
VOLK_DEVICE_COMMANDS(VOLK_DECLARE)
VOLK_DEVICE_EXTENSION_COMMANDS(VOLK_DECLARE)
#undef VOLK_DECLARE

#ifdef __cplusplus
}
#endif
