// Slot 29 of the Vulkan backend: one translated draw recorded into the open
// batch. Textures and samplers are bound through the four descriptor sets of
// the batch's draw resource cache, the constants and the binding block reach
// the shaders as device addresses in push constants, and the render pass a
// draw begins stays open for the following draws with the same targets.

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include "gpu/d3d12/output_passes.h"
#include "gpu/host/pipeline_keys.h"
#include "gpu/host/title_loading.h"
#include "gpu/vulkan/backend.h"
#include "gpu/vulkan/draw_resource_cache.h"
#include "gpu/vulkan/formats.h"
#include "gpu/vulkan/graphics_pipeline.h"
#include "gpu/vulkan/measure.h"
#include "gpu/vulkan/pipeline_key.h"
#include "gpu/vulkan/refusal.h"
#include "gpu/vulkan/state.h"

namespace gpu::vulkan {
namespace {

// 512 bytes are the 128 words of 32 bits that Draw edits before uploading the block.
constexpr std::size_t kBlockBytes = 512;
// Registers 0 to 15 and 16 to 19 are stored in different parts of the binding block, as the end of
// the texture loop in Draw shows.
constexpr std::uint32_t kTextureRegisters = 20;
// Sizes the fixed stream arrays in Draw, which therefore refuses a request with more streams
// before it indexes them.
constexpr std::uint32_t kMaxStreams = 8;
constexpr VkImageAspectFlags kDepthAspects = VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT;
constexpr std::uint8_t kIdentity[4] = {0, 1, 2, 3};

std::uint32_t FloatBits(float value) {
  // Copying the bytes reads the float's representation without breaking aliasing rules; 1.0f gives
  // 0x3F800000.
  std::uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

VkSamplerAddressMode AddressMode(std::uint8_t code) {
  switch (code) {
    case 1: return VK_SAMPLER_ADDRESS_MODE_MIRRORED_REPEAT;
    case 2: return VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    case 3: return VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_BORDER;
    case 4: return VK_SAMPLER_ADDRESS_MODE_MIRROR_CLAMP_TO_EDGE;
    // Code 0 and any code not listed fall back to plain repeat.
    default: return VK_SAMPLER_ADDRESS_MODE_REPEAT;
  }
}

// The layout value of a draw: its own, or the hash of its elements.
std::uint64_t LayoutValue(const DrawRequest& r) {
  // The elements are dereferenced only when the request has no layout value. Draw calls this after
  // it has checked that they exist.
  return r.layout != 0 ? r.layout : HashVertexElements(*r.vertex_elements);
}

}  // namespace

// Creates and clears the 1x1 black images that stand in for unbound textures when the device has
// no null descriptors. It records into the open batch, so Draw calls it only after OpenBatch.
// After a failure, a later call keeps the images and views that already exist and records the
// clears again.
bool State::MakeFallbacks(const char*& reason, VkResult& result) {
  // A colour image clear is not allowed inside a render pass.
  EndOpenRenderPass();
  const VkCommandBuffer command_buffer = open_batch.list->vkCommandBuffer();
  std::shared_ptr<VmaImage>* images[3] = {&fallback_2d, &fallback_3d, &fallback_cube};
  const VkImageType types[3] = {VK_IMAGE_TYPE_2D, VK_IMAGE_TYPE_3D, VK_IMAGE_TYPE_2D};
  const VkImageViewType view_types[3] = {VK_IMAGE_VIEW_TYPE_2D, VK_IMAGE_VIEW_TYPE_3D, VK_IMAGE_VIEW_TYPE_CUBE};
  for (int i = 0; i < 3; ++i) {
    // Set on a repeat after a partial failure; the image is then reused.
    if (!*images[i]) {
      result = Note(CreateImage(Allocator(), VK_FORMAT_R8G8B8A8_UNORM, 1, 1, 1, i == 2, 0, types[i], *images[i]));
      if (result != VK_SUCCESS) {
        reason = "native-vulkan-fallback-image";
        return false;
      }
    }
    if (fallback_views[i] == VK_NULL_HANDLE) {
      VkImageViewCreateInfo info{};
      info.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
      info.image = (*images[i])->image;
      info.viewType = view_types[i];
      info.format = VK_FORMAT_R8G8B8A8_UNORM;
      // The cube is the third entry and needs all six faces in its view, while the 2D and 3D
      // images have a single layer.
      info.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, i == 2 ? 6u : 1u};
      result = Note(vkCreateImageView(device->vkDevice(), &info, nullptr, &fallback_views[i]));
      if (result != VK_SUCCESS) {
        // Puts back the null handle, so that the next attempt sees the view as missing.
        fallback_views[i] = VK_NULL_HANDLE;
        reason = "native-vulkan-fallback-view";
        return false;
      }
    }
    SyncState sync;
    const VkImage image = (*images[i])->image;
    // The clear needs the transfer destination layout. The second barrier then makes the image
    // readable in shaders before a draw of this batch can sample it.
    ImageBarrier(command_buffer, image, VK_IMAGE_ASPECT_COLOR_BIT, sync, kTransferDestination, true);
    const VkClearColorValue black{};
    const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, i == 2 ? 6u : 1u};
    vkCmdClearColorImage(command_buffer, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &black, 1, &range);
    ImageBarrier(command_buffer, image, VK_IMAGE_ASPECT_COLOR_BIT, sync, kShaderRead, false);
  }
  // Set after all three images were recorded, so a failure partway makes the next draw that needs
  // them come back here.
  fallback_ready = 1;
  return true;
}

// Validates the request first, then finds or builds the pipeline, uploads textures, opens the
// batch, fills descriptors and one upload range, and finally records the render pass, the changed
// state and the draw. The transitions of textures and buffers come before the render pass is
// begun. Refusals return false with a reason in the report.
bool Backend::Draw(const DrawRequest& r, std::uint64_t& sequence, std::string& report) {
  static const int slot = SlotIndex("engine_draw");
  SlotTimer timer(slot);
  State& s = *state_;
  sequence = 0;
  const auto refuse = [&report](std::string_view reason, std::int64_t result) {
    return WriteRefusal(report, reason, result);
  };
  if (!s.MayRecord()) return refuse("native-draw-owner-or-state", kVkUnknown);

  // Targets.
  SurfaceEntry* color = nullptr;
  // Only a depth-only draw with colour key 0 goes without a colour target. A depth-only draw that
  // names a colour surface must still name a valid one.
  if (!(r.depth_only && r.color_surface_key == 0)) {
    const auto found = s.surfaces.find(r.color_surface_key);
    if (found == s.surfaces.end() || found->second.depth())
      return refuse("native-draw-color-surface-unknown", kVkUnknown);
    color = &found->second;
  }
  SurfaceEntry* depth = nullptr;
  if (r.depth_enable || r.stencil_enable == 1) {
    const auto found = s.surfaces.find(r.depth_surface_key);
    // All attachments of the pass share one sample count, and the render area is the colour
    // surface's size, so depth may be larger but not smaller. A 1280x720 colour surface works with
    // 1280x1024 depth but not with 1024x720.
    if (found == s.surfaces.end() || !found->second.depth() ||
        (color && (found->second.effective.samples != color->effective.samples ||
                   found->second.effective.width < color->effective.width ||
                   found->second.effective.height < color->effective.height))) {
      return refuse("native-draw-depth-surface", kVkUnknown);
    }
    depth = &found->second;
  } else if (r.depth_only) {
    return refuse("native-draw-depth-only-without-depth", kVkUnknown);
  }
  // One of the two is set: colour is missing only for a depth-only draw, and such a draw was
  // refused above if it has no depth surface. Colour decides the size when both exist.
  SurfaceEntry& target = color ? *color : *depth;
  const std::uint32_t samples = target.effective.samples;

  const auto module_ok = [](const PipelineShader& shader) {
    return shader.module && !shader.module->empty() && shader.package_kind == 1;
  };
  // A depth-only draw must come without a pixel shader module, while other draws need both modules
  // to be present and non-empty.
  if (!module_ok(r.vertex_shader) || (r.depth_only ? r.pixel_shader.module != nullptr : !module_ok(r.pixel_shader))) {
    return refuse("native-draw-shaders", kVkUnknown);
  }
  if (r.index_count == 0 || !r.vertex_elements || r.vertex_elements->empty() || r.streams.empty() ||
      r.streams.size() > kMaxStreams) {
    return refuse("native-draw-vertex-input", kVkUnknown);
  }
  for (const VertexElement& element : *r.vertex_elements) {
    // Each element must point at a stream that the request supplies and whose stride is not 0. The
    // size of the stream list was limited above.
    if (element.stream >= r.streams.size() || r.streams[element.stream].stride == 0) {
      return refuse("native-draw-vertex-element", kVkUnknown);
    }
  }
  if (!s.EnsureGraphics(report)) return false;

  // Pipeline: the prepared key when the batch was prepared for this target.
  const PreparedEntry prepared = s.TakePrepared(r);
  const std::uint64_t layout = LayoutValue(r);
  PipelineStateBlock block;
  bool block_filled = false;
  std::uint64_t key = 0;
  // A prepared key holds only for the sample count and attachments it was computed with. Key 0
  // means that nothing was prepared. In either mismatch the key is computed from the request's
  // full state.
  if (prepared.key != 0 && prepared.samples == samples && prepared.depth == (depth != nullptr) &&
      prepared.color == (color != nullptr)) {
    key = prepared.key;
  } else {
    if (!FillPipelineState(r, samples, depth != nullptr, color != nullptr, block)) {
      return refuse("native-draw-topology-uncovered", kVkUnknown);
    }
    block_filled = true;
    key = PipelineKey(r.vertex_shader, r.pixel_shader, layout, block);
  }
  // Puts an empty slot in the map on first use. Each failure below erases it again, so that the
  // next draw with this key starts over instead of finding a null pipeline.
  auto entry = s.draw_pipelines.try_emplace(key).first;
  const bool pipeline_created = !entry->second;
  if (pipeline_created) {
    // A prepared key skipped the state block, but building the description needs it, so it is
    // filled now.
    if (!block_filled && !FillPipelineState(r, samples, depth != nullptr, color != nullptr, block)) {
      s.draw_pipelines.erase(key);
      return refuse("native-draw-topology-uncovered", kVkUnknown);
    }
    PipelineDesc description = DescribeDraw(r, layout, block);
    // Covers only the two shader names and the layout, so draws that differ merely in render state
    // share it although their pipeline keys differ.
    const std::uint64_t pair_key = HashShaderPair(r.vertex_shader.name, r.pixel_shader.name, layout);
    // This backend never skips a draw for a missing pipeline.
    const PipelineAcquire acquired =
        s.pipelines.Acquire(key, pair_key, r.pipeline_mode == 2 ? std::uint8_t{1} : r.pipeline_mode);
    entry->second = acquired.pipeline;
    s.pipeline_origins[key] = acquired.origin != nullptr ? acquired.origin : "created";
    // Nothing was ready, so the pipeline is built on this thread and the draw waits for it.
    if (!entry->second) {
      const auto began = std::chrono::steady_clock::now();
      const NativeResult created =
          CreateGraphicsPipeline(s.device->vkDevice(), s.draw_layout, description, s.vertex_locations, entry->second,
                                 VK_FORMAT_UNDEFINED, false);
      if (!created.success) {
        s.draw_pipelines.erase(key);
        return refuse(created.reason, created.code);
      }
      const auto elapsed = std::chrono::steady_clock::now() - began;
      // Nanoseconds are cut down to whole microseconds: 1999 becomes 1.
      const auto create_us =
          static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count() / 1000);
      s.pipeline_create_us[key] = create_us;
      // Replaces the origin noted above, now that this draw did the building itself.
      s.pipeline_origins[key] = s.pipelines.NoteCreated(acquired, pair_key, create_us);
    }
    s.pipeline_worlds[key] = host::LastResourceKey();
    // The description is moved away and must not be used after this.
    s.pipeline_descs.emplace(key, std::move(description));
  }
  const auto pipeline = std::static_pointer_cast<GraphicsPipeline>(entry->second);

  // Merges each stage's constants and deltas into staging memory, vertex at 0 and pixel at 1. The
  // result is copied to the GPU further down, unless the batch already holds that version.
  if (!MergeDrawConstants(r.vertex_constants, r.vertex_constant_deltas, r.pixel_constants, r.pixel_constant_deltas,
                          s.constant_staging[0], s.constant_staging[1])) {
    return refuse("native-draw-constants", kVkUnknown);
  }
  // Uploads answer into a scratch report: only a refusal becomes the draw's.
  for (const DrawTexture& texture : r.textures) {
    // Resolved textures are looked up in a different table and have nothing to upload. One without
    // subresources relies on an earlier copy, whose version is checked later.
    if (texture.resolved || texture.subresources.empty()) continue;
    std::string upload_report;
    if (!UploadTexture(UploadOf(texture), upload_report)) {
      report = std::move(upload_report);
      return false;
    }
  }
  const char* reason = nullptr;
  VkResult result = VK_SUCCESS;
  if (!s.OpenBatch(reason, result)) return refuse(reason, result);
  Batch& batch = s.open_batch;
  // Shared ownership keeps the pipeline alive for as long as the batch holds it, whatever happens
  // to the map entry meanwhile.
  batch.keep_alive.push_back(pipeline);
  if (!batch.resources) {
    // Reuses a cache from the free list before creating one, and the batch then owns it.
    if (!s.free_resource_caches.empty()) {
      batch.resources = std::move(s.free_resource_caches.back());
      s.free_resource_caches.pop_back();
    } else {
      batch.resources = std::make_shared<DrawResourceCache>(s.device->vkDevice(), s.DrawCounters());
    }
  }
  DrawResourceCache& cache = *batch.resources;
  const bool null_descriptor = s.device->nullDescriptor();
  if (!null_descriptor && !s.fallback_ready && !s.MakeFallbacks(reason, result)) return refuse(reason, result);
  VkSampler default_sampler = VK_NULL_HANDLE;
  result = cache.GetDefaultSampler(&default_sampler);
  if (result != VK_SUCCESS) return refuse("native-vulkan-default-sampler", result);

  // Binding block and textures.
  std::array<std::uint8_t, kBlockBytes> block_bytes = r.binding_block;
  std::uint32_t words[128];
  std::memcpy(words, block_bytes.data(), kBlockBytes);
  std::fill(words, words + 64, 0u);
  std::fill(words + 72, words + 80, 0u);
  // The inverse scale is stored as raw float bits, because the block is handled as integers: a
  // scale of 2 gives 0.5, or 0x3F000000.
  words[70] = FloatBits(1.0f / s.render_mode.scale_x);
  words[71] = FloatBits(1.0f / s.render_mode.scale_y);
  DrawBindings bindings;
  const VkPhysicalDeviceLimits& limits = s.device->physicalDeviceProperties().limits;
  for (const DrawTexture& texture : r.textures) {
    const std::uint32_t reg = texture.texture_register;
    // Bounds both the word indices and the mask shifts below: the highest register, 19, uses slot
    // 20.
    if (reg >= kTextureRegisters) return refuse("native-draw-texture-register", kVkUnknown);
    ImageEntry* image = nullptr;
    VkFormat view_format = VK_FORMAT_UNDEFINED;
    std::uint32_t levels = 1;
    if (texture.resolved) {
      const auto found = s.textures.find(texture.key);
      // The image alone is not enough; sampling is refused until its content has been defined.
      if (found == s.textures.end() || !found->second.image || !found->second.content_defined) {
        return refuse("native-draw-resolve-texture-undefined", kVkUnknown);
      }
      image = &found->second;
      // A resolved texture is read through one of two formats and with one level.
      view_format = image->float_format ? VK_FORMAT_R32_SFLOAT : VK_FORMAT_R8G8B8A8_UNORM;
    } else {
      const auto found = s.sampled.find(texture.key);
      // A copy newer than the request is accepted; only an older one is stale.
      if (found == s.sampled.end() || !found->second.image || found->second.version < texture.version) {
        return refuse("native-draw-sampled-copy-stale", kVkUnknown);
      }
      image = &found->second;
      view_format = ToVkFormat(image->format);
      levels = image->levels;
    }
    // Recorded before the render pass section below, which tests render_pass_open only after these
    // calls. If a transition closes the pass, that section begins a new one.
    s.MakeShaderReadable(image->image->image, image->sync);
    image->last_use = batch.sequence;
    VkImageView view = VK_NULL_HANDLE;
    image->image->sampled_views.TrackGeneration(&s.view_generation);
    result = image->image->sampled_views.Get(s.device->vkDevice(), image->image->image, view_format, levels,
                                             texture.cube != 0, texture.swizzle.data(), &s.draw_image_views, &view);
    if (result != VK_SUCCESS) return refuse("native-vulkan-sampled-view", result);
    // Slots are shifted by one, so slot 0 is not given to a texture here and a cleared word in the
    // block differs from register 0, which uses slot 1.
    const std::uint32_t e = reg + 1;
    if (texture.cube) {
      bindings.views_cube[e] = view;
      bindings.mask_cube |= 1u << e;
    } else {
      bindings.views_2d[e] = view;
      bindings.mask_2d |= 1u << e;
    }
    VkSamplerCreateInfo sampler_info{};
    sampler_info.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
    sampler_info.magFilter = texture.mag_filter == 1 ? VK_FILTER_LINEAR : VK_FILTER_NEAREST;
    sampler_info.minFilter = texture.min_filter == 1 ? VK_FILTER_LINEAR : VK_FILTER_NEAREST;
    sampler_info.mipmapMode = texture.mip_filter == 1 ? VK_SAMPLER_MIPMAP_MODE_LINEAR : VK_SAMPLER_MIPMAP_MODE_NEAREST;
    sampler_info.addressModeU = AddressMode(texture.address[0]);
    sampler_info.addressModeV = AddressMode(texture.address[1]);
    sampler_info.addressModeW = AddressMode(texture.address[2]);
    // Vulkan forbids a bias or an anisotropy beyond the device limits, so the requested values are
    // brought into range. An anisotropy of 0 becomes 1.
    sampler_info.mipLodBias = std::clamp(texture.mip_lod_bias, -limits.maxSamplerLodBias, limits.maxSamplerLodBias);
    sampler_info.anisotropyEnable = texture.anisotropic ? VK_TRUE : VK_FALSE;
    sampler_info.maxAnisotropy = std::min(
        texture.max_anisotropy == 0 ? 1.0f : static_cast<float>(texture.max_anisotropy), limits.maxSamplerAnisotropy);
    sampler_info.minLod = texture.min_lod;
    // Vulkan requires maxLod to be at least minLod: a request with minimum 3 and maximum 1 uses 3
    // for both.
    sampler_info.maxLod = std::max(texture.min_lod, texture.max_lod);
    const auto& c = texture.border_color;
    // Declared outside the branches because sampler_info may point at it until GetSampler has
    // returned.
    VkSamplerCustomBorderColorCreateInfoEXT custom{};
    // The three predefined border colours are matched exactly. Other colours need the custom
    // border colour support and are refused without it, rather than replaced by a similar one.
    if (c[0] == 0 && c[1] == 0 && c[2] == 0 && c[3] == 0) {
      sampler_info.borderColor = VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK;
    } else if (c[0] == 0 && c[1] == 0 && c[2] == 0 && c[3] == 1) {
      sampler_info.borderColor = VK_BORDER_COLOR_FLOAT_OPAQUE_BLACK;
    } else if (c[0] == 1 && c[1] == 1 && c[2] == 1 && c[3] == 1) {
      sampler_info.borderColor = VK_BORDER_COLOR_FLOAT_OPAQUE_WHITE;
    } else {
      if (!s.custom_border_color) {
        return refuse("native-vulkan-custom-border-color-required", VK_ERROR_FEATURE_NOT_PRESENT);
      }
      custom.sType = VK_STRUCTURE_TYPE_SAMPLER_CUSTOM_BORDER_COLOR_CREATE_INFO_EXT;
      for (int i = 0; i < 4; ++i) custom.customBorderColor.float32[i] = c[i];
      custom.format = VK_FORMAT_UNDEFINED;
      sampler_info.borderColor = VK_BORDER_COLOR_FLOAT_CUSTOM_EXT;
      sampler_info.pNext = &custom;
    }
    VkSampler sampler = VK_NULL_HANDLE;
    result = cache.GetSampler(sampler_info, &sampler);
    if (result != VK_SUCCESS) return refuse("native-vulkan-sampler", result);
    bindings.samplers[e] = sampler;
    bindings.mask_samplers |= 1u << e;
    // Register 3 has slot 4: a 2D texture writes 4 into words 3 and 51, a cube into words 35 and
    // 51. Register 17 has slot 18 and writes it into words 73 and 77.
    if (reg < 16) {
      words[texture.cube ? 32 + reg : reg] = e;
      words[48 + reg] = e;
    } else {
      words[72 + (reg - 16)] = e;
      words[76 + (reg - 16)] = e;
    }
  }
  std::memcpy(block_bytes.data(), words, kBlockBytes);
  VkDescriptorSet sets[4];
  // The fallback views and the default sampler go along for the slots that this draw leaves
  // unbound.
  result = cache.GetDescriptorSets(s.draw_set_layouts.data(), s.fallback_views.data(), default_sampler, bindings, sets);
  if (result != VK_SUCCESS) return refuse("native-vulkan-draw-descriptors", result);

  // One upload for the constants, the block, inline vertices and indices.
  const bool reuse_vs = r.vertex_constant_version != 0 && batch.vs_constants_address != 0 &&
                        batch.vs_constants_version == r.vertex_constant_version;
  const bool reuse_ps = r.pixel_constant_version != 0 && batch.ps_constants_address != 0 &&
                        batch.ps_constants_version == r.pixel_constant_version;
  // Lays out one upload range by offsets before anything is allocated. If both constant sets are
  // reused, the block lands at offset 0 and the next part starts at 512.
  std::uint64_t place = 0;
  const std::uint64_t vs_place = place;
  if (!reuse_vs) place += kConstantShadowBytes;
  const std::uint64_t ps_place = place;
  if (!reuse_ps) place += kConstantShadowBytes;
  const std::uint64_t block_place = place;
  place += kBlockBytes;
  // Taken at this point, the counter covers constants and the block but no vertices or indices.
  s.draw_constant_bytes.fetch_add(place);
  std::array<std::uint64_t, kMaxStreams> stream_places{};
  for (std::size_t i = 0; i < r.streams.size(); ++i) {
    if (r.streams[i].buffer_key != 0) continue;
    stream_places[i] = place;
    // Inline vertices are rounded up to whole 512-byte steps: 700 bytes take 1024, while 512 stay
    // 512.
    place += (r.streams[i].inline_bytes.size() + 511) / 512 * 512;
  }
  // Format 0 shifts by 1 for 2-byte indices and format 1 by 2 for 4-byte ones, so 6 indices take
  // 12 or 24 bytes. Widening to 64 bits first keeps a large count from overflowing.
  const std::uint64_t index_bytes = std::uint64_t{r.index_count} << (r.index_format + 1);
  const std::uint64_t index_place = place;
  if (r.index_buffer_key == 0) {
    // Without this check the copy below would read past the end of the inline indices.
    if (r.inline_indices.size() < index_bytes) return refuse("native-draw-indices", kVkUnknown);
    place += index_bytes;
  }
  UploadRange* page = nullptr;
  std::uint64_t offset = 0;
  if (!s.AllocateUpload(place, page, offset, result)) return refuse("native-draw-upload", result);
  // The CPU pointer and the GPU address describe the same range, so one set of offsets serves
  // both.
  auto* mapped = static_cast<std::uint8_t*>(page->page->mapped) + offset;
  const std::uint64_t base_address = page->address + offset;
  if (!reuse_vs) std::memcpy(mapped + vs_place, s.constant_staging[0], kConstantShadowBytes);
  if (!reuse_ps) std::memcpy(mapped + ps_place, s.constant_staging[1], kConstantShadowBytes);
  std::memcpy(mapped + block_place, block_bytes.data(), kBlockBytes);
  // The push constants are three 64-bit device addresses, 24 bytes in all: vertex constants, pixel
  // constants and the binding block.
  const std::uint64_t push[3] = {reuse_vs ? batch.vs_constants_address : base_address + vs_place,
                                 reuse_ps ? batch.ps_constants_address : base_address + ps_place,
                                 base_address + block_place};
  // The data is already in place, so these records stay usable for the next draw even if a check
  // below refuses this one.
  batch.vs_constants_address = push[0];
  batch.ps_constants_address = push[1];
  batch.vs_constants_version = r.vertex_constant_version;
  batch.ps_constants_version = r.pixel_constant_version;

  std::array<VkBuffer, kMaxStreams> stream_buffers{};
  std::array<VkDeviceSize, kMaxStreams> stream_offsets{};
  std::array<VkDeviceSize, kMaxStreams> strides{};
  for (std::size_t i = 0; i < r.streams.size(); ++i) {
    const DrawStream& stream = r.streams[i];
    strides[i] = stream.stride;
    if (stream.buffer_key != 0) {
      const auto found = s.buffers.find(stream.buffer_key);
      // The offset is tested before it is subtracted, since an unsigned difference would wrap. In
      // a buffer of 1024 bytes, offset 1000 with length 24 passes and length 25 does not.
      if (found == s.buffers.end() || stream.length == 0 || stream.offset > found->second.size ||
          stream.length > found->second.size - stream.offset) {
        return refuse("native-draw-stream-buffer", kVkUnknown);
      }
      s.MakeVertexReadable(found->second.buffer->buffer, found->second.sync);
      found->second.last_use = batch.sequence;
      stream_buffers[i] = found->second.buffer->buffer;
      stream_offsets[i] = stream.offset;
    } else {
      std::memcpy(mapped + stream_places[i], stream.inline_bytes.data(), stream.inline_bytes.size());
      stream_buffers[i] = page->page->buffer;
      // The binding offset counts from the start of the page's buffer, so the place within this
      // draw's range is added to the range's own offset.
      stream_offsets[i] = offset + stream_places[i];
    }
  }
  VkBuffer index_buffer = page->page->buffer;
  VkDeviceSize index_offset = offset + index_place;
  if (r.index_buffer_key != 0) {
    const auto found = s.buffers.find(r.index_buffer_key);
    // Same order as for the streams: the offset is compared first, then the room behind it with
    // the bytes the indices need.
    if (found == s.buffers.end() || found->second.size < r.index_offset ||
        index_bytes > found->second.size - r.index_offset) {
      return refuse("native-draw-index-buffer", kVkUnknown);
    }
    s.MakeVertexReadable(found->second.buffer->buffer, found->second.sync);
    found->second.last_use = batch.sequence;
    index_buffer = found->second.buffer->buffer;
    index_offset = r.index_offset;
  } else {
    std::memcpy(mapped + index_place, r.inline_indices.data(), index_bytes);
  }
  const VkIndexType index_type = r.index_format == 1 ? VK_INDEX_TYPE_UINT32 : VK_INDEX_TYPE_UINT16;

  // Render pass.
  const VkImage color_image = color ? color->texture->image : VK_NULL_HANDLE;
  const VkImage depth_image = depth ? depth->texture->image : VK_NULL_HANDLE;
  const VkCommandBuffer command_buffer = batch.list->vkCommandBuffer();
  // The pass stays open while both images match. A draw that drops the depth surface compares a
  // null image with the open one and so begins a new pass.
  if (!batch.render_pass_open || batch.open_color != color_image || batch.open_depth != depth_image) {
    // The old pass ends first, because the attachment barriers below have to be recorded outside
    // it.
    s.EndOpenRenderPass();
    std::vector<VkImageView> attachments;
    // Fixes the attachment order: colour first, then depth. In a depth-only draw the depth view
    // becomes attachment 0.
    for (SurfaceEntry* surface : {color, depth}) {
      if (surface == nullptr) continue;
      const bool is_depth = surface->depth();
      ImageBarrier(command_buffer, surface->texture->image,
                   is_depth ? kDepthAspects : VkImageAspectFlags{VK_IMAGE_ASPECT_COLOR_BIT}, surface->sync,
                   is_depth ? kDepthTarget : kColorTarget, false);
      VkImageView view = VK_NULL_HANDLE;
      result = cache.GetTargetView(
          surface->texture->image, is_depth ? VK_FORMAT_D32_SFLOAT_S8_UINT : VK_FORMAT_R8G8B8A8_UNORM,
          is_depth ? kDepthAspects : VkImageAspectFlags{VK_IMAGE_ASPECT_COLOR_BIT}, 1, false, kIdentity, &view);
      if (result != VK_SUCCESS) return refuse("native-vulkan-target-view", result);
      attachments.push_back(view);
    }
    // Packs the sample count with one flag for each kind of attachment: 4 samples with colour and
    // depth give 0x304, depth alone 0x204.
    const std::uint32_t shape = samples | (color ? 0x100u : 0u) | (depth ? 0x200u : 0u);
    VkFramebuffer framebuffer = VK_NULL_HANDLE;
    result = cache.GetFramebuffer(pipeline->render_pass, attachments, target.effective.width, target.effective.height,
                                  shape, &framebuffer);
    if (result != VK_SUCCESS) return refuse("native-vulkan-draw-framebuffer", result);
    VkRenderPassBeginInfo begin{};
    begin.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
    begin.renderPass = pipeline->render_pass;
    begin.framebuffer = framebuffer;
    begin.renderArea = {{0, 0}, {target.effective.width, target.effective.height}};
    vkCmdBeginRenderPass(command_buffer, &begin, VK_SUBPASS_CONTENTS_INLINE);
    batch.render_pass_open = 1;
    batch.open_render_pass = pipeline->render_pass;
    batch.open_framebuffer = framebuffer;
    batch.open_color = color_image;
    batch.open_depth = depth_image;
    // Makes the section on dynamic state record everything again for the first draw of the new
    // pass.
    batch.draw_state_bound = 0;
    s.draw_render_passes.fetch_add(1);
  }
  // Done for each draw and not only when a pass begins, since most of the bookkeeping would
  // otherwise be missed by draws that continue an open pass.
  if (color) {
    color->last_use = batch.sequence;
    color->written = 1;
  }
  if (depth) {
    depth->last_use = batch.sequence;
    depth->written = 1;
  }

  // Viewport and scissor at the render scale.
  const Viewport scaled = ScaleViewport(s.render_mode, {r.viewport[0], r.viewport[1], r.viewport[2], r.viewport[3]});
  // Only position and size are scaled; the depth range passes through unchanged.
  const VkViewport viewport{scaled.x, scaled.y, scaled.width, scaled.height, r.viewport[4], r.viewport[5]};
  // At scale 1 the edge is returned untouched. Otherwise it is rounded to the nearest pixel,
  // halves away from zero: 101 at 1.5 is 151.5 and becomes 152.
  const auto scale_edge = [](std::int32_t value, float factor) {
    if (factor == 1.0f) return value;
    return static_cast<std::int32_t>(std::lround(static_cast<double>(value) * static_cast<double>(factor)));
  };
  const auto tw = static_cast<std::int32_t>(target.effective.width);
  const auto th = static_cast<std::int32_t>(target.effective.height);
  const std::int32_t left = scale_edge(r.scissor[0], s.render_mode.scale_x);
  const std::int32_t top = scale_edge(r.scissor[1], s.render_mode.scale_y);
  const std::int32_t right = scale_edge(r.scissor[2], s.render_mode.scale_x);
  const std::int32_t bottom = scale_edge(r.scissor[3], s.render_mode.scale_y);
  // Vulkan does not accept a negative scissor offset. With a target 1280 wide, edges of -16 and
  // 1400 give x = 0 and a width of 1280.
  const std::int32_t x = left < 1 ? 0 : std::min(left, tw);
  const std::int32_t y = top < 1 ? 0 : std::min(top, th);
  const std::int32_t width = std::min(tw, right) - x;
  const std::int32_t height = std::min(th, bottom) - y;
  // An inverted scissor, or one wholly outside the target, has a negative extent here. It becomes
  // 0, so that nothing is drawn instead of wrapping to a huge size.
  const VkRect2D scissor{
      {x, y}, {static_cast<std::uint32_t>(std::max(width, 0)), static_cast<std::uint32_t>(std::max(height, 0))}};

  // Dynamic state, recorded where it changed.
  BindingCache& bound = batch.bound;
  // When set, the cached values say nothing about the command buffer, so each piece of state below
  // is recorded regardless of them.
  const bool all = !batch.draw_state_bound;
  if (all || bound.pipeline != pipeline->pipeline) {
    vkCmdBindPipeline(command_buffer, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline->pipeline);
    bound.pipeline = pipeline->pipeline;
    s.draw_pipeline_binds.fetch_add(1);
  }
  // A comparison by bytes may see 0.0 and -0.0 as different, which costs one extra command but
  // does not skip a needed one.
  if (all || std::memcmp(&bound.viewport, &viewport, sizeof viewport) != 0) {
    vkCmdSetViewport(command_buffer, 0, 1, &viewport);
    bound.viewport = viewport;
  }
  if (all || std::memcmp(&bound.scissor, &scissor, sizeof scissor) != 0) {
    vkCmdSetScissor(command_buffer, 0, 1, &scissor);
    bound.scissor = scissor;
  }
  if (all || bound.blend_constants != r.blend_factor) {
    vkCmdSetBlendConstants(command_buffer, r.blend_factor.data());
    bound.blend_constants = r.blend_factor;
  }
  if (all || bound.stencil_reference != r.stencil_reference) {
    vkCmdSetStencilReference(command_buffer, VK_STENCIL_FACE_FRONT_AND_BACK, r.stencil_reference);
    bound.stencil_reference = r.stencil_reference;
  }
  if (all || bound.primitive != r.primitive_type) {
    // Type 1 is a strip and the rest are drawn as lists.
    vkCmdSetPrimitiveTopologyEXT(command_buffer, r.primitive_type == 1 ? VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP
                                                                       : VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST);
    bound.primitive = r.primitive_type;
  }
  const auto count = static_cast<std::uint32_t>(r.streams.size());
  // The count is compared first and then only the entries in use, so leftovers from an earlier
  // draw with more streams have no influence.
  const bool streams_same =
      bound.vertex_binding_count == count &&
      std::equal(stream_buffers.begin(), stream_buffers.begin() + count, bound.vertex_buffers.begin()) &&
      std::equal(stream_offsets.begin(), stream_offsets.begin() + count, bound.vertex_offsets.begin()) &&
      std::equal(strides.begin(), strides.begin() + count, bound.vertex_strides.begin());
  if (all || !streams_same) {
    // Strides are set here along with the buffers. Null sizes bind each buffer from its offset to
    // its end.
    vkCmdBindVertexBuffers2EXT(command_buffer, 0, count, stream_buffers.data(), stream_offsets.data(), nullptr,
                               strides.data());
    std::copy_n(stream_buffers.begin(), count, bound.vertex_buffers.begin());
    std::copy_n(stream_offsets.begin(), count, bound.vertex_offsets.begin());
    std::copy_n(strides.begin(), count, bound.vertex_strides.begin());
    bound.vertex_binding_count = count;
  }
  if (all || bound.index_buffer != index_buffer || bound.index_offset != index_offset ||
      bound.index_type != static_cast<std::uint8_t>(index_type)) {
    vkCmdBindIndexBuffer(command_buffer, index_buffer, index_offset, index_type);
    bound.index_buffer = index_buffer;
    bound.index_offset = index_offset;
    bound.index_type = static_cast<std::uint8_t>(index_type);
  }
  // The four sets are compared and bound together, so a change in one binds them all again.
  if (all || !std::equal(bound.sets.begin(), bound.sets.end(), sets)) {
    vkCmdBindDescriptorSets(command_buffer, VK_PIPELINE_BIND_POINT_GRAPHICS, s.draw_layout, 0, 4, sets, 0, nullptr);
    std::copy_n(sets, 4, bound.sets.begin());
    s.draw_descriptor_binds.fetch_add(1);
  }
  // Recorded without comparison, because the binding block is uploaded anew for each draw and its
  // address goes with it.
  vkCmdPushConstants(command_buffer, s.draw_layout, VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0,
                     sizeof push, push);
  // The first index is 0 because the index offset is already part of the buffer binding.
  vkCmdDrawIndexed(command_buffer, r.index_count, 1, 0, r.base_vertex, 0);
  // Set only once all state has been recorded. A draw refused before this point in a new pass
  // leaves it at 0, and the next draw records everything.
  batch.draw_state_bound = 1;

  // This is the number of the batch, so draws recorded into the same batch return the same value.
  sequence = batch.sequence;
  s.vulkan_draws.fetch_add(1);
  if (!s.CountRecorded(reason, result)) return refuse(reason, result);
  if (r.report) {
    report = fmt::format(
        R"({{"drawn":true,"fence":{},"samples":{},"pipeline_created":{},"pipeline":"{:016x}","fallback_descriptors":{}}})",
        sequence, samples, pipeline_created, key, !null_descriptor);
  } else {
    // Clears the text, so the caller does not find an old report after a successful draw.
    report.clear();
  }
  return true;
}

// Hands out prepared entries in the order the batch was prepared, and recognises a request by its
// address rather than its content. The caller must therefore draw from the same array that it
// prepared.
PreparedEntry State::TakePrepared(const DrawRequest& request) {
  PreparedEntry taken;
  if (prepared_batch == nullptr) return taken;
  // With three prepared requests, drawing the first and then the third makes the second call
  // mismatch. The whole batch is then forgotten, and Draw computes the keys itself from there on.
  if (next_prepared < prepared_count && &prepared_batch[next_prepared] == &request) {
    taken = prepared_entries[next_prepared++];
    // Keeps the batch while entries remain; after the last one the code falls through and clears
    // it, so no pointer to the caller's array is kept.
    if (next_prepared < prepared_count) return taken;
  }
  prepared_batch = nullptr;
  prepared_count = 0;
  next_prepared = 0;
  return taken;
}

}  // namespace gpu::vulkan
