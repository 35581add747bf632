// The title's vertex and index buffers as placed buffers in shared 64 MiB
// heaps of 64 KiB blocks: uploads of ranges, resizing, deferred release.

#include <fmt/format.h>

#include <cstring>

#include "gpu/d3d12/d3d12_backend.h"
#include "gpu/d3d12/refusal.h"
#include "gpu/d3d12/state.h"
#include "gpu/host/measurement.h"

namespace gpu::d3d12 {
namespace {

// 0x4000000 bytes are 64 MiB. A buffer has to fit in a single heap, because its blocks form one
// contiguous run.
constexpr std::uint32_t kMaxBufferBytes = 0x4000000;
constexpr std::uint32_t kEInvalidArg = 0x80070057u;

// Returns false in every case, so a caller can write the report and leave in one statement.
bool UploadRefusal(std::string& report, std::string_view reason, std::uint64_t key, std::uint32_t hresult) {
  report = fmt::format(R"({{"uploaded":false,"reason":"{}","key":{},"hresult":{}}})", reason, key, hresult);
  return false;
}

}  // namespace

// First fit: the heaps are searched in order for a run of free blocks, and a new heap is created
// only when none has one. On success the blocks are already marked as used, and the caller must
// give them back if its own creation fails.
bool State::AllocateBufferBlocks(std::uint32_t count, std::uint32_t& heap_index, std::uint32_t& first,
                                 std::uint32_t& hresult) {
  hresult = 0;
  if (count < 1 || count > kHeapBlocks) {
    hresult = kEInvalidArg;
    return false;
  }
  // Keeps the block map, the heap's free count and the overall total in step; FreeBufferBlocks
  // undoes the same three.
  const auto take = [&](BufferHeap& heap, std::uint32_t at) {
    for (std::uint32_t i = 0; i < count; ++i) heap.used[at + i] = true;
    heap.free -= count;
    buffer_blocks_used += count;
    first = at;
  };
  for (std::uint32_t h = 0; h < buffer_heaps.size(); ++h) {
    BufferHeap& heap = buffer_heaps[h];
    // A quick filter only. A heap that passes may still have its free blocks scattered, so the
    // scan below decides.
    if (heap.free < count) continue;
    std::uint32_t run = 0;
    for (std::uint32_t block = 0; block < kHeapBlocks; ++block) {
      // A used block restarts the run. With blocks 0 and 1 used and a count of 3, the run reaches
      // 3 at block 4, and the first block is 4 + 1 - 3 = 2.
      run = heap.used[block] ? 0 : run + 1;
      if (run == count) {
        take(heap, block + 1 - count);
        heap_index = h;
        return true;
      }
    }
  }
  BufferHeap heap;
  const D3D12_HEAP_DESC desc{std::uint64_t{kHeapBlocks} * kBlockBytes, {D3D12_HEAP_TYPE_DEFAULT, 0, 0, 1, 1},
                             kBlockBytes, D3D12_HEAP_FLAG_ALLOW_ONLY_BUFFERS};
  if (const HRESULT hr = device->d3d12Device()->CreateHeap(&desc, IID_PPV_ARGS(heap.heap.Put())); FAILED(hr)) {
    hresult = Unsigned(hr);
    return false;
  }
  take(heap, 0);
  buffer_heaps.push_back(std::move(heap));
  ++buffer_heaps_created;
  // HostBuffer keeps this index, so taking a heap out of the middle of buffer_heaps would make
  // later buffers point at the wrong heap.
  heap_index = static_cast<std::uint32_t>(buffer_heaps.size() - 1);
  return true;
}

// Returns the blocks but leaves the record as it was. The caller must drop or overwrite the record
// afterwards, since a second call would count the same blocks as free twice.
void State::FreeBufferBlocks(const HostBuffer& buffer) {
  if (buffer.blocks == 0 || buffer.heap >= buffer_heaps.size()) return;
  BufferHeap& heap = buffer_heaps[buffer.heap];
  for (std::uint32_t i = 0; i < buffer.blocks; ++i) heap.used[buffer.first_block + i] = false;
  heap.free += buffer.blocks;
  buffer_blocks_used -= buffer.blocks;
}

// Brings a buffer up to the given version by copying ranges through an upload page. A new or
// resized buffer gets fresh blocks first, while one of the same size is updated in place on the
// GPU timeline.
bool Backend::UploadBuffer(const BufferUpload& upload, std::string& report) {
  static const int slot = SlotIndex("engine_buffer");
  SlotTimer timer(slot);
  State& s = *state_;
  if (!s.MayRecord()) return UploadRefusal(report, "native-upload-owner-or-state", upload.key, kEFail);
  if (upload.key == 0 || upload.size < 1 || upload.size > kMaxBufferBytes || upload.ranges.empty()) {
    return UploadRefusal(report, "native-upload-buffer-description", upload.key, kEFail);
  }
  std::uint64_t range_bytes = 0;
  // Every range is checked before anything is changed, so a bad one leaves the buffer untouched.
  // The sum is taken in 64 bits, because a 32-bit offset near its limit could wrap and pass.
  for (const BufferRange& range : upload.ranges) {
    if (range.bytes.empty() || std::uint64_t{range.offset} + range.bytes.size() > upload.size) {
      return UploadRefusal(report, "native-upload-buffer-range", upload.key, kEFail);
    }
    range_bytes += range.bytes.size();
  }
  const char* reason = nullptr;
  std::uint32_t hresult = 0;
  if (!s.OpenBatch(reason, hresult)) return UploadRefusal(report, reason, upload.key, hresult);
  const std::uint64_t completed = s.CompletedValue();
  // An unknown key gets an empty record here, which the refusals during creation erase again so
  // that no record without a resource remains.
  HostBuffer& buffer = s.buffers[upload.key];
  bool created = false;
  if (buffer.resource && buffer.size == upload.size) {
    // An upload that is not newer is skipped and still counts as success: with version 5 stored, 4
    // and 5 are skipped and 6 is copied. This applies only while the size is unchanged.
    if (buffer.version >= upload.version) {
      report = fmt::format(R"({{"uploaded":false,"skipped":true,"key":{},"version":{},"buffer_version":{}}})",
                           upload.key, upload.version, buffer.version);
      return true;
    }
  } else {
    // A new resource has no defined contents, so its first upload must be one range that covers it
    // from 0 to its full size. A refusal leaves an existing buffer of another size in place.
    const bool whole = upload.ranges.size() == 1 && upload.ranges[0].offset == 0 &&
                       upload.ranges[0].bytes.size() == upload.size;
    if (!whole) {
      if (!buffer.resource) s.buffers.erase(upload.key);
      return UploadRefusal(report, "native-upload-buffer-partial-create", upload.key, kEFail);
    }
    if (buffer.resource) {
      // The GPU may still read the old buffer, so its blocks stay reserved in retired_buffers
      // until its last use has completed; handing them out now would let new data overwrite it.
      if (s.InUse(buffer.last_use, completed)) {
        s.retired_buffers.push_back(std::move(buffer));
        ++s.buffers_retired;
      } else {
        s.FreeBufferBlocks(buffer);
        ++s.buffers_released;
      }
      buffer = HostBuffer{};
    }
    // Rounds up to whole blocks: with 64 KiB blocks, 65536 bytes take one and 65537 take two.
    const auto blocks = static_cast<std::uint32_t>((upload.size + kBlockBytes - 1) / kBlockBytes);
    std::uint32_t heap = kNoHeap, first = 0;
    if (!s.AllocateBufferBlocks(blocks, heap, first, hresult)) {
      s.buffers.erase(upload.key);
      return UploadRefusal(report, "native-upload-buffer-heap", upload.key, hresult);
    }
    buffer.heap = heap;
    buffer.first_block = first;
    buffer.blocks = blocks;
    D3D12_RESOURCE_DESC desc{};
    desc.Dimension = D3D12_RESOURCE_DIMENSION_BUFFER;
    desc.Width = upload.size;
    desc.Height = 1;
    desc.DepthOrArraySize = 1;
    desc.MipLevels = 1;
    desc.Format = DXGI_FORMAT_UNKNOWN;
    desc.SampleDesc = {1, 0};
    desc.Layout = D3D12_TEXTURE_LAYOUT_ROW_MAJOR;
    if (const HRESULT hr = s.device->d3d12Device()->CreatePlacedResource(
            s.buffer_heaps[heap].heap.Get(), std::uint64_t{first} * kBlockBytes, &desc, D3D12_RESOURCE_STATE_COMMON,
            nullptr, IID_PPV_ARGS(buffer.resource.Put()));
        FAILED(hr)) {
      // The blocks go back before the record is erased, because only the record knows where they
      // are.
      s.FreeBufferBlocks(buffer);
      s.buffers.erase(upload.key);
      return UploadRefusal(report, "native-upload-buffer-create", upload.key, Unsigned(hr));
    }
    buffer.size = upload.size;
    ++s.buffers_created;
    created = true;
  }
  static const int upload_bytes = CounterIndex("upload_bytes");
  static const int buffer_upload_bytes = CounterIndex("buffer_upload_bytes");
  static const int buffer_uploads = CounterIndex("buffer_uploads");
  AddCounter(upload_bytes, range_bytes);
  AddCounter(buffer_upload_bytes, range_bytes);
  AddCounter(buffer_uploads, 1);
  UploadPage* page = nullptr;
  std::uint64_t offset = 0;
  if (!s.AllocateUpload(range_bytes, page, offset, hresult)) {
    return UploadRefusal(report, "native-upload-buffer-page", upload.key, hresult);
  }
  s.Transition(buffer.resource.Get(), buffer.state, D3D12_RESOURCE_STATE_COPY_DEST);
  std::uint64_t at = offset;
  // The ranges lie back to back in the upload page but land at their own offsets in the buffer. At
  // page offset 1024, ranges of 100 and 50 bytes are read from 1024 and 1124.
  for (const BufferRange& range : upload.ranges) {
    std::memcpy(page->mapped + at, range.bytes.data(), range.bytes.size());
    s.list->CopyBufferRegion(buffer.resource.Get(), range.offset, page->resource.Get(), at, range.bytes.size());
    at += range.bytes.size();
  }
  // Both read states are set together, so the buffer can be bound for vertices or indices without
  // another barrier.
  s.Transition(buffer.resource.Get(), buffer.state,
               static_cast<D3D12_RESOURCE_STATES>(D3D12_RESOURCE_STATE_VERTEX_AND_CONSTANT_BUFFER |
                                                  D3D12_RESOURCE_STATE_INDEX_BUFFER));
  buffer.version = upload.version;
  // Must come before CountClosingOperation, which may submit the batch and replace open_batch with
  // an empty one.
  buffer.last_use = s.open_batch.fence_value;
  ++s.buffer_uploads;
  if (!s.CountClosingOperation(reason, hresult)) return UploadRefusal(report, reason, upload.key, hresult);
  report = fmt::format(
      R"({{"uploaded":true,"key":{},"created":{},"version":{},"bytes":{},"range_bytes":{},"ranges":{},"buffers":{}}})",
      upload.key, created, upload.version, upload.size, range_bytes, upload.ranges.size(), s.buffers.size());
  return true;
}

}  // namespace gpu::d3d12
