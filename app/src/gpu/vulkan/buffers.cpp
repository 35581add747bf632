// Slot 38 of the Vulkan backend: host buffers of the title's vertex and index
// ranges, written through the batch's upload pages.

#include <fmt/format.h>

#include <cstring>

#include "gpu/vulkan/backend.h"
#include "gpu/vulkan/measure.h"
#include "gpu/vulkan/refusal.h"
#include "gpu/vulkan/state.h"

namespace gpu::vulkan {
namespace {

constexpr std::uint32_t kMaxBufferBytes = 0x4000000;   // 64 MiB
constexpr VkBufferUsageFlags kHostBufferUsage = 0xC3;  // transfer source and destination, index, vertex

bool BufferRefusal(std::string& report, std::string_view reason, std::uint64_t key, std::int64_t result) {
  report = fmt::format(R"({{"uploaded":false,"reason":"{}","key":{},"vk_result":{}}})", reason, key, result);
  return false;
}

// A new buffer has undefined contents, so its first upload must be a single range that covers it
// entirely.
bool WrittenWhole(const BufferUpload& upload) {
  return upload.ranges.size() == 1 && upload.ranges[0].offset == 0 && upload.ranges[0].bytes.size() == upload.size;
}

}  // namespace

// Packs all ranges into one upload allocation and records a single copy command with one region
// per range, between two barriers. The copy runs on the GPU only after the batch is submitted.
bool Backend::UploadBuffer(const BufferUpload& upload, std::string& report) {
  static const int slot = SlotIndex("engine_buffer");
  static const int upload_bytes = CounterIndex("upload_bytes");
  static const int buffer_upload_bytes = CounterIndex("buffer_upload_bytes");
  static const int buffer_uploads = CounterIndex("buffer_uploads");
  SlotTimer timer(slot);
  State& s = *state_;
  const std::uint64_t key = upload.key;
  if (!s.MayRecord()) return BufferRefusal(report, "native-upload-owner-or-state", key, kVkUnknown);
  if (key == 0 || upload.size < 1 || upload.size > kMaxBufferBytes || upload.ranges.empty()) {
    return BufferRefusal(report, "native-upload-buffer-description", key, kVkUnknown);
  }
  std::uint64_t range_bytes = 0;
  for (const BufferRange& range : upload.ranges) {
    // Comparing the offset first keeps size - offset from wrapping. In a buffer of 256 bytes, a
    // range at 192 may hold up to 64.
    if (range.bytes.empty() || range.offset > upload.size || range.bytes.size() > upload.size - range.offset) {
      return BufferRefusal(report, "native-upload-buffer-range", key, kVkUnknown);
    }
    range_bytes += range.bytes.size();
  }
  const char* reason = nullptr;
  VkResult result = VK_SUCCESS;
  if (!s.OpenBatch(reason, result)) return BufferRefusal(report, reason, key, result);

  // Indexing inserts an empty entry for a new key, so the refusals below erase it when no buffer
  // was made.
  BufferEntry& entry = s.buffers[key];
  bool created = false;
  if (entry.buffer && entry.size == upload.size) {
    // An equal or older version counts as success without a copy: with version 3 stored, uploads
    // of 2 and 3 are skipped and 4 is written.
    if (entry.version >= upload.version) {
      report = fmt::format(R"({{"uploaded":false,"skipped":true,"key":{},"version":{},"buffer_version":{}}})", key,
                           upload.version, entry.version);
      return true;
    }
  } else {
    if (!WrittenWhole(upload)) {
      // An existing buffer of another size survives this refusal unchanged.
      if (!entry.buffer) s.buffers.erase(key);
      return BufferRefusal(report, "native-upload-buffer-partial-create", key, kVkUnknown);
    }
    if (entry.buffer) {
      // Work up to last_use may still read the old buffer, so it waits in retired_buffers until
      // RetireBatches sees that sequence complete. Otherwise the assignment below drops it at
      // once.
      if (entry.last_use > s.CompletedSequence()) {
        s.retired_buffers.push_back(std::move(entry));
        ++s.buffers_retired;
      } else {
        ++s.buffers_released;
      }
      entry = BufferEntry{};
    }
    result = s.Note(CreateVmaBuffer(s.Allocator(), upload.size, kHostBufferUsage, 0, entry.buffer));
    if (result != VK_SUCCESS) {
      s.buffers.erase(key);
      return BufferRefusal(report, "native-upload-buffer-create", key, result);
    }
    ++s.buffers_created;
    entry.size = upload.size;
    entry.version = 0;
    entry.last_use = 0;
    // The new buffer has no earlier accesses, so tracking must not carry over from the one it
    // replaces.
    entry.sync = SyncState{};
    created = true;
  }

  AddCounter(upload_bytes, range_bytes);
  AddCounter(buffer_upload_bytes, range_bytes);
  AddCounter(buffer_uploads, 1);
  UploadRange* page = nullptr;
  std::uint64_t offset = 0;
  if (!s.AllocateUpload(range_bytes, page, offset, result)) {
    return BufferRefusal(report, "native-upload-buffer-page", key, result);
  }
  std::vector<VkBufferCopy> copies;
  copies.reserve(upload.ranges.size());
  // Ranges lie back to back in the page: with offset 1024, ranges of 100 and 50 bytes go to 1024
  // and 1124, while each copy keeps its own destination offset.
  std::uint64_t at = offset;
  for (const BufferRange& range : upload.ranges) {
    std::memcpy(static_cast<std::uint8_t*>(page->page->mapped) + at, range.bytes.data(), range.bytes.size());
    copies.push_back({at, range.offset, range.bytes.size()});
    at += range.bytes.size();
  }
  // Vulkan forbids buffer copies inside a render pass.
  s.EndOpenRenderPass();
  const VkCommandBuffer command_buffer = s.open_batch.list->vkCommandBuffer();
  // Orders the copy after earlier uses of the buffer; the barrier after the copy makes the new
  // bytes visible to index and vertex fetches.
  BufferBarrier(command_buffer, entry.buffer->buffer, entry.sync, kBufferTransferDestination);
  vkCmdCopyBuffer(command_buffer, page->page->buffer, entry.buffer->buffer, static_cast<std::uint32_t>(copies.size()),
                  copies.data());
  BufferBarrier(command_buffer, entry.buffer->buffer, entry.sync, kVertexInput);
  entry.version = upload.version;
  // Stamped before CountRecorded, which may submit this batch and leave open_batch empty.
  entry.last_use = s.open_batch.sequence;
  ++s.buffer_uploads;
  if (!s.CountRecorded(reason, result)) return BufferRefusal(report, reason, key, result);
  report = fmt::format(
      R"({{"uploaded":true,"key":{},"created":{},"version":{},"bytes":{},"range_bytes":{},"ranges":{},"buffers":{}}})",
      key, created, upload.version, upload.size, range_bytes, upload.ranges.size(), s.buffers.size());
  return true;
}

}  // namespace gpu::vulkan
