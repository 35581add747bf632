/*
 * Creates images, buffers, views, framebuffers and descriptor sets, and ties each to a holder
 * whose destructor releases it. Images and buffers come from the VMA allocator, and their holders
 * record it only once creation has succeeded, which is how a destructor tells a live object from a
 * failed one. An image also carries a small cache of its sampled views, which are destroyed before
 * it. Objects made for a piece of graphics work gather in GraphicsResources and go together.
 */
#include "gpu/vulkan/holders.h"

namespace gpu::vulkan {
// Any code above 5 falls back to IDENTITY, which leaves that component where it is.
VkComponentSwizzle SwizzleSelector(std::uint8_t code) {
  switch (code) {
    case 0: return VK_COMPONENT_SWIZZLE_R;
    case 1: return VK_COMPONENT_SWIZZLE_G;
    case 2: return VK_COMPONENT_SWIZZLE_B;
    case 3: return VK_COMPONENT_SWIZZLE_A;
    case 4: return VK_COMPONENT_SWIZZLE_ZERO;
    case 5: return VK_COMPONENT_SWIZZLE_ONE;
    default: return VK_COMPONENT_SWIZZLE_IDENTITY;
  }
}

// Shared by the cached views of SampledViews and the one-off views of GraphicsResources. The
// caller owns the result.
VkResult MakeImageView(VkDevice device, VkImage image, VkFormat format, VkImageAspectFlags aspect,
                  std::uint32_t level_count, bool cube, const std::uint8_t swizzle[4], VkImageView* out) {
  VkImageViewCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
  info.image = image;
  info.viewType = cube ? VK_IMAGE_VIEW_TYPE_CUBE : VK_IMAGE_VIEW_TYPE_2D;
  info.format = format;
  info.components = {SwizzleSelector(swizzle[0]), SwizzleSelector(swizzle[1]), SwizzleSelector(swizzle[2]),
                     SwizzleSelector(swizzle[3])};
  // The view starts at level 0 and layer 0; a cube view needs all six faces as layers.
  info.subresourceRange = {aspect, 0, level_count, 0, cube ? 6u : 1u};
  return vkCreateImageView(device, &info, nullptr, out);
}

// Packs the view's parameters into one integer: format in bits 0-31, level count in 32-39, the
// cube flag in 40 and four 3-bit swizzle codes from 41. Format 37 with 3 levels, no cube and
// swizzle 0,1,2,3 gives 37 | 3<<32 | 1<<44 | 2<<47 | 3<<50. Keys are distinct only while the level
// count is below 256 and the codes below 8.
std::uint64_t SampledViewKey(VkFormat format, std::uint32_t level_count, bool cube, const std::uint8_t swizzle[4]) {
  std::uint64_t key = static_cast<std::uint32_t>(format);
  key |= std::uint64_t{level_count & 0xFF} << 32;
  key |= std::uint64_t{cube ? 1u : 0u} << 40;
  for (int i = 0; i < 4; ++i) key |= std::uint64_t{swizzle[i] & 7u} << (41 + 3 * i);
  return key;
}

// Returns a cached view or makes one. The image is not part of the key, so one SampledViews must
// serve a single image. The view stays owned by the cache and must not be destroyed by the caller.
VkResult SampledViews::Get(VkDevice device, VkImage image, VkFormat format, std::uint32_t level_count, bool cube,
                           const std::uint8_t swizzle[4], std::atomic<std::uint64_t>* views_made, VkImageView* out) {
  const std::uint64_t key = SampledViewKey(format, level_count, cube, swizzle);
  for (const auto& [known, view] : views_) {
    if (known == key) {
      *out = view;
      return VK_SUCCESS;
    }
  }
  VkImageView view = VK_NULL_HANDLE;
  const VkResult result =
      MakeImageView(device, image, format, VK_IMAGE_ASPECT_COLOR_BIT, level_count, cube, swizzle, &view);
  // A failure is not cached, so the next request tries again.
  if (result != VK_SUCCESS) return result;
  // One device is remembered for all views, since Clear destroys every one of them with it.
  device_ = device;
  views_.emplace_back(key, view);
  if (views_made != nullptr) views_made->fetch_add(1);
  *out = view;
  return VK_SUCCESS;
}

SampledViews::~SampledViews() { Clear(); }

// With nothing to destroy the generation stays put, so descriptor groups are not made stale
// without need.
void SampledViews::Clear() {
  if (views_.empty()) return;
  for (const auto& [key, view] : views_) vkDestroyImageView(device_, view, nullptr);
  views_.clear();
  // One step covers the whole batch: it tells users of the counter that view handles they have
  // recorded may be gone.
  if (generation_ != nullptr) generation_->fetch_add(1);
}

VmaImage::~VmaImage() {
  // The views go first: they belong to the image.
  sampled_views.Clear();
  if (allocator != nullptr && image != VK_NULL_HANDLE) vmaDestroyImage(allocator, image, allocation);
}

// Both tests matter: after a failed vmaCreateBuffer the allocator is still null, so nothing is
// freed.
VmaBuffer::~VmaBuffer() {
  if (allocator != nullptr && buffer != VK_NULL_HANDLE) vmaDestroyBuffer(allocator, buffer, allocation);
}

// The framebuffer goes before the views it refers to. Destroying the pool also frees the
// descriptor set taken from it, so the set needs no release of its own.
GraphicsResources::~GraphicsResources() {
  if (framebuffer != VK_NULL_HANDLE) vkDestroyFramebuffer(device, framebuffer, nullptr);
  if (descriptor_pool != VK_NULL_HANDLE) vkDestroyDescriptorPool(device, descriptor_pool, nullptr);
  for (VkImageView view : views) vkDestroyImageView(device, view, nullptr);
  for (VkSampler sampler : samplers) vkDestroySampler(device, sampler, nullptr);
}

VkResult GraphicsResources::CreateView(VkImage image, VkFormat format, VkImageAspectFlags aspect,
                                       std::uint32_t level_count, bool cube, const std::uint8_t swizzle[4],
                                       VkImageView* out) {
  const VkResult result = MakeImageView(device, image, format, aspect, level_count, cube, swizzle, out);
  // Only a view that was really made is recorded, because the destructor destroys each entry
  // without testing it.
  if (result == VK_SUCCESS) views.push_back(*out);
  return result;
}

// The holder has room for one framebuffer, so this is meant to be called once per object; a second
// call would overwrite the first handle.
VkResult GraphicsResources::CreateFramebuffer(VkRenderPass render_pass, VkImageView attachment, std::uint32_t width,
                                              std::uint32_t height) {
  VkFramebufferCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO;
  info.renderPass = render_pass;
  info.attachmentCount = 1;
  info.pAttachments = &attachment;
  info.width = width;
  info.height = height;
  info.layers = 1;
  const VkResult result = vkCreateFramebuffer(device, &info, nullptr, &framebuffer);
  // Nulled so that the destructor does not pass on a handle left undefined by the failed call.
  if (result != VK_SUCCESS) framebuffer = VK_NULL_HANDLE;
  return result;
}

// Makes a pool sized for exactly one set and allocates that set from it, so the set lives as long
// as this holder.
VkResult GraphicsResources::CreateSet(const VkDescriptorPoolSize* sizes, std::uint32_t size_count,
                                      VkDescriptorSetLayout layout, VkDescriptorSet* out) {
  VkDescriptorPoolCreateInfo pool{};
  pool.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
  pool.maxSets = 1;
  pool.poolSizeCount = size_count;
  pool.pPoolSizes = sizes;
  VkResult result = vkCreateDescriptorPool(device, &pool, nullptr, &descriptor_pool);
  if (result != VK_SUCCESS) {
    descriptor_pool = VK_NULL_HANDLE;
    return result;
  }
  VkDescriptorSetAllocateInfo allocate{};
  allocate.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
  allocate.descriptorPool = descriptor_pool;
  allocate.descriptorSetCount = 1;
  allocate.pSetLayouts = &layout;
  // If the allocation fails the pool is kept, and the destructor releases it.
  return vkAllocateDescriptorSets(device, &allocate, out);
}

VkResult CreateImage(VmaAllocator allocator, VkFormat format, std::uint32_t width, std::uint32_t height,
                     std::uint32_t levels, bool cube, VkImageUsageFlags extra_usage, VkImageType type,
                     std::shared_ptr<VmaImage>& out) {
  VkImageCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
  // Vulkan permits a cube view only on an image created with this flag and at least six layers,
  // which is why the flag and the layer count below depend on the same argument.
  info.flags = cube ? VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT : 0;
  info.imageType = type;
  info.format = format;
  info.extent = {width, height, 1};
  info.mipLevels = levels;
  info.arrayLayers = cube ? 6 : 1;
  info.samples = VK_SAMPLE_COUNT_1_BIT;
  info.tiling = VK_IMAGE_TILING_OPTIMAL;
  info.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT |
               extra_usage;
  info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  VmaAllocationCreateInfo memory{};
  memory.usage = VMA_MEMORY_USAGE_AUTO;
  auto image = std::make_shared<VmaImage>();
  const VkResult result = vmaCreateImage(allocator, &info, &memory, &image->image, &image->allocation, nullptr);
  if (result != VK_SUCCESS) return result;
  // Set only after success, because it arms the destructor; on failure the local holder dies
  // without freeing anything and the output is left alone.
  image->allocator = allocator;
  out = std::move(image);
  return VK_SUCCESS;
}

VkResult CreateVmaBuffer(VmaAllocator allocator, VkDeviceSize size, VkBufferUsageFlags usage,
                         VmaAllocationCreateFlags allocation_flags, std::shared_ptr<VmaBuffer>& out) {
  VkBufferCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
  info.size = size;
  info.usage = usage;
  info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  VmaAllocationCreateInfo memory{};
  memory.usage = VMA_MEMORY_USAGE_AUTO;
  // Nonzero flags mean the CPU will access the buffer, so it is also mapped for its whole life.
  // With 0 no mapping is requested.
  if (allocation_flags != 0) memory.flags = allocation_flags | VMA_ALLOCATION_CREATE_MAPPED_BIT;
  auto buffer = std::make_shared<VmaBuffer>();
  VmaAllocationInfo allocated{};
  const VkResult result = vmaCreateBuffer(allocator, &info, &memory, &buffer->buffer, &buffer->allocation, &allocated);
  if (result != VK_SUCCESS) return result;
  buffer->allocator = allocator;
  // Null when the buffer was not mapped, so callers that passed no flags must not write through
  // it.
  buffer->mapped = allocated.pMappedData;
  buffer->size = size;
  out = std::move(buffer);
  return VK_SUCCESS;
}

// Only queues the write; nothing reaches the set until the vector is handed to Vulkan. The image
// or buffer info is kept by pointer, so it must stay in place until then, and storing such infos
// in a vector that still grows would break this.
void AppendDescriptorWrite(VkDescriptorSet set, std::vector<VkWriteDescriptorSet>& writes, std::uint32_t binding,
                           VkDescriptorType type, const VkDescriptorImageInfo* image,
                           const VkDescriptorBufferInfo* buffer) {
  VkWriteDescriptorSet write{};
  write.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
  write.dstSet = set;
  write.dstBinding = binding;
  write.dstArrayElement = 0;
  write.descriptorCount = 1;
  write.descriptorType = type;
  // Both pointers are stored, and Vulkan reads the one that the descriptor type calls for, so the
  // other may be null.
  write.pImageInfo = image;
  write.pBufferInfo = buffer;
  write.pTexelBufferView = nullptr;
  writes.push_back(write);
}

}  // namespace gpu::vulkan
