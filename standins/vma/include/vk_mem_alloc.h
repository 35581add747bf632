/*
 * Declares a C interface that creates Vulkan images and buffers together with the memory bound to
 * them. A caller creates an allocator, makes resources through it, destroys each one through the
 * same allocator and destroys the allocator last. Vulkan prototypes are switched off, so the
 * caller supplies the two lookup functions from which the rest is resolved.
 */
#pragma once
// VulkanMemoryAllocator (stand-in): the VMA 3.x names the Vulkan backend uses.
// One device memory per resource.

#ifndef VK_NO_PROTOTYPES
#define VK_NO_PROTOTYPES
#endif
#include <vulkan/vulkan.h>

#ifdef __cplusplus
extern "C" {
#endif

// Opaque handles: callers hold only pointers to structs that the implementation defines.
typedef struct VmaAllocator_T* VmaAllocator;
typedef struct VmaAllocation_T* VmaAllocation;

typedef enum VmaAllocatorCreateFlagBits {
  // Takes effect for buffers whose usage also asks for a shader device address.
  VMA_ALLOCATOR_CREATE_BUFFER_DEVICE_ADDRESS_BIT = 0x00000020,
} VmaAllocatorCreateFlagBits;
typedef VkFlags VmaAllocatorCreateFlags;

// Only AUTO_PREFER_HOST changes the choice of memory by itself; with the other values,
// device-local memory is tried first unless a host access flag is set.
typedef enum VmaMemoryUsage {
  VMA_MEMORY_USAGE_UNKNOWN = 0,
  VMA_MEMORY_USAGE_AUTO = 7,
  VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE = 8,
  VMA_MEMORY_USAGE_AUTO_PREFER_HOST = 9,
} VmaMemoryUsage;

// Either host access flag demands host-visible memory, and RANDOM tries cached memory first.
// MAPPED does not ask for host-visible memory itself, so it belongs with one of them.
typedef enum VmaAllocationCreateFlagBits {
  VMA_ALLOCATION_CREATE_MAPPED_BIT = 0x00000004,
  VMA_ALLOCATION_CREATE_HOST_ACCESS_SEQUENTIAL_WRITE_BIT = 0x00000400,
  VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT = 0x00000800,
} VmaAllocationCreateFlagBits;
typedef VkFlags VmaAllocationCreateFlags;

// Both pointers must be set, or vmaCreateAllocator fails.
typedef struct VmaVulkanFunctions {
  PFN_vkGetInstanceProcAddr vkGetInstanceProcAddr;
  PFN_vkGetDeviceProcAddr vkGetDeviceProcAddr;
} VmaVulkanFunctions;

typedef struct VmaAllocatorCreateInfo {
  VmaAllocatorCreateFlags flags;
  VkPhysicalDevice physicalDevice;
  VkDevice device;
  VkDeviceSize preferredLargeHeapBlockSize;
  const VkAllocationCallbacks* pAllocationCallbacks;
  const void* pDeviceMemoryCallbacks;
  const VkDeviceSize* pHeapSizeLimit;
  const VmaVulkanFunctions* pVulkanFunctions;
  VkInstance instance;
  uint32_t vulkanApiVersion;
} VmaAllocatorCreateInfo;

// requiredFlags applies to every memory type search. A memoryTypeBits of 0 means no extra limit;
// otherwise it narrows the types the resource allows.
typedef struct VmaAllocationCreateInfo {
  VmaAllocationCreateFlags flags;
  VmaMemoryUsage usage;
  VkMemoryPropertyFlags requiredFlags;
  VkMemoryPropertyFlags preferredFlags;
  uint32_t memoryTypeBits;
  void* pool;
  void* pUserData;
  float priority;
} VmaAllocationCreateInfo;

// offset is 0 because a resource does not share its memory, and pMappedData is null unless MAPPED
// was requested.
typedef struct VmaAllocationInfo {
  uint32_t memoryType;
  VkDeviceMemory deviceMemory;
  VkDeviceSize offset;
  VkDeviceSize size;
  void* pMappedData;
  void* pUserData;
  const char* pName;
} VmaAllocationInfo;

typedef struct VmaStatistics {
  uint32_t blockCount;
  uint32_t allocationCount;
  VkDeviceSize blockBytes;
  VkDeviceSize allocationBytes;
} VmaStatistics;

typedef struct VmaDetailedStatistics {
  VmaStatistics statistics;
} VmaDetailedStatistics;

typedef struct VmaTotalStatistics {
  VmaDetailedStatistics total;
} VmaTotalStatistics;

VkResult vmaCreateAllocator(const VmaAllocatorCreateInfo* info, VmaAllocator* allocator);
void vmaDestroyAllocator(VmaAllocator allocator);
// On failure both handles come back null and nothing is left to destroy. info may be null.
VkResult vmaCreateImage(VmaAllocator allocator, const VkImageCreateInfo* image_info,
                        const VmaAllocationCreateInfo* allocation_info, VkImage* image, VmaAllocation* allocation,
                        VmaAllocationInfo* info);
void vmaDestroyImage(VmaAllocator allocator, VkImage image, VmaAllocation allocation);
VkResult vmaCreateBuffer(VmaAllocator allocator, const VkBufferCreateInfo* buffer_info,
                         const VmaAllocationCreateInfo* allocation_info, VkBuffer* buffer, VmaAllocation* allocation,
                         VmaAllocationInfo* info);
void vmaDestroyBuffer(VmaAllocator allocator, VkBuffer buffer, VmaAllocation allocation);
// offset and size count from the start of the allocation, and VK_WHOLE_SIZE reaches to its end.
// Coherent memory needs no call, so it returns success at once.
VkResult vmaFlushAllocation(VmaAllocator allocator, VmaAllocation allocation, VkDeviceSize offset, VkDeviceSize size);
VkResult vmaInvalidateAllocation(VmaAllocator allocator, VmaAllocation allocation, VkDeviceSize offset,
                                 VkDeviceSize size);
void vmaGetAllocationInfo(VmaAllocator allocator, VmaAllocation allocation, VmaAllocationInfo* info);
void vmaCalculateStatistics(VmaAllocator allocator, VmaTotalStatistics* statistics);

#ifdef __cplusplus
}
#endif
