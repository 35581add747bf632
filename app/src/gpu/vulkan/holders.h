#pragma once
// The owners of the Vulkan backend's images, buffers and per-pass objects. Each
// is shared: the resource dies with its last user (a registry, a batch still
// in flight, a pending read).

#include <volk.h>
#include <vk_mem_alloc.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace gpu::vulkan {

// The views made for sampling one image, each under its view key (format,
// level count, cube flag and the four channel selectors).
class SampledViews {
 public:
  SampledViews() = default;
  ~SampledViews();
  SampledViews(const SampledViews&) = delete;
  SampledViews& operator=(const SampledViews&) = delete;

  // The view of that kind, made on first use (counted in `views_made`).
  VkResult Get(VkDevice device, VkImage image, VkFormat format, std::uint32_t level_count, bool cube,
               const std::uint8_t swizzle[4], std::atomic<std::uint64_t>* views_made, VkImageView* out);
  std::size_t size() const { return views_.size(); }
  // Destroys every view; a destruction advances the tracked generation.
  void Clear();
  // The counter advanced whenever views of this image are destroyed (the
  // descriptor groups that may still name them compare it).
  void TrackGeneration(std::atomic<std::uint64_t>* generation) { generation_ = generation; }

 private:
  VkDevice device_ = VK_NULL_HANDLE;
  std::atomic<std::uint64_t>* generation_ = nullptr;
  std::vector<std::pair<std::uint64_t, VkImageView>> views_;
};

// Destroys a device-level handle when it is set and clears it.
template <typename Handle, typename Destroy>
void DestroyHandle(VkDevice device, Handle& handle, Destroy destroy) {
  if (handle != VK_NULL_HANDLE && device != VK_NULL_HANDLE) destroy(device, handle, nullptr);
  handle = VK_NULL_HANDLE;
}

struct VmaImage {
  VmaAllocator allocator = nullptr;  // set only once the image exists
  VkImage image = VK_NULL_HANDLE;
  VmaAllocation allocation = nullptr;
  SampledViews sampled_views;
  VmaImage() = default;
  ~VmaImage();
  VmaImage(const VmaImage&) = delete;
  VmaImage& operator=(const VmaImage&) = delete;
};

struct VmaBuffer {
  VmaAllocator allocator = nullptr;
  VkBuffer buffer = VK_NULL_HANDLE;
  VmaAllocation allocation = nullptr;
  void* mapped = nullptr;
  VkDeviceSize size = 0;
  VmaBuffer() = default;
  ~VmaBuffer();
  VmaBuffer(const VmaBuffer&) = delete;
  VmaBuffer& operator=(const VmaBuffer&) = delete;
};

// The objects of one resolve, output or UI pass, destroyed together
// (framebuffer, pool, views, samplers) when the last batch using them retires.
struct GraphicsResources {
  VkDevice device = VK_NULL_HANDLE;
  VkDescriptorPool descriptor_pool = VK_NULL_HANDLE;
  VkFramebuffer framebuffer = VK_NULL_HANDLE;
  std::vector<VkImageView> views;
  std::vector<VkSampler> samplers;
  explicit GraphicsResources(VkDevice owner) : device(owner) {}
  ~GraphicsResources();
  GraphicsResources(const GraphicsResources&) = delete;
  GraphicsResources& operator=(const GraphicsResources&) = delete;

  // A 2D (or cube) view of levels 0.. and of one layer (six for a cube); it
  // joins the holder's views.
  VkResult CreateView(VkImage image, VkFormat format, VkImageAspectFlags aspect, std::uint32_t level_count, bool cube,
                      const std::uint8_t swizzle[4], VkImageView* out);
  // The holder's framebuffer: one colour attachment, one layer.
  VkResult CreateFramebuffer(VkRenderPass render_pass, VkImageView attachment, std::uint32_t width,
                             std::uint32_t height);
  // The holder's descriptor pool for one set of these sizes, and that set.
  VkResult CreateSet(const VkDescriptorPoolSize* sizes, std::uint32_t size_count, VkDescriptorSetLayout layout,
                     VkDescriptorSet* out);
};

// The component of a channel selector: 0 to 3 R, G, B, A; 4 zero; 5 one; else identity.
VkComponentSwizzle SwizzleSelector(std::uint8_t code);

// A 2D (or cube, six layers) view of levels 0 to level_count - 1, the
// channels chosen by the four selectors.
VkResult MakeImageView(VkDevice device, VkImage image, VkFormat format, VkImageAspectFlags aspect,
                       std::uint32_t level_count, bool cube, const std::uint8_t swizzle[4], VkImageView* out);

// The view key of SampledViews: format in bits 0-31, the low 8 bits of the
// level count in 32-39, the cube flag in 40, the selectors in 41-52.
std::uint64_t SampledViewKey(VkFormat format, std::uint32_t level_count, bool cube, const std::uint8_t swizzle[4]);

// An optimal-tiling image of one sample (6 cube-compatible layers for a cube)
// usable as transfer source, destination and sampled plus `extra_usage`,
// with automatically chosen memory.
VkResult CreateImage(VmaAllocator allocator, VkFormat format, std::uint32_t width, std::uint32_t height,
                     std::uint32_t levels, bool cube, VkImageUsageFlags extra_usage, VkImageType type,
                     std::shared_ptr<VmaImage>& out);

// A buffer of `size` bytes; with allocation flags it is also persistently
// mapped. `out` changes only on success.
VkResult CreateVmaBuffer(VmaAllocator allocator, VkDeviceSize size, VkBufferUsageFlags usage,
                         VmaAllocationCreateFlags allocation_flags, std::shared_ptr<VmaBuffer>& out);

// Appends a write of element 0 of one binding.
void AppendDescriptorWrite(VkDescriptorSet set, std::vector<VkWriteDescriptorSet>& writes, std::uint32_t binding,
                           VkDescriptorType type, const VkDescriptorImageInfo* image,
                           const VkDescriptorBufferInfo* buffer);

}  // namespace gpu::vulkan
