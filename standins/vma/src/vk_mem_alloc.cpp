/*
 * Implements the allocator by giving each image or buffer its own device memory. Creating a
 * resource makes the Vulkan object, asks for its requirements, picks a memory type, allocates,
 * optionally maps and binds; a failure at any step undoes the earlier ones. The allocator holds
 * the resolved device functions and the memory properties, which are filled once at creation and
 * then only read. Live counters rise when an allocation succeeds and fall when it is freed, per
 * allocator and for the whole process.
 */
#include "vk_mem_alloc.h"
#include "vma_standin_counts.h"

#include <atomic>
#include <cstdint>
#include <new>

// State of one device. The counters are atomic so that threads creating and destroying resources
// at the same time do not lose updates.
struct VmaAllocator_T {
  VkDevice device = VK_NULL_HANDLE;
  VkPhysicalDeviceMemoryProperties memory{};
  bool device_address = false;
  // The default of 1 turns the rounding in MappedRange into a no-op if the device reports 0.
  VkDeviceSize atom = 1;  // nonCoherentAtomSize
  std::atomic<std::uint32_t> live{0};
  std::atomic<VkDeviceSize> live_bytes{0};
  PFN_vkAllocateMemory allocate = nullptr;
  PFN_vkFreeMemory free = nullptr;
  PFN_vkMapMemory map = nullptr;
  PFN_vkUnmapMemory unmap = nullptr;
  PFN_vkFlushMappedMemoryRanges flush = nullptr;
  PFN_vkInvalidateMappedMemoryRanges invalidate = nullptr;
  PFN_vkCreateImage create_image = nullptr;
  PFN_vkDestroyImage destroy_image = nullptr;
  PFN_vkCreateBuffer create_buffer = nullptr;
  PFN_vkDestroyBuffer destroy_buffer = nullptr;
  PFN_vkGetImageMemoryRequirements image_requirements = nullptr;
  PFN_vkGetBufferMemoryRequirements buffer_requirements = nullptr;
  PFN_vkBindImageMemory bind_image = nullptr;
  PFN_vkBindBufferMemory bind_buffer = nullptr;
};

// Owns the device memory of one resource. A non-null mapped means Free has to unmap it, and
// coherent lets flush and invalidate return early.
struct VmaAllocation_T {
  VkDeviceMemory memory = VK_NULL_HANDLE;
  VkDeviceSize size = 0;
  std::uint32_t type = 0;
  bool coherent = true;
  void* mapped = nullptr;
};

namespace {

// Sums over all allocators, so it still reads correctly after one of them is destroyed.
std::atomic<std::uint64_t> process_live{0};

// The result lets the caller chain lookups with && and stop at the first missing command.
template <typename F>
bool Resolve(F& slot, PFN_vkGetDeviceProcAddr get, VkDevice device, const char* name) {
  slot = reinterpret_cast<F>(get(device, name));
  return slot != nullptr;
}

bool WantsHost(const VmaAllocationCreateInfo& info) {
  return (info.flags & (VMA_ALLOCATION_CREATE_HOST_ACCESS_SEQUENTIAL_WRITE_BIT |
                        VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT)) != 0 ||
         info.usage == VMA_MEMORY_USAGE_AUTO_PREFER_HOST;
}

// The first allowed type having `want`, or UINT32_MAX.
std::uint32_t FindType(const VmaAllocator_T& a, std::uint32_t allowed, VkMemoryPropertyFlags want) {
  // Bit i of allowed stands for memory type i: with allowed = 6, type 0 is skipped and types 1 and
  // 2 are tested. Vulkan has at most 32 types, so the shift stays in range. Every flag in want
  // must be present; extra ones do not matter.
  for (std::uint32_t i = 0; i < a.memory.memoryTypeCount; ++i) {
    if ((allowed & (1u << i)) && (a.memory.memoryTypes[i].propertyFlags & want) == want) return i;
  }
  return UINT32_MAX;
}

std::uint32_t ChooseType(const VmaAllocator_T& a, std::uint32_t allowed, const VmaAllocationCreateInfo& info) {
  // This can only remove types the resource allows. If none remains, the searches below return
  // UINT32_MAX.
  if (info.memoryTypeBits != 0) allowed &= info.memoryTypeBits;
  const VkMemoryPropertyFlags required = info.requiredFlags;
  if (WantsHost(info)) {
    const VkMemoryPropertyFlags host = required | VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
    // Random access includes CPU reads, which are slow from uncached memory, so a cached type is
    // tried first. Without one, plain host-visible memory still serves.
    if (info.flags & VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT) {
      const std::uint32_t cached = FindType(a, allowed, host | VK_MEMORY_PROPERTY_HOST_CACHED_BIT);
      if (cached != UINT32_MAX) return cached;
    }
    return FindType(a, allowed, host);
  }
  // Device-local is a preference and requiredFlags is a demand, so the second search drops only
  // the former.
  const std::uint32_t local = FindType(a, allowed, required | VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
  return local != UINT32_MAX ? local : FindType(a, allowed, required);
}

VkResult Allocate(VmaAllocator a, const VkMemoryRequirements& requirements, const VmaAllocationCreateInfo& info,
                  bool device_address, VmaAllocation* out) {
  const std::uint32_t type = ChooseType(*a, requirements.memoryTypeBits, info);
  // Nothing has been allocated yet, so there is nothing to undo.
  if (type == UINT32_MAX) return VK_ERROR_FEATURE_NOT_PRESENT;
  VkMemoryAllocateFlagsInfo flags{};
  flags.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_FLAGS_INFO;
  flags.flags = VK_MEMORY_ALLOCATE_DEVICE_ADDRESS_BIT;
  VkMemoryAllocateInfo allocate{};
  allocate.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
  // flags lives on this stack frame, which is enough because the allocate call below is its only
  // reader.
  allocate.pNext = device_address ? &flags : nullptr;
  allocate.allocationSize = requirements.size;
  allocate.memoryTypeIndex = type;
  // The record is made before the device memory, so a lack of host memory cannot leave device
  // memory without an owner. The nothrow form turns that lack into a VkResult instead of an
  // exception crossing the C interface.
  auto* allocation = new (std::nothrow) VmaAllocation_T;
  if (allocation == nullptr) return VK_ERROR_OUT_OF_HOST_MEMORY;
  VkResult result = a->allocate(a->device, &allocate, nullptr, &allocation->memory);
  if (result != VK_SUCCESS) {
    delete allocation;
    return result;
  }
  allocation->size = requirements.size;
  allocation->type = type;
  allocation->coherent = (a->memory.memoryTypes[type].propertyFlags & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT) != 0;
  if (info.flags & VMA_ALLOCATION_CREATE_MAPPED_BIT) {
    // The mapping covers the whole memory and stays until Free. If it fails, memory and record are
    // released here, since the caller receives no handle to them.
    result = a->map(a->device, allocation->memory, 0, VK_WHOLE_SIZE, 0, &allocation->mapped);
    if (result != VK_SUCCESS) {
      a->free(a->device, allocation->memory, nullptr);
      delete allocation;
      return result;
    }
  }
  // Counted only after the last step that can fail, so each count is matched by one subtraction in
  // Free.
  a->live.fetch_add(1);
  process_live.fetch_add(1);
  a->live_bytes.fetch_add(allocation->size);
  *out = allocation;
  return VK_SUCCESS;
}

// Accepts null, which lets the create functions call it on their failure path even when Allocate
// itself failed. The record goes last because its memory handle and size are still needed above.
void Free(VmaAllocator a, VmaAllocation allocation) {
  if (allocation == nullptr) return;
  if (allocation->mapped != nullptr) a->unmap(a->device, allocation->memory);
  a->free(a->device, allocation->memory, nullptr);
  a->live.fetch_sub(1);
  process_live.fetch_sub(1);
  a->live_bytes.fetch_sub(allocation->size);
  delete allocation;
}

// Clearing the struct first leaves the fields not set below, pUserData and pName, null.
void Fill(VmaAllocation allocation, VmaAllocationInfo* info) {
  if (info == nullptr) return;
  *info = VmaAllocationInfo{};
  info->memoryType = allocation->type;
  info->deviceMemory = allocation->memory;
  info->offset = 0;
  info->size = allocation->size;
  info->pMappedData = allocation->mapped;
}

// Serves flush and invalidate alike, because the two Vulkan commands share one signature. Coherent
// memory needs neither.
VkResult MappedRange(VmaAllocator a, VmaAllocation allocation, VkDeviceSize offset, VkDeviceSize size,
                     PFN_vkFlushMappedMemoryRanges call) {
  if (allocation == nullptr || allocation->coherent) return VK_SUCCESS;
  VkMappedMemoryRange range{};
  range.sType = VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE;
  range.memory = allocation->memory;
  // Ranges of non-coherent memory start and end on the device's atom size.
  range.offset = offset / a->atom * a->atom;
  // VK_WHOLE_SIZE is tested first because it is the largest 64-bit value, and adding an offset to
  // it would wrap. A range reaching the end is passed as VK_WHOLE_SIZE, which spares it the rule
  // that sizes be multiples of the atom.
  if (size == VK_WHOLE_SIZE || offset + size >= allocation->size) {
    range.size = VK_WHOLE_SIZE;
  } else {
    // Rounds the end up as the offset was rounded down. With an atom of 64, offset 100 and size 50
    // in 1024 bytes, the range starts at 64 and ends at 192, so its size is 128 and it covers
    // bytes 100 to 150.
    const VkDeviceSize end = (offset + size + a->atom - 1) / a->atom * a->atom;
    // In an allocation of 200 bytes, an end of 195 would round up to 256, so it is cut to 200.
    // Vulkan accepts a size that is not a multiple of the atom if it reaches the end of the
    // memory.
    range.size = (end > allocation->size ? allocation->size : end) - range.offset;
  }
  return call(a->device, 1, &range);
}

}  // namespace

extern "C" {

// The info struct and the function table are read only during this call and need not outlive it.
VkResult vmaCreateAllocator(const VmaAllocatorCreateInfo* info, VmaAllocator* allocator) {
  if (info == nullptr || allocator == nullptr || info->pVulkanFunctions == nullptr ||
      info->pVulkanFunctions->vkGetInstanceProcAddr == nullptr ||
      info->pVulkanFunctions->vkGetDeviceProcAddr == nullptr || info->device == VK_NULL_HANDLE) {
    return VK_ERROR_INITIALIZATION_FAILED;
  }
  auto* a = new (std::nothrow) VmaAllocator_T;
  if (a == nullptr) return VK_ERROR_OUT_OF_HOST_MEMORY;
  a->device = info->device;
  a->device_address = (info->flags & VMA_ALLOCATOR_CREATE_BUFFER_DEVICE_ADDRESS_BIT) != 0;
  const auto instance_proc = info->pVulkanFunctions->vkGetInstanceProcAddr;
  const auto get = info->pVulkanFunctions->vkGetDeviceProcAddr;
  // These two commands take a physical device, so they are looked up through the instance; the
  // rest are looked up through the device.
  auto memory_properties = reinterpret_cast<PFN_vkGetPhysicalDeviceMemoryProperties>(
      instance_proc(info->instance, "vkGetPhysicalDeviceMemoryProperties"));
  auto properties = reinterpret_cast<PFN_vkGetPhysicalDeviceProperties>(
      instance_proc(info->instance, "vkGetPhysicalDeviceProperties"));
  bool ok = memory_properties != nullptr && properties != nullptr;
  ok = ok && Resolve(a->allocate, get, a->device, "vkAllocateMemory") &&
       Resolve(a->free, get, a->device, "vkFreeMemory") && Resolve(a->map, get, a->device, "vkMapMemory") &&
       Resolve(a->unmap, get, a->device, "vkUnmapMemory") &&
       Resolve(a->flush, get, a->device, "vkFlushMappedMemoryRanges") &&
       Resolve(a->invalidate, get, a->device, "vkInvalidateMappedMemoryRanges") &&
       Resolve(a->create_image, get, a->device, "vkCreateImage") &&
       Resolve(a->destroy_image, get, a->device, "vkDestroyImage") &&
       Resolve(a->create_buffer, get, a->device, "vkCreateBuffer") &&
       Resolve(a->destroy_buffer, get, a->device, "vkDestroyBuffer") &&
       Resolve(a->image_requirements, get, a->device, "vkGetImageMemoryRequirements") &&
       Resolve(a->buffer_requirements, get, a->device, "vkGetBufferMemoryRequirements") &&
       Resolve(a->bind_image, get, a->device, "vkBindImageMemory") &&
       Resolve(a->bind_buffer, get, a->device, "vkBindBufferMemory");
  // One missing command fails the creation, so the other functions can call the pointers without
  // testing them.
  if (!ok) {
    delete a;
    return VK_ERROR_INITIALIZATION_FAILED;
  }
  memory_properties(info->physicalDevice, &a->memory);
  VkPhysicalDeviceProperties device_properties{};
  properties(info->physicalDevice, &device_properties);
  // Keeps the default of 1 if the device reports 0, because MappedRange divides by this value.
  if (device_properties.limits.nonCoherentAtomSize > 0) a->atom = device_properties.limits.nonCoherentAtomSize;
  *allocator = a;
  return VK_SUCCESS;
}

// Deleting null does nothing. Resources are not released here, so they must be destroyed first:
// Free needs the allocator's functions and counters.
void vmaDestroyAllocator(VmaAllocator allocator) { delete allocator; }

VkResult vmaCreateImage(VmaAllocator a, const VkImageCreateInfo* image_info,
                        const VmaAllocationCreateInfo* allocation_info, VkImage* image, VmaAllocation* allocation,
                        VmaAllocationInfo* info) {
  *image = VK_NULL_HANDLE;
  *allocation = nullptr;
  VkResult result = a->create_image(a->device, image_info, nullptr, image);
  if (result != VK_SUCCESS) return result;
  VkMemoryRequirements requirements{};
  // The size and the allowed memory types are known only once the image exists, so memory follows
  // the object and binding comes last.
  a->image_requirements(a->device, *image, &requirements);
  result = Allocate(a, requirements, *allocation_info, false, allocation);
  if (result == VK_SUCCESS) result = a->bind_image(a->device, *image, (*allocation)->memory, 0);
  // If Allocate failed, *allocation is still null and Free returns at once; if binding failed,
  // Free releases the memory. Either way the image goes and both outputs are null again.
  if (result != VK_SUCCESS) {
    Free(a, *allocation);
    a->destroy_image(a->device, *image, nullptr);
    *image = VK_NULL_HANDLE;
    *allocation = nullptr;
    return result;
  }
  Fill(*allocation, info);
  return VK_SUCCESS;
}

// The image goes before the memory it is bound to. A null image or allocation is skipped.
void vmaDestroyImage(VmaAllocator a, VkImage image, VmaAllocation allocation) {
  if (a == nullptr) return;
  if (image != VK_NULL_HANDLE) a->destroy_image(a->device, image, nullptr);
  Free(a, allocation);
}

// Takes the same steps as vmaCreateImage, with the device address decision added.
VkResult vmaCreateBuffer(VmaAllocator a, const VkBufferCreateInfo* buffer_info,
                         const VmaAllocationCreateInfo* allocation_info, VkBuffer* buffer, VmaAllocation* allocation,
                         VmaAllocationInfo* info) {
  *buffer = VK_NULL_HANDLE;
  *allocation = nullptr;
  VkResult result = a->create_buffer(a->device, buffer_info, nullptr, buffer);
  if (result != VK_SUCCESS) return result;
  VkMemoryRequirements requirements{};
  a->buffer_requirements(a->device, *buffer, &requirements);
  // Both conditions are needed: the caller declares at allocator creation that the device supports
  // addresses, and the buffer has to ask for one. Memory behind such a buffer must be allocated
  // with the matching flag.
  const bool device_address =
      a->device_address && (buffer_info->usage & VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT) != 0;
  result = Allocate(a, requirements, *allocation_info, device_address, allocation);
  if (result == VK_SUCCESS) result = a->bind_buffer(a->device, *buffer, (*allocation)->memory, 0);
  if (result != VK_SUCCESS) {
    Free(a, *allocation);
    a->destroy_buffer(a->device, *buffer, nullptr);
    *buffer = VK_NULL_HANDLE;
    *allocation = nullptr;
    return result;
  }
  Fill(*allocation, info);
  return VK_SUCCESS;
}

void vmaDestroyBuffer(VmaAllocator a, VkBuffer buffer, VmaAllocation allocation) {
  if (a == nullptr) return;
  if (buffer != VK_NULL_HANDLE) a->destroy_buffer(a->device, buffer, nullptr);
  Free(a, allocation);
}

// For use after CPU writes, before the device reads them.
VkResult vmaFlushAllocation(VmaAllocator a, VmaAllocation allocation, VkDeviceSize offset, VkDeviceSize size) {
  return MappedRange(a, allocation, offset, size, a->flush);
}

// For use after the device has written, before the CPU reads.
VkResult vmaInvalidateAllocation(VmaAllocator a, VmaAllocation allocation, VkDeviceSize offset, VkDeviceSize size) {
  return MappedRange(a, allocation, offset, size, a->invalidate);
}

// The record holds all the answers, so the allocator is not consulted. allocation must not be
// null, though info may be.
void vmaGetAllocationInfo(VmaAllocator, VmaAllocation allocation, VmaAllocationInfo* info) { Fill(allocation, info); }

uint64_t vmaStandinLiveAllocations(void) { return process_live.load(); }

// Blocks equal allocations because each resource has its own memory: three of 256 bytes give 3
// blocks and 768 bytes in both pairs. The counters are loaded one by one, so the figures can
// disagree while other threads allocate.
void vmaCalculateStatistics(VmaAllocator a, VmaTotalStatistics* statistics) {
  *statistics = VmaTotalStatistics{};
  statistics->total.statistics.allocationCount = a->live.load();
  statistics->total.statistics.blockCount = a->live.load();
  statistics->total.statistics.allocationBytes = a->live_bytes.load();
  statistics->total.statistics.blockBytes = a->live_bytes.load();
}

}  // extern "C"
