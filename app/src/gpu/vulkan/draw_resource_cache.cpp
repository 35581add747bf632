/*
 * Hands out Vulkan samplers, image views, framebuffers and descriptor sets, creating one only when
 * no earlier request had the same key. A request is flattened into 64-bit words and looked up in a
 * map; a miss creates the object, stores it and adds to a counter. Descriptor sets go further: a
 * miss takes the next group of four sets, reusing groups kept across Reset, and writes only the
 * elements that may differ from what the group holds. Nothing here locks, so calls on one cache
 * must not overlap.
 */
#include "gpu/vulkan/draw_resource_cache.h"

#include <xxhash.h>

#include <cstring>

#include "gpu/vulkan/holders.h"

namespace gpu::vulkan {
namespace {

constexpr VkStructureType kCustomBorderColorInfo = VK_STRUCTURE_TYPE_SAMPLER_CUSTOM_BORDER_COLOR_CREATE_INFO_EXT;

// Floats enter a key by bit pattern, so 0.0 and -0.0 make two entries and a NaN still matches
// itself.
std::uint64_t Bits(float value) {
  std::uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

std::uint64_t Handle(const void* handle) { return reinterpret_cast<std::uintptr_t>(handle); }

template <typename Map>
void Shape(Map& map) {
  map.max_load_factor(1.0f);
  map.rehash(8);
}

// One contiguous run of set bits per write: the run's first element and length.
template <typename Visit>
void ForEachRun(std::uint32_t mask, Visit&& visit) {
  std::uint32_t element = 0;
  while (element < 32) {
    if ((mask >> element & 1u) == 0) {
      ++element;
      continue;
    }
    // Mask 0x16 gives the visits (1, 2) and (4, 1); a full mask gives the single visit (0, 32).
    // The bound is tested before the shift because shifting a 32-bit value by 32 is undefined.
    std::uint32_t end = element;
    while (end < 32 && (mask >> end & 1u) != 0) ++end;
    visit(element, end - element);
    element = end;
  }
}

}  // namespace

std::size_t CacheKeyHash::operator()(const CacheKey& key) const {
  return static_cast<std::size_t>(XXH3_64bits(key.words.data(), key.words.size() * sizeof(std::uint64_t)));
}

DrawResourceCache::DrawResourceCache(VkDevice device, const DrawCacheCounters& counters)
    : device_(device), counters_(counters) {
  Shape(views_);
  Shape(samplers_);
  Shape(framebuffers_);
  Shape(groups_by_bindings_);
  // The longest binding key is 2 mask words plus 3 * 32 handles, 98 words, so building one does
  // not reallocate.
  scratch_.words.reserve(98);
}

// Reset drops the framebuffers and views; what it keeps is destroyed here. Destroying a pool frees
// its sets, so the groups need no release of their own.
DrawResourceCache::~DrawResourceCache() {
  Reset();
  for (VkDescriptorPool pool : pools_) vkDestroyDescriptorPool(device_, pool, nullptr);
  for (const auto& [key, sampler] : samplers_) vkDestroySampler(device_, sampler, nullptr);
}

void DrawResourceCache::Bump(std::atomic<std::uint64_t>* counter, std::uint64_t by) {
  if (counter != nullptr) counter->fetch_add(by);
}

VkResult DrawResourceCache::GetDefaultSampler(VkSampler* out) {
  if (default_sampler_ == VK_NULL_HANDLE) {
    VkSamplerCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
    info.maxLod = 1000.0f;
    // samplers_ owns this handle and Reset leaves it alone, so the shortcut stays valid. On
    // failure it stays null and the next call tries again.
    const VkResult result = GetSampler(info, &default_sampler_);
    if (result != VK_SUCCESS) return result;
  }
  *out = default_sampler_;
  return VK_SUCCESS;
}

VkResult DrawResourceCache::GetSampler(const VkSamplerCreateInfo& info, VkSampler* out) {
  const auto* chained = static_cast<const VkSamplerCustomBorderColorCreateInfoEXT*>(info.pNext);
  // Only a chain the key can describe is accepted. Anything else would be missing from the key,
  // and two different samplers could then share one entry.
  if (chained != nullptr && (chained->sType != kCustomBorderColorInfo || chained->pNext != nullptr)) {
    return VK_ERROR_FEATURE_NOT_PRESENT;
  }
  CacheKey key;
  key.words = {info.flags,
               static_cast<std::uint64_t>(info.magFilter),
               static_cast<std::uint64_t>(info.minFilter),
               static_cast<std::uint64_t>(info.mipmapMode),
               static_cast<std::uint64_t>(info.addressModeU),
               static_cast<std::uint64_t>(info.addressModeV),
               static_cast<std::uint64_t>(info.addressModeW),
               Bits(info.mipLodBias),
               info.anisotropyEnable,
               Bits(info.maxAnisotropy),
               info.compareEnable,
               static_cast<std::uint64_t>(info.compareOp),
               Bits(info.minLod),
               Bits(info.maxLod),
               static_cast<std::uint64_t>(info.borderColor),
               info.unnormalizedCoordinates,
               chained ? static_cast<std::uint64_t>(chained->format) : 0,
               chained ? chained->customBorderColor.uint32[0] : 0u,
               chained ? chained->customBorderColor.uint32[1] : 0u,
               chained ? chained->customBorderColor.uint32[2] : 0u,
               chained ? chained->customBorderColor.uint32[3] : 0u};
  const auto found = samplers_.find(key);
  if (found != samplers_.end()) {
    *out = found->second;
    return VK_SUCCESS;
  }
  VkSampler sampler = VK_NULL_HANDLE;
  const VkResult result = vkCreateSampler(device_, &info, nullptr, &sampler);
  if (result != VK_SUCCESS) return result;
  samplers_.emplace(std::move(key), sampler);
  Bump(counters_.samplers, 1);
  *out = sampler;
  return VK_SUCCESS;
}

VkResult DrawResourceCache::GetTargetView(VkImage image, VkFormat format, VkImageAspectFlags aspect,
                                          std::uint32_t level_count, bool cube, const std::uint8_t swizzle[4],
                                          VkImageView* out) {
  CacheKey key;
  // The four swizzle values take 3 bits each, enough for VkComponentSwizzle's 0 to 6: {3, 4, 5, 6}
  // packs to 3 + 32 + 320 + 3072 = 3427.
  key.words = {Handle(image),
               static_cast<std::uint64_t>(format),
               aspect,
               level_count,
               cube ? 1u : 0u,
               std::uint64_t{swizzle[0]} | std::uint64_t{swizzle[1]} << 3 | std::uint64_t{swizzle[2]} << 6 |
                   std::uint64_t{swizzle[3]} << 9};
  const auto found = views_.find(key);
  if (found != views_.end()) {
    *out = found->second;
    return VK_SUCCESS;
  }
  VkImageView view = VK_NULL_HANDLE;
  const VkResult result = MakeImageView(device_, image, format, aspect, level_count, cube, swizzle, &view);
  if (result != VK_SUCCESS) return result;
  views_.emplace(std::move(key), view);
  Bump(counters_.image_views, 1);
  *out = view;
  return VK_SUCCESS;
}

VkResult DrawResourceCache::GetFramebuffer(VkRenderPass render_pass, const std::vector<VkImageView>& attachments,
                                           std::uint32_t width, std::uint32_t height, std::uint32_t shape,
                                           VkFramebuffer* out) {
  CacheKey key;
  // The key holds shape in place of the render pass handle, so calls with an equal shape must pass
  // compatible render passes. Only the first two attachments take part, with 0 for an absent one.
  key.words = {shape, attachments.size() > 0 ? Handle(attachments[0]) : 0,
               attachments.size() > 1 ? Handle(attachments[1]) : 0, width, height};
  const auto found = framebuffers_.find(key);
  if (found != framebuffers_.end()) {
    *out = found->second;
    return VK_SUCCESS;
  }
  VkFramebufferCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO;
  info.renderPass = render_pass;
  info.attachmentCount = static_cast<std::uint32_t>(attachments.size());
  info.pAttachments = attachments.data();
  info.width = width;
  info.height = height;
  info.layers = 1;
  VkFramebuffer framebuffer = VK_NULL_HANDLE;
  const VkResult result = vkCreateFramebuffer(device_, &info, nullptr, &framebuffer);
  if (result != VK_SUCCESS) return result;
  framebuffers_.emplace(std::move(key), framebuffer);
  Bump(counters_.framebuffers, 1);
  *out = framebuffer;
  return VK_SUCCESS;
}

// Bindings already seen since the last Reset get the same sets back with no write. The key leaves
// out layouts, fallbacks and default_sampler, so a hit is right only while the caller passes the
// same ones between resets.
VkResult DrawResourceCache::GetDescriptorSets(const VkDescriptorSetLayout layouts[4], const VkImageView fallbacks[3],
                                              VkSampler default_sampler, const DrawBindings& bindings,
                                              VkDescriptorSet out[4]) {
  last_writes_ = 0;
  std::vector<std::uint64_t>& words = scratch_.words;
  words.clear();
  // The masks come first and fix how many handles follow and which element each belongs to, so
  // different bindings cannot give the same words. Handles at unmasked elements are left out, so
  // stale values there do not cause a miss.
  words.push_back(std::uint64_t{bindings.mask_2d} | std::uint64_t{bindings.mask_cube} << 32);
  words.push_back(bindings.mask_samplers);
  for (std::uint32_t e = 0; e < 32; ++e) {
    if (bindings.mask_2d >> e & 1u) words.push_back(Handle(bindings.views_2d[e]));
  }
  for (std::uint32_t e = 0; e < 32; ++e) {
    if (bindings.mask_cube >> e & 1u) words.push_back(Handle(bindings.views_cube[e]));
  }
  for (std::uint32_t e = 0; e < 32; ++e) {
    if (bindings.mask_samplers >> e & 1u) words.push_back(Handle(bindings.samplers[e]));
  }
  const auto hit = groups_by_bindings_.find(scratch_);
  if (hit != groups_by_bindings_.end()) {
    std::memcpy(out, hit->second.data(), sizeof(VkDescriptorSet) * 4);
    return VK_SUCCESS;
  }

  // The 128 handles of the group's new content.
  std::array<std::array<std::uint64_t, 32>, 4> content{};
  for (std::uint32_t e = 0; e < 32; ++e) {
    content[0][e] = Handle(bindings.mask_2d >> e & 1u ? bindings.views_2d[e] : fallbacks[0]);
    content[1][e] = Handle(fallbacks[1]);
    content[2][e] = Handle(bindings.mask_cube >> e & 1u ? bindings.views_cube[e] : fallbacks[2]);
    content[3][e] = Handle(bindings.mask_samplers >> e & 1u ? bindings.samplers[e] : default_sampler);
  }

  // After a Reset the kept groups are handed out again in order; a new one is allocated only past
  // the last of them.
  if (next_group_ >= groups_.size()) {
    if (pools_.empty() || groups_from_pool_ >= kGroupsPerPool) {
      // Sized for exactly kGroupsPerPool groups: 64 * 4 = 256 sets, 64 * 3 * 32 = 6144 sampled
      // images and 64 * 32 = 2048 samplers. A change to kGroupsPerPool or to the array sizes must
      // change these too.
      const VkDescriptorPoolSize sizes[2] = {{VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 6144},
                                             {VK_DESCRIPTOR_TYPE_SAMPLER, 2048}};
      VkDescriptorPoolCreateInfo info{};
      info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
      info.maxSets = 256;
      info.poolSizeCount = 2;
      info.pPoolSizes = sizes;
      VkDescriptorPool pool = VK_NULL_HANDLE;
      const VkResult result = vkCreateDescriptorPool(device_, &info, nullptr, &pool);
      if (result != VK_SUCCESS) return result;
      pools_.push_back(pool);
      groups_from_pool_ = 0;
      Bump(counters_.descriptor_pools, 1);
    }
    VkDescriptorSetAllocateInfo allocate{};
    allocate.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
    allocate.descriptorPool = pools_.back();
    allocate.descriptorSetCount = 4;
    allocate.pSetLayouts = layouts;
    Group group;
    const VkResult result = vkAllocateDescriptorSets(device_, &allocate, group.sets.data());
    if (result != VK_SUCCESS) return result;
    ++groups_from_pool_;
    groups_.push_back(group);
    Bump(counters_.set_allocations, 4);
  }
  Group& group = groups_[next_group_++];

  // The elements that may differ from what the group last held. A group
  // written before a view was destroyed may name a handle value that a new
  // view has taken since, so it is written whole.
  const std::uint64_t generation = counters_.view_generation ? counters_.view_generation->load() : 0;
  const bool whole = !group.valid || group.generation != generation;
  std::array<std::uint32_t, 4> write{};
  for (int set = 0; set < 3; ++set) {
    std::uint32_t differs = 0;
    for (std::uint32_t e = 1; e < 32; ++e) {
      if (content[set][e] != content[set][0]) differs |= 1u << e;
    }
    if (whole || group.first[set] != content[set][0]) {
      // The recorded mask is relative to the old element 0, so it says nothing useful once that
      // handle changes.
      write[set] = 0xFFFFFFFFu;
    } else {
      // With element 0 unchanged, an element in neither mask held that handle before and still
      // does. Say a set held A with B at 3 and now holds A with C at 5: masks 0x08 and 0x20 give
      // 0x28, so 3 goes back to A and 5 gets C.
      write[set] = differs | group.differs[set];
    }
    group.first[set] = content[set][0];
    group.differs[set] = differs;
  }
  for (std::uint32_t e = 0; e < 32; ++e) {
    if (whole || group.samplers[e] != content[3][e]) write[3] |= 1u << e;
    group.samplers[e] = content[3][e];
  }
  group.valid = 1;
  group.generation = generation;

  std::array<VkDescriptorImageInfo, 128> infos{};
  // Runs are separated by at least one clear bit, so 32 elements give at most 16 runs, and four
  // sets at most 64 writes.
  std::array<VkWriteDescriptorSet, 64> writes{};
  std::uint32_t write_count = 0;
  for (std::uint32_t set = 0; set < 4; ++set) {
    for (std::uint32_t e = 0; e < 32; ++e) {
      VkDescriptorImageInfo& info = infos[set * 32 + e];
      if (set == 3) {
        info.sampler = reinterpret_cast<VkSampler>(content[set][e]);
      } else {
        info.imageView = reinterpret_cast<VkImageView>(content[set][e]);
        info.imageLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
      }
    }
    ForEachRun(write[set], [&](std::uint32_t first, std::uint32_t count) {
      VkWriteDescriptorSet& w = writes[write_count++];
      w.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
      w.dstSet = group.sets[set];
      w.dstBinding = 0;
      w.dstArrayElement = first;
      w.descriptorCount = count;
      w.descriptorType = set == 3 ? VK_DESCRIPTOR_TYPE_SAMPLER : VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
      w.pImageInfo = &infos[set * 32 + first];
      last_writes_ += count;
    });
  }
  if (write_count != 0) vkUpdateDescriptorSets(device_, write_count, writes.data(), 0, nullptr);
  groups_by_bindings_.emplace(scratch_, group.sets);
  Bump(counters_.descriptor_groups, 1);
  std::memcpy(out, group.sets.data(), sizeof(VkDescriptorSet) * 4);
  return VK_SUCCESS;
}

// Framebuffers go before the views they were made from. The binding map is cleared because its
// keys hold view handles, whose values a later view may take. The groups stay allocated and
// rewinding next_group_ offers them for rewriting, so the GPU must have finished with them.
void DrawResourceCache::Reset() {
  for (const auto& [key, framebuffer] : framebuffers_) vkDestroyFramebuffer(device_, framebuffer, nullptr);
  framebuffers_.clear();
  for (const auto& [key, view] : views_) vkDestroyImageView(device_, view, nullptr);
  views_.clear();
  groups_by_bindings_.clear();
  next_group_ = 0;
}

}  // namespace gpu::vulkan
