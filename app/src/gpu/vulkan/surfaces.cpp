// Slots 7 to 10 of the Vulkan backend: the title's render targets and depth
// buffers as images with one framebuffer each, at the render scale and the
// effective sample count, and the clears of colour, depth and stencil.

#include <fmt/format.h>

#include <cmath>

#include "gpu/d3d12/output_passes.h"
#include "gpu/vulkan/backend.h"
#include "gpu/vulkan/clear_rect.h"
#include "gpu/vulkan/measure.h"
#include "gpu/vulkan/refusal.h"
#include "gpu/vulkan/render_pass.h"
#include "gpu/vulkan/state.h"

namespace gpu::vulkan {
namespace {

// Creates, replaces, releases and clears the images that draws render into. A surface sits in the
// `surfaces` registry under its nonzero key: CreateSurface adds it only when complete,
// EnsureSurface remakes it when the wanted size, samples or kind differ, and DestroySurface parks
// it in `retired_surfaces` while a batch may still use it. Clear records into the open batch and
// stamps each surface it touches with that batch's sequence, the value DestroySurface later
// compares with the completed sequence. Each outcome is written as a JSON report.
constexpr VkImageUsageFlags kColorUsage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_SAMPLED_BIT |
                                          VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
// There is no transfer-destination bit: Clear writes depth and stencil as attachments inside a
// render pass, so a copy or vkCmdClearDepthStencilImage into such an image would need the bit
// added here.
constexpr VkImageUsageFlags kDepthUsage =
    VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT | VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
// The combined depth-stencil format has both aspects, and its layout transitions must name both
// unless separate depth and stencil layouts are enabled.
constexpr VkImageAspectFlags kDepthAspects = VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT;

// Returns false so that a caller can write and return a refusal in one statement. The reason goes
// into the JSON unescaped, so it must be a plain token without quotes or backslashes.
bool CreateRefusal(std::string& report, std::string_view reason, std::uint32_t key) {
  report = fmt::format(R"({{"created":false,"reason":"{}","key":{}}})", reason, key);
  return false;
}

// The clear report prints these values as JSON numbers, which have no form for NaN or infinity.
bool FiniteAll(const std::array<float, 4>& values) {
  for (float value : values) {
    if (!std::isfinite(value)) return false;
  }
  return true;
}

// Turns edges (left, top, right, bottom) into offset and extent: {10, 20, 110, 70} gives offset
// (10, 20) and extent 100x50. Right and bottom must not be below left and top, or the unsigned
// extent wraps to a huge value.
VkRect2D ToRect(const std::int32_t rect[4]) {
  return {{rect[0], rect[1]},
          {static_cast<std::uint32_t>(rect[2] - rect[0]), static_cast<std::uint32_t>(rect[3] - rect[1])}};
}

}  // namespace

bool Backend::CreateSurface(const SurfaceDescription& description, std::string& report) {
  State& s = *state_;
  const std::uint32_t key = description.key;
  if (!s.OnOwnerThread() || s.poisoned) return CreateRefusal(report, "native-surface-owner-or-state", key);
  // The limits below apply to the effective size, not the requested one: with an effective width
  // of 8200 the surface is refused, even if the title asked for 4100.
  const SurfaceDescription effective = EffectiveSurface(s.render_mode, description);
  if (key == 0 || effective.width < 1 || effective.width > kMaxSurfaceSide || effective.height < 1 ||
      effective.height > kMaxSurfaceSide) {
    return CreateRefusal(report, "native-surface-description", key);
  }
  // A live key is never overwritten, since batches may still use the old entry; EnsureSurface
  // destroys it first.
  if (s.surfaces.count(key) != 0) return CreateRefusal(report, "native-surface-key-live", key);
  const std::uint32_t samples = effective.samples;
  if (samples != 1 && samples != 2 && samples != 4 && samples != 8) {
    return CreateRefusal(report, "native-surface-samples", key);
  }
  SurfaceEntry entry;
  entry.effective = effective;
  entry.requested = description;
  const bool depth = entry.depth();
  const auto sample_bits = static_cast<VkSampleCountFlagBits>(samples);
  VkResult result = VK_SUCCESS;
  entry.texture = depth ? s.device->createTexture(VK_FORMAT_D32_SFLOAT_S8_UINT, effective.width, effective.height,
                                                  sample_bits, kDepthUsage, kDepthAspects, result)
                        : s.device->createTexture(VK_FORMAT_R8G8B8A8_UNORM, effective.width, effective.height,
                                                  sample_bits, kColorUsage, VK_IMAGE_ASPECT_COLOR_BIT, result);
  if (!entry.texture || entry.texture->image == VK_NULL_HANDLE) {
    s.Note(result);
    return CreateRefusal(report, "native-surface-create", key);
  }
  // For example, a depth surface with 4 samples has key 0x104 and a colour surface with 4 samples
  // has key 0x004.
  const std::uint32_t pass_key = (depth ? 0x100u : 0u) | samples;
  // The lookup inserts a null handle for a new key, and the reference lets CreateRenderPass fill
  // it in place. On failure the null entry is erased again; on success the pass stays for later
  // surfaces of the same shape, even if the framebuffer below fails.
  VkRenderPass& pass = s.surface_passes[pass_key];
  if (pass == VK_NULL_HANDLE) {
    result = s.Note(CreateRenderPass(s.device->vkDevice(), depth ? VK_FORMAT_UNDEFINED : VK_FORMAT_R8G8B8A8_UNORM,
                                     depth, sample_bits, &pass));
    if (result != VK_SUCCESS) {
      s.surface_passes.erase(pass_key);
      return CreateRefusal(report, "native-surface-framebuffer", key);
    }
  }
  entry.framebuffer =
      s.device->createFramebuffer(pass, {entry.texture->view}, effective.width, effective.height, result);
  if (!entry.framebuffer || entry.framebuffer->framebuffer == VK_NULL_HANDLE) {
    s.Note(result);
    return CreateRefusal(report, "native-surface-framebuffer", key);
  }
  // Registered last, so that every refusal above leaves the registry unchanged and the local entry
  // frees its own texture.
  s.surfaces.emplace(key, std::move(entry));
  report = fmt::format(
      R"({{"created":true,"key":{},"width":{},"height":{},"guest_format":{},"host_format":"{}","samples":{},"live_surfaces":{}}})",
      key, effective.width, effective.height, effective.guest_format, depth ? "D32_SFLOAT_S8_UINT" : "R8G8B8A8_UNORM",
      samples, s.surfaces.size());
  return true;
}

// Needs only the owner thread, so surfaces can still be released once `poisoned` is set, when
// CreateSurface refuses.
bool Backend::DestroySurface(std::uint32_t key, std::string& report) {
  State& s = *state_;
  if (!s.OnOwnerThread()) {
    report = R"({"destroyed":false,"reason":"native-surface-owner"})";
    return false;
  }
  const auto found = s.surfaces.find(key);
  if (found == s.surfaces.end()) {
    report = fmt::format(R"({{"destroyed":false,"reason":"native-surface-unknown","key":{}}})", key);
    return false;
  }
  const std::uint64_t completed = s.CompletedSequence();
  const std::uint64_t last_use = found->second.last_use;
  // With last use 12 and completed 10 the entry must wait; with completed 12 it can go at once. A
  // surface that was never used has last use 0 and is never deferred. One used by the batch still
  // open is deferred, as that sequence cannot have completed.
  const bool deferred = completed < last_use;
  if (deferred) s.retired_surfaces.push_back(std::move(found->second));
  s.surfaces.erase(found);
  s.RetireBatches(completed);
  report = fmt::format(
      R"({{"destroyed":true,"key":{},"deferred":{},"last_use_fence":{},"observed_completed":{},"live_surfaces":{},"retired_surfaces":{}}})",
      key, deferred, last_use, completed, s.surfaces.size(), s.retired_surfaces.size());
  return true;
}

// Compares effective descriptions, so a changed render mode can remake a surface even when the
// title's request is the same. The guest format is not compared, because the host format depends
// only on the kind. A remade surface starts with `written` at 0: nothing is copied over from the
// old one.
bool Backend::EnsureSurface(const SurfaceDescription& description, std::string& report) {
  State& s = *state_;
  if (!s.OnOwnerThread()) {
    report = R"({"ensured":false,"reason":"native-surface-owner"})";
    return false;
  }
  const auto found = s.surfaces.find(description.key);
  if (found != s.surfaces.end()) {
    const SurfaceDescription wanted = EffectiveSurface(s.render_mode, description);
    const SurfaceDescription& have = found->second.effective;
    if (wanted.width == have.width && wanted.height == have.height && wanted.samples == have.samples &&
        wanted.kind == have.kind) {
      report = fmt::format(R"({{"ensured":true,"created":false,"key":{}}})", description.key);
      return true;
    }
    if (!DestroySurface(description.key, report)) return false;
  }
  return CreateSurface(description, report);
}

bool Backend::Clear(const ClearRequest& request, std::uint64_t& sequence, std::string& report) {
  static const int slot = SlotIndex("engine_clear");
  SlotTimer timer(slot);
  State& s = *state_;
  sequence = 0;
  const auto refuse = [&report](std::string_view reason, std::int64_t result) {
    return WriteOutcomeRefusal(report, "cleared", reason, result);
  };
  // All refusals about surfaces and values come before OpenBatch, so a clear refused for them
  // records nothing.
  if (!s.MayRecord()) return refuse("native-clear-owner-or-state", kVkUnknown);
  std::vector<SurfaceEntry*> colors;
  if (request.clear_color == 1) {
    for (std::uint32_t key : request.color_keys) {
      // Key 0 marks an unused colour slot.
      if (key == 0) continue;
      const auto found = s.surfaces.find(key);
      if (found == s.surfaces.end() || found->second.depth()) {
        return refuse("native-clear-color-surface-unknown", kVkUnknown);
      }
      colors.push_back(&found->second);
    }
  }
  SurfaceEntry* depth = nullptr;
  if (request.depth_key != 0 && (request.clear_depth != 0 || request.clear_stencil == 1)) {
    const auto found = s.surfaces.find(request.depth_key);
    if (found == s.surfaces.end() || !found->second.depth()) {
      return refuse("native-clear-depth-surface-unknown", kVkUnknown);
    }
    depth = &found->second;
  }
  if (!FiniteAll(request.color)) return refuse("native-clear-color-value", kVkUnknown);
  if (!std::isfinite(request.depth)) return refuse("native-clear-depth-value", kVkUnknown);
  const char* reason = nullptr;
  VkResult result = VK_SUCCESS;
  if (!s.OpenBatch(reason, result)) return refuse(reason, result);
  // A render pass left open by a draw has to end first: the clears begin their own passes, which
  // cannot nest, and their layout transitions are not allowed inside one.
  s.EndOpenRenderPass();
  zuzir::RenderCommandList& list = *s.open_batch.list;
  const VkCommandBuffer command_buffer = list.vkCommandBuffer();
  const float scale[2] = {s.render_mode.scale_x, s.render_mode.scale_y};
  const auto clear_one = [&](SurfaceEntry& surface, auto&& record) {
    const VkImageAspectFlags aspect = surface.depth() ? kDepthAspects : VkImageAspectFlags{VK_IMAGE_ASPECT_COLOR_BIT};
    ImageBarrier(command_buffer, surface.texture->image, aspect, surface.sync,
                 surface.depth() ? kDepthTarget : kColorTarget, false);
    std::int32_t rect[4];
    // When no rectangle results, no pass is recorded and `written` keeps its value. The barrier
    // above has been recorded all the same, so `last_use` is still advanced.
    if (ScaleClearRect(scale, request, static_cast<std::int32_t>(surface.effective.width),
                       static_cast<std::int32_t>(surface.effective.height), rect)) {
      list.setFramebuffer(surface.framebuffer.get());
      record(ToRect(rect));
      list.endRenderPass();
      list.setFramebuffer(nullptr);
      surface.written = 1;
    }
    surface.last_use = s.open_batch.sequence;
  };
  for (SurfaceEntry* surface : colors) {
    // Attachment 0 is the only one, as each surface has a framebuffer of its own; several targets
    // are cleared one pass after another.
    clear_one(*surface, [&](const VkRect2D& rect) { list.clearColor(0, request.color.data(), rect); });
  }
  if (depth != nullptr) {
    clear_one(*depth, [&](const VkRect2D& rect) {
      list.clearDepthStencil(request.clear_depth != 0, request.depth, request.clear_stencil != 0, request.stencil,
                             rect);
    });
  }
  sequence = s.open_batch.sequence;
  // Counted directly rather than through CountRecorded, so a clear does not close the batch, and
  // the returned sequence is that of a batch still open.
  ++s.open_batch.operations;
  ++s.operations;
  report = fmt::format(
      R"({{"cleared":true,"fence":{},"color_surfaces":{},"depth":{},"color":[{},{},{},{}],"z":{},"stencil":{},"rect":[{},{},{},{}],"operations":{}}})",
      sequence, colors.size(), depth != nullptr, request.color[0], request.color[1], request.color[2], request.color[3],
      request.depth, request.stencil, request.rect[0], request.rect[1], request.rect[2], request.rect[3], s.operations);
  return true;
}

}  // namespace gpu::vulkan
