#pragma once
// The per-batch cache of the small objects the draws of one batch make: the
// four descriptor sets of a draw's bindings, samplers, target views and
// framebuffers. A retired batch's cache is reset and kept for a later batch:
// pools, descriptor groups (with what they last held) and samplers survive a
// reset; views and framebuffers do not, since their images may be gone.

#include <volk.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace gpu::vulkan {

// The state's counters this cache adds to.
struct DrawCacheCounters {
  std::atomic<std::uint64_t>* descriptor_pools = nullptr;
  std::atomic<std::uint64_t>* descriptor_groups = nullptr;
  std::atomic<std::uint64_t>* image_views = nullptr;
  std::atomic<std::uint64_t>* samplers = nullptr;
  std::atomic<std::uint64_t>* framebuffers = nullptr;
  std::atomic<std::uint64_t>* set_allocations = nullptr;
  // Advanced whenever a sampled or fallback view is destroyed.
  const std::atomic<std::uint64_t>* view_generation = nullptr;
};

// What one draw binds: elements e (register + 1) of the 2D, cube and sampler arrays.
struct DrawBindings {
  std::uint32_t mask_2d = 0;
  std::uint32_t mask_cube = 0;
  std::uint32_t mask_samplers = 0;
  std::array<VkImageView, 32> views_2d{};
  std::array<VkImageView, 32> views_cube{};
  std::array<VkSampler, 32> samplers{};
};

// A key of 64-bit words with their hash.
struct CacheKey {
  std::vector<std::uint64_t> words;
  bool operator==(const CacheKey& other) const { return words == other.words; }
};
struct CacheKeyHash {
  std::size_t operator()(const CacheKey& key) const;
};

class DrawResourceCache {
 public:
  static constexpr std::uint32_t kGroupsPerPool = 64;

  DrawResourceCache(VkDevice device, const DrawCacheCounters& counters);
  ~DrawResourceCache();
  DrawResourceCache(const DrawResourceCache&) = delete;
  DrawResourceCache& operator=(const DrawResourceCache&) = delete;

  VkResult GetDefaultSampler(VkSampler* out);
  // -8 for a chain other than one custom-border-colour record.
  VkResult GetSampler(const VkSamplerCreateInfo& info, VkSampler* out);
  VkResult GetDescriptorSets(const VkDescriptorSetLayout layouts[4], const VkImageView fallbacks[3],
                             VkSampler default_sampler, const DrawBindings& bindings, VkDescriptorSet out[4]);
  VkResult GetTargetView(VkImage image, VkFormat format, VkImageAspectFlags aspect, std::uint32_t level_count,
                         bool cube, const std::uint8_t swizzle[4], VkImageView* out);
  VkResult GetFramebuffer(VkRenderPass render_pass, const std::vector<VkImageView>& attachments, std::uint32_t width,
                          std::uint32_t height, std::uint32_t shape, VkFramebuffer* out);
  void Reset();

  std::size_t pools() const { return pools_.size(); }
  std::size_t groups() const { return groups_.size(); }
  // Descriptors written by the last GetDescriptorSets.
  std::uint32_t last_writes() const { return last_writes_; }

 private:
  struct Group {
    std::array<VkDescriptorSet, 4> sets{};
    std::uint8_t valid = 0;
    std::uint64_t generation = 0;
    std::array<std::uint64_t, 3> first{};    // element 0 of sets 0-2
    std::array<std::uint32_t, 3> differs{};  // elements that differed from element 0
    std::array<std::uint64_t, 32> samplers{};
  };
  static void Bump(std::atomic<std::uint64_t>* counter, std::uint64_t by);

  VkSampler default_sampler_ = VK_NULL_HANDLE;
  VkDevice device_;
  DrawCacheCounters counters_;
  std::vector<VkDescriptorPool> pools_;
  std::vector<Group> groups_;
  std::uint64_t next_group_ = 0;
  std::uint32_t groups_from_pool_ = 0;
  std::unordered_map<CacheKey, VkImageView, CacheKeyHash> views_;
  std::unordered_map<CacheKey, VkSampler, CacheKeyHash> samplers_;
  std::unordered_map<CacheKey, VkFramebuffer, CacheKeyHash> framebuffers_;
  std::unordered_map<CacheKey, std::array<VkDescriptorSet, 4>, CacheKeyHash> groups_by_bindings_;
  CacheKey scratch_;
  std::uint32_t last_writes_ = 0;
};

}  // namespace gpu::vulkan
