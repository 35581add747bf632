// Slots 40 to 42 of the Vulkan backend: the read-back of an own texture, of one
// level of a sampled copy and of a colour surface, each through ReadImage.

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "gpu/vulkan/backend.h"
#include "gpu/vulkan/formats.h"
#include "gpu/vulkan/refusal.h"
#include "gpu/vulkan/state.h"

namespace gpu::vulkan {
namespace {

// Gives the layout a name for the surface report. A layout outside the cases becomes "other" and
// is not an error.
const char* LayoutName(std::uint32_t layout) {
  switch (layout) {
    case VK_IMAGE_LAYOUT_UNDEFINED: return "undefined";
    case VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL: return "color-target";
    case VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL: return "depth-target";
    case VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL: return "shader-read";
    case VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL: return "copy-source";
    case VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL: return "copy-dest";
    default: return "other";
  }
}

// Takes the size of the level itself, not of level 0. The buffer row length and image height stay
// 0, which in Vulkan means tightly packed rows, so callers can compute the byte count without
// padding.
VkBufferImageCopy LevelRegion(std::uint32_t level, std::uint32_t width, std::uint32_t height) {
  VkBufferImageCopy region{};
  region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, level, 0, 1};
  region.imageExtent = {width, height, 1};
  return region;
}

// Call only after ReadImage has returned true: until then the mapping may lack the copied data.
// The buffer must hold at least the given number of bytes.
void CopyOut(const VmaBuffer& buffer, std::uint64_t bytes, std::vector<std::uint8_t>& out) {
  out.resize(bytes);
  std::memcpy(out.data(), buffer.mapped, bytes);
}

}  // namespace

// Checks state, closes the open batch, looks up the texture and lets ReadImage copy level 0. The
// outputs are cleared first, so a refusal leaves no bytes and a zero size.
bool Backend::ReadTexture(std::uint32_t key, std::vector<std::uint8_t>& bytes, std::uint32_t& width,
                          std::uint32_t& height, std::string& report) {
  State& s = *state_;
  bytes.clear();
  width = height = 0;
  const auto refuse = [&](std::string_view reason, std::int64_t result) {
    // Doubled braces are literal braces to fmt. The reason goes between quotes without escaping,
    // so it must not contain quotes or backslashes.
    report = fmt::format(R"({{"read":false,"reason":"{}","key":{},"vk_result":{}}})", reason, key, result);
    return false;
  };
  if (!s.MayRecord()) return refuse("native-read-owner-or-state", kVkUnknown);
  const char* reason = nullptr;
  VkResult result = VK_SUCCESS;
  if (!s.CloseBatch(reason, result)) return refuse(reason, result);
  const auto found = s.textures.find(key);
  if (found == s.textures.end() || !found->second.image) return refuse("native-read-texture-unknown", kVkUnknown);
  ImageEntry& texture = found->second;
  if (!texture.content_defined) return refuse("native-read-content-undefined", kVkUnknown);
  // Both formats named in the report take 4 bytes per texel. The product is widened first: 65536
  // by 16384 texels make 4294967296 bytes, which would wrap to 0 in 32 bits.
  const std::uint64_t size = std::uint64_t{texture.width} * texture.height * 4;
  std::uint64_t sequence = 0;
  std::shared_ptr<VmaBuffer> buffer;
  if (!s.ReadImage(texture.image->image, texture.sync, size, LevelRegion(0, texture.width, texture.height), sequence,
                   buffer, reason, result)) {
    return refuse(reason, result);
  }
  // The read is itself a use of the image, so its sequence is recorded as the latest one.
  texture.last_use = sequence;
  CopyOut(*buffer, size, bytes);
  width = texture.width;
  height = texture.height;
  report = fmt::format(R"({{"read":true,"key":{},"size":[{},{}],"format":"{}","fence":{},"operations":{}}})", key,
                       width, height, texture.float_format ? "R32_SFLOAT" : "R8G8B8A8_UNORM", sequence, s.operations);
  return true;
}

// Works like ReadTexture, but for one mip level, and takes the byte layout from LevelLayout
// because the format decides the row size. Format, size and row bytes are set only on success.
bool Backend::ReadSampled(std::uint32_t guest_address, std::uint32_t level, std::vector<std::uint8_t>& bytes,
                          std::uint32_t& format, std::uint32_t& width, std::uint32_t& height, std::uint32_t& row_bytes,
                          std::string& report) {
  State& s = *state_;
  bytes.clear();
  format = width = height = row_bytes = 0;
  const auto refuse = [&](std::string_view reason, std::int64_t result) {
    report = fmt::format(R"({{"read":false,"reason":"{}","key":{},"level":{},"vk_result":{}}})", reason, guest_address,
                         level, result);
    return false;
  };
  if (!s.MayRecord()) return refuse("native-read-owner-or-state", kVkUnknown);
  const char* reason = nullptr;
  VkResult result = VK_SUCCESS;
  if (!s.CloseBatch(reason, result)) return refuse(reason, result);
  const auto found = s.sampled.find(guest_address);
  if (found == s.sampled.end() || !found->second.image) return refuse("native-read-sampled-unknown", kVkUnknown);
  ImageEntry& copy = found->second;
  // Levels count from 0, so a copy with 5 levels accepts 0 to 4.
  if (level >= copy.levels) return refuse("native-read-sampled-level", kVkUnknown);
  const std::uint64_t layout = LevelLayout(copy.format, copy.width, copy.height, level);
  // The layout packs two values: the row count in the low 32 bits and the bytes per row in the
  // high 32. For 0x0000010000000040 that is 64 rows of 256 bytes, so 16384 bytes in all.
  const auto rows = static_cast<std::uint32_t>(layout & 0xFFFFFFFFu);
  const auto row_size = static_cast<std::uint32_t>(layout >> 32);
  // Each level halves the size, rounding down but never below 1. A 256 by 4 copy at level 4 is 16
  // by 1, as 4 >> 4 would give 0.
  const std::uint32_t level_width = std::max(1u, copy.width >> level);
  const std::uint32_t level_height = std::max(1u, copy.height >> level);
  const std::uint64_t size = std::uint64_t{rows} * row_size;
  std::uint64_t sequence = 0;
  std::shared_ptr<VmaBuffer> buffer;
  if (!s.ReadImage(copy.image->image, copy.sync, size, LevelRegion(level, level_width, level_height), sequence, buffer,
                   reason, result)) {
    return refuse(reason, result);
  }
  copy.last_use = sequence;
  CopyOut(*buffer, size, bytes);
  format = copy.format;
  width = level_width;
  height = level_height;
  row_bytes = row_size;
  report = fmt::format(R"({{"read":true,"key":{},"level":{},"format":{},"size":[{},{}],"rows":{},"row_bytes":{}}})",
                       guest_address, level, format, width, height, rows, row_bytes);
  return true;
}

// Reads a colour surface as it stood after a given submission. The caller names that submission in
// after_fence, and the read is refused if the surface has been used since.
bool Backend::ReadSurface(std::uint32_t surface_key, std::uint64_t after_fence, std::vector<std::uint8_t>& bytes,
                          std::uint32_t& width, std::uint32_t& height, std::string& report) {
  State& s = *state_;
  bytes.clear();
  width = height = 0;
  const auto refuse = [&](std::string_view reason, std::int64_t result) {
    report = fmt::format(R"({{"read":false,"reason":"{}","key":{},"after_fence":{},"vk_result":{}}})", reason,
                         surface_key, after_fence, result);
    return false;
  };
  if (!s.MayRecord()) return refuse("native-read-surface-owner-or-state", kVkUnknown);
  const char* reason = nullptr;
  VkResult result = VK_SUCCESS;
  if (!s.CloseBatch(reason, result)) return refuse(reason, result);
  const auto found = s.surfaces.find(surface_key);
  if (found == s.surfaces.end() || !found->second.texture) return refuse("native-read-surface-unknown", kVkUnknown);
  SurfaceEntry& surface = found->second;
  // The region selects the colour aspect, and Vulkan copies only single-sampled images to a
  // buffer, so depth and multisampled surfaces are turned away here.
  if (surface.depth() || surface.effective.samples != 1) return refuse("native-read-surface-format", kVkUnknown);
  // The fence must be non-zero, already submitted and exactly the surface's last use. With
  // next_sequence 12 and last_use 11 only 11 passes: 10 is out of date and 12 is not submitted
  // yet.
  if (after_fence == 0 || after_fence >= s.next_sequence || after_fence != surface.last_use) {
    return refuse("native-read-surface-fence", kVkUnknown);
  }
  if (!s.completion->AwaitSequence(after_fence)) return refuse("native-read-surface-wait", VK_TIMEOUT);
  // Sampled before ReadImage submits its own work, so the report shows how far the queue had come
  // before the copy.
  const std::uint64_t completed_before = s.CompletedSequence();
  // Taken now because ReadImage brings the image to transfer source, and the report should name
  // the layout it had before.
  const char* layout_before = LayoutName(surface.sync.layout);
  const std::uint32_t w = surface.effective.width;
  const std::uint32_t h = surface.effective.height;
  const std::uint64_t size = std::uint64_t{w} * h * 4;
  std::uint64_t sequence = 0;
  std::shared_ptr<VmaBuffer> buffer;
  if (!s.ReadImage(surface.texture->image, surface.sync, size, LevelRegion(0, w, h), sequence, buffer, reason,
                   result)) {
    return refuse(reason, result);
  }
  // This moves the fence the next read must name. After a read with sequence 12, a second read
  // with after_fence 11 is refused, and the caller has to pass the reported read_fence.
  surface.last_use = sequence;
  CopyOut(*buffer, size, bytes);
  width = w;
  height = h;
  report = fmt::format(
      R"({{"read":true,"key":{},"size":[{},{}],"format":"R8G8B8A8_UNORM","samples":{},"layout_before":"{}",)"
      R"("after_fence":{},"completed_before_copy":{},"read_fence":{},"row_pitch":{},"operations":{}}})",
      surface_key, w, h, surface.effective.samples, layout_before, after_fence, completed_before, sequence, w * 4,
      s.operations);
  return true;
}

}  // namespace gpu::vulkan
