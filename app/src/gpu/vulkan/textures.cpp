// Slot 37 of the Vulkan backend: the sampled copies of the title's textures,
// uploaded through the batch's upload pages.

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "gpu/vulkan/backend.h"
#include "gpu/vulkan/formats.h"
#include "gpu/vulkan/measure.h"
#include "gpu/vulkan/refusal.h"
#include "gpu/vulkan/state.h"

namespace gpu::vulkan {
namespace {

// Brings the sampled copy of a texture up to date by staging its bytes in mapped upload memory and
// recording a buffer-to-image copy in the open batch. UploadTexture checks the whole description
// before it opens a batch or touches the map of copies, then skips, refills or recreates the copy
// under that key. Versions decide whether bytes are needed, the description decides whether the
// image can stay, and batch sequence numbers tell whether the GPU may still be using an old image.
constexpr std::uint32_t kMaxTextureSide = 8192;
constexpr std::uint32_t kMaxTextureLevels = 13;
constexpr std::uint64_t kSubresourceAlignment = 16;

// Rounds up to a multiple of 16: 17 becomes 32, while 16 and 0 stay as they are. The mask works
// only because the alignment is a power of two.
std::uint64_t Align16(std::uint64_t value) {
  return (value + kSubresourceAlignment - 1) & ~(kSubresourceAlignment - 1);
}

// Returning false lets a caller fill the report and leave in one statement.
bool UploadRefusal(std::string& report, std::string_view reason, std::uint32_t key, std::int64_t result) {
  report = fmt::format(R"({{"uploaded":false,"reason":"{}","key":{},"vk_result":{}}})", reason, key, result);
  return false;
}

// The upload's cube flag may be any nonzero value, so it is reduced to 0 or 1 before it is
// compared with the stored one. The version is left out because newer contents can go into the
// same image.
bool SameDescription(const ImageEntry& copy, const TextureUpload& upload) {
  return copy.fingerprint == upload.layout_fingerprint && copy.format == upload.format && copy.width == upload.width &&
         copy.height == upload.height && copy.levels == upload.levels && copy.cube == (upload.cube != 0 ? 1 : 0);
}

}  // namespace

// LevelLayout packs two 32-bit factors into one value; low 256 and high 64 give 16384 bytes. The
// product is taken in 64 bits, so it cannot wrap.
std::uint64_t SubresourceBytes(std::uint32_t format, std::uint32_t width, std::uint32_t height, std::uint32_t level) {
  const std::uint64_t layout = LevelLayout(format, width, height, level);
  return (layout & 0xFFFFFFFFu) * (layout >> 32);
}

// True means the copy is at least as new as the upload, whether bytes were recorded or skipped.
bool Backend::UploadTexture(const TextureUpload& upload, std::string& report) {
  static const int slot = SlotIndex("engine_texture");
  static const int create_slot = SlotIndex("engine_texture_create");
  static const int upload_bytes = CounterIndex("upload_bytes");
  SlotTimer timer(slot);
  State& s = *state_;
  const std::uint32_t key = upload.key;
  if (!s.MayRecord()) return UploadRefusal(report, "native-upload-owner-or-state", key, kVkUnknown);
  const std::uint32_t faces = upload.cube != 0 ? 6 : 1;
  // A cube needs six full level chains, so 10 levels require exactly 60 subresources.
  if (upload.resolved != 0 || upload.width < 1 || upload.width > kMaxTextureSide || upload.height < 1 ||
      upload.height > kMaxTextureSide || upload.levels < 1 || upload.levels > kMaxTextureLevels ||
      upload.subresources.size() != std::size_t{upload.levels} * faces) {
    return UploadRefusal(report, "native-upload-texture-description", key, kVkUnknown);
  }
  const VkFormat format = ToVkFormat(upload.format);
  if (format == VK_FORMAT_UNDEFINED) {
    return UploadRefusal(report, "native-upload-texture-create", key, VK_ERROR_FORMAT_NOT_SUPPORTED);
  }
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < upload.subresources.size(); ++i) {
    // Levels run fastest within a face: with 3 levels, index 4 is level 1 of face 1.
    const auto level = static_cast<std::uint32_t>(i % upload.levels);
    if (upload.subresources[i].size() != SubresourceBytes(upload.format, upload.width, upload.height, level)) {
      return UploadRefusal(report, "native-upload-texture-data-size", key, kVkUnknown);
    }
    // This padding must match the advance of the copy loop below, or the bytes would outgrow the
    // reserved range.
    total += Align16(upload.subresources[i].size());
  }
  const char* reason = nullptr;
  VkResult result = VK_SUCCESS;
  if (!s.OpenBatch(reason, result)) return UploadRefusal(report, reason, key, result);

  // An unknown key gets an empty entry here, whose null image leads to the creation branch.
  ImageEntry& copy = s.sampled[key];
  bool recreated = false;
  if (copy.image && SameDescription(copy, upload)) {
    if (copy.version >= upload.version) {
      report = fmt::format(R"({{"uploaded":false,"skipped":true,"key":{},"version":{},"copy_version":{}}})", key,
                           upload.version, copy.version);
      return true;
    }
  } else {
    const std::uint64_t completed = s.CompletedSequence();
    // With last use 12 and completed sequence 10 the GPU may still read the image, so the batch
    // takes a reference before the reset below drops this one.
    if (copy.image && copy.last_use > completed) {
      s.open_batch.keep_alive.push_back(copy.image);
      if (copy.view_id != 0) s.open_batch.views_to_free.push_back(copy.view_id);
      copy.view_id = 0;
    }
    copy.image.reset();
    {
      SlotTimer create_timer(create_slot);
      result = s.Note(CreateImage(s.Allocator(), format, upload.width, upload.height, upload.levels, upload.cube != 0,
                                  0, VK_IMAGE_TYPE_2D, copy.image));
    }
    if (result != VK_SUCCESS) {
      s.sampled.erase(key);
      return UploadRefusal(report, "native-upload-texture-create", key, result);
    }
    copy.image->sampled_views.TrackGeneration(&s.view_generation);
    copy.sync = SyncState{};
    copy.format = upload.format;
    copy.width = upload.width;
    copy.height = upload.height;
    copy.levels = upload.levels;
    copy.cube = upload.cube != 0 ? 1 : 0;
    copy.fingerprint = upload.layout_fingerprint;
    // Stays 0 until the copy is recorded, so if staging fails, a later upload with a higher
    // version still fills the image.
    copy.version = 0;
    copy.last_use = 0;
    recreated = true;
  }

  AddCounter(upload_bytes, total);
  UploadRange* page = nullptr;
  std::uint64_t offset = 0;
  if (!s.AllocateUpload(total, page, offset, result)) return UploadRefusal(report, "native-upload-buffer", key, result);
  std::vector<VkBufferImageCopy> regions;
  regions.reserve(upload.subresources.size());
  std::uint64_t at = 0;
  for (std::size_t i = 0; i < upload.subresources.size(); ++i) {
    const auto level = static_cast<std::uint32_t>(i % upload.levels);
    const auto face = static_cast<std::uint32_t>(i / upload.levels);
    const std::vector<std::uint8_t>& bytes = upload.subresources[i];
    std::memcpy(static_cast<std::uint8_t*>(page->page->mapped) + offset + at, bytes.data(), bytes.size());
    VkBufferImageCopy region{};
    region.bufferOffset = offset + at;
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, level, face, 1};
    // Sides stop at one texel: level 3 of a 16 by 4 texture is 2 by 1.
    region.imageExtent = {std::max(1u, upload.width >> level), std::max(1u, upload.height >> level), 1};
    regions.push_back(region);
    at += Align16(bytes.size());
  }
  // Vulkan forbids buffer-to-image copies inside a render pass.
  s.EndOpenRenderPass();
  const VkCommandBuffer command_buffer = s.open_batch.list->vkCommandBuffer();
  ImageBarrier(command_buffer, copy.image->image, VK_IMAGE_ASPECT_COLOR_BIT, copy.sync, kTransferDestination, true);
  vkCmdCopyBufferToImage(command_buffer, page->page->buffer, copy.image->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                         static_cast<std::uint32_t>(regions.size()), regions.data());
  ImageBarrier(command_buffer, copy.image->image, VK_IMAGE_ASPECT_COLOR_BIT, copy.sync, kShaderRead, false);
  copy.version = upload.version;
  copy.last_use = s.open_batch.sequence;
  if (!s.CountRecorded(reason, result)) return UploadRefusal(report, reason, key, result);
  report = fmt::format(R"({{"uploaded":true,"key":{},"recreated":{},"version":{},"bytes":{},"sampled_copies":{}}})",
                       key, recreated, upload.version, total, s.sampled.size());
  return true;
}

}  // namespace gpu::vulkan
