/*
 * Records command lists as closures and runs them on one worker thread per queue, which copies,
 * clears, resolves and marks the bytes of resources in process memory. A list checks little while
 * recording; most checks run inside the closures, since a resource's state and release are only
 * known when the queue reaches the command. Submitted objects carry a pending mark until the next
 * fence signal on the same queue is processed, and that mark is how an allocator reset too early
 * is noticed. Commands run under the execution mutex, which the inspection functions at the end
 * also take after waiting for the queues to go idle.
 */
#include "software/queue.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <string>

#include "software/formats.h"
#include "software/system.h"

namespace d3d12::software {
namespace {

// States are printed as decimal bit masks: D3D12_RESOURCE_STATE_COPY_DEST, 0x400, reads as 1024 in
// a message.
std::string StateText(UINT state) { return std::to_string(state); }

// Reports a use of a resource that was destroyed or is in a state that does
// not allow it; false when the command must not touch the bytes.
bool Expect(ResourceObject& resource, UINT allowed, const char* use) {
  if (resource.released()) {
    ReportError(std::string(use) + ": the resource was destroyed", 1002);
    return false;
  }
  // A wrong state is reported, yet the function still returns true and the command goes on; only a
  // destroyed resource stops it. A buffer in the common state passes for any use, as Direct3D 12
  // promotes it implicitly.
  const UINT state = resource.state;
  const bool promoted = resource.is_buffer() && state == D3D12_RESOURCE_STATE_COMMON;
  // One shared bit is enough, so a caller may allow several states at once: DiscardResource passes
  // 4 | 16 = 20, and a resource in state 16 passes.
  if ((state & allowed) == 0 && !promoted && !(allowed == 0 && state == 0)) {
    ReportError(std::string(use) + ": the resource is in state " + StateText(state) + ", not " + StateText(allowed),
                1003);
  }
  return true;
}

// A run of block rows: one subresource of a texture or one placed footprint of a buffer.
struct Blocks {
  std::uint8_t* base = nullptr;
  // Distance in bytes between the starts of two block rows; it may exceed columns * block_bytes
  // when the rows are padded.
  std::size_t pitch = 0;
  std::size_t slice_pitch = 0;
  std::uint32_t columns = 0, rows = 0, depth = 1;
  // For a texture this includes all samples of a texel, so a multisampled texture never matches a
  // buffer footprint of the same format, whose size counts one sample.
  std::size_t block_bytes = 0;
  std::uint32_t block_size = 1;
};

// Turns either kind of copy location into one addressing scheme, so that CopyTextureRegion needs a
// single loop for buffer to texture, texture to buffer and texture to texture. False when the
// location's type does not fit the resource, the subresource is out of range or the footprint is
// misaligned or too large.
bool Locate(const D3D12_TEXTURE_COPY_LOCATION& location, ResourceObject& resource, Blocks& blocks) {
  if (location.Type == D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX) {
    if (resource.is_buffer() || location.SubresourceIndex >= resource.subresource_count()) return false;
    const SubresourceLayout& layout = resource.layout(location.SubresourceIndex);
    const FormatLayout format = LayoutOf(resource.desc().Format);
    blocks.base = resource.bytes() + layout.offset;
    blocks.pitch = layout.row_bytes;
    blocks.slice_pitch = layout.row_bytes * layout.block_rows;
    blocks.columns = layout.block_columns;
    blocks.rows = layout.block_rows;
    blocks.depth = layout.depth;
    blocks.block_bytes = std::size_t{format.block_bytes} * resource.samples();
    blocks.block_size = format.block_size;
    return true;
  }
  if (!resource.is_buffer()) return false;
  const D3D12_SUBRESOURCE_FOOTPRINT& footprint = location.PlacedFootprint.Footprint;
  const FormatLayout format = LayoutOf(footprint.Format);
  if (format.block_bytes == 0 || footprint.RowPitch % D3D12_TEXTURE_DATA_PITCH_ALIGNMENT != 0 ||
      location.PlacedFootprint.Offset % D3D12_TEXTURE_DATA_PLACEMENT_ALIGNMENT != 0) {
    return false;
  }
  blocks.block_bytes = format.block_bytes;
  blocks.block_size = format.block_size;
  // Partial blocks count as whole ones: with 4-texel blocks a width of 10 gives (10 + 3) / 4 = 3
  // columns.
  blocks.columns = (footprint.Width + format.block_size - 1) / format.block_size;
  blocks.rows = (footprint.Height + format.block_size - 1) / format.block_size;
  blocks.depth = std::max<UINT>(1, footprint.Depth);
  blocks.pitch = footprint.RowPitch;
  blocks.slice_pitch = blocks.pitch * blocks.rows;
  if (blocks.columns * blocks.block_bytes > blocks.pitch) return false;
  // The last row needs only its used bytes, not the full pitch. For 100 x 50 texels of 4 bytes at
  // offset 0 with a pitch of 512, the end is 512 * 49 + 400 = 25488, so a buffer of that size is
  // accepted though 512 * 50 would not fit.
  const std::size_t end = location.PlacedFootprint.Offset + blocks.slice_pitch * (blocks.depth - 1) +
                          blocks.pitch * (blocks.rows - 1) + blocks.columns * blocks.block_bytes;
  if (end > resource.size()) return false;
  blocks.base = resource.bytes() + location.PlacedFootprint.Offset;
  return true;
}

// A buffer has one subresource, so a placed footprint is marked under index 0.
UINT SubresourceOf(const D3D12_TEXTURE_COPY_LOCATION& location) {
  return location.Type == D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX ? location.SubresourceIndex : 0;
}

// Marks name the last kind of operation that wrote a subresource and are read back through
// SubresourceMark. An index beyond the marks is ignored.
void Mark(ResourceObject& resource, UINT subresource, const char* mark) {
  if (subresource == D3D12_RESOURCE_BARRIER_ALL_SUBRESOURCES) {
    std::fill(resource.marks.begin(), resource.marks.end(), mark);
  } else if (subresource < resource.marks.size()) {
    resource.marks[subresource] = mark;
  }
}

// The rectangles of a clear, clipped to the subresource; the whole of it when none are given.
std::vector<RECT> ClearRects(const SubresourceLayout& layout, UINT count, const D3D12_RECT* rects) {
  std::vector<RECT> out;
  const LONG width = static_cast<LONG>(layout.width), height = static_cast<LONG>(layout.height);
  if (count == 0 || rects == nullptr) {
    out.push_back({0, 0, width, height});
    return out;
  }
  for (UINT i = 0; i < count; ++i) {
    // In a 100 x 50 subresource the rectangle (-10, 10, 30, 80) becomes (0, 10, 30, 50). One that
    // lies wholly outside ends up with left >= right or top >= bottom and is dropped, so a result
    // can be empty, and then nothing is cleared.
    RECT r{std::max<LONG>(0, rects[i].left), std::max<LONG>(0, rects[i].top), std::min(width, rects[i].right),
           std::min(height, rects[i].bottom)};
    if (r.left < r.right && r.top < r.bottom) out.push_back(r);
  }
  return out;
}

// Calls `texel` once for each sample of each texel in the rectangles. The rectangles must already
// be clipped by ClearRects, because no bound is checked here.
void Fill(ResourceObject& resource, UINT subresource, const std::vector<RECT>& rects,
          const std::function<void(std::uint8_t*)>& texel) {
  const SubresourceLayout& layout = resource.layout(subresource);
  const std::size_t bytes = LayoutOf(resource.desc().Format).block_bytes;
  const UINT samples = resource.samples();
  for (const RECT& r : rects) {
    for (LONG y = r.top; y < r.bottom; ++y) {
      std::uint8_t* row = resource.bytes() + layout.offset + layout.row_bytes * static_cast<std::size_t>(y);
      for (LONG x = r.left; x < r.right; ++x) {
        // The samples of a texel lie next to each other: with 4 samples of 4 bytes, sample 2 of x
        // = 3 starts at (3 * 4 + 2) * 4 = 56 bytes into the row.
        for (UINT s = 0; s < samples; ++s) texel(row + (static_cast<std::size_t>(x) * samples + s) * bytes);
      }
    }
  }
}

// The resource a CPU descriptor of `kind` names; null when the slot holds
// another kind or its resource is destroyed.
std::shared_ptr<ResourceObject> LiveView(D3D12_CPU_DESCRIPTOR_HANDLE view, Descriptor::Kind kind,
                                         Descriptor& descriptor) {
  UINT slot = 0;
  auto heap = FindDescriptorHeap(view, slot);
  if (!heap) return nullptr;
  {
    // The slot is copied under the heap's lock, so the caller works on a snapshot that a later
    // write to the slot cannot change. The descriptor holds its resource weakly, hence the lock()
    // that follows.
    std::lock_guard lock(heap->mutex);
    descriptor = heap->slots[slot];
  }
  auto resource = descriptor.resource.lock();
  if (descriptor.kind != kind || !resource || resource->released()) return nullptr;
  return resource;
}

// Used by the two clears while they record, so the warning is stored even if the list is never
// executed.
void StoreWarning(UINT id, const char* text) {
  InfoMessage message;
  message.category = D3D12_MESSAGE_CATEGORY_EXECUTION;
  message.severity = D3D12_MESSAGE_SEVERITY_WARNING;
  message.id = id;
  message.text = text;
  StoreInfoMessage(message);
}

}  // namespace

FenceObject::FenceObject(UINT64 initial) : Tracked("fence"), value_(initial) {}

UINT64 FenceObject::GetCompletedValue() {
  // A removed device reports the largest value, as Direct3D 12 does, so a caller polling for any
  // target sees it as reached.
  if (DeviceRemoved()) return ~UINT64{0};
  std::lock_guard lock(mutex_);
  return value_;
}

HRESULT FenceObject::SetEventOnCompletion(UINT64 value, HANDLE event) {
  if (const HRESULT planned = PlannedResult("SetEventOnCompletion"); FAILED(planned)) return planned;
  if (event == nullptr) return E_INVALIDARG;
  {
    std::lock_guard lock(mutex_);
    // The comparison and the insertion share one lock with Land, so a value landing in between
    // cannot leave the event waiting for a signal that has already passed.
    if (value > value_) {
      waits_.emplace_back(value, event);
      return S_OK;
    }
  }
  SetEvent(event);
  return S_OK;
}

// A signal from the CPU lands at once and does not pass through any queue, so it is not ordered
// with submitted work.
HRESULT FenceObject::Signal(UINT64 value) {
  Land(value);
  return S_OK;
}

void FenceObject::Land(UINT64 value) {
  std::vector<HANDLE> ready;
  {
    std::lock_guard lock(mutex_);
    // The value is set as given, even when it is lower than the current one. With waits for 3 and
    // 5, landing 4 releases the first and keeps the second.
    value_ = value;
    for (auto it = waits_.begin(); it != waits_.end();) {
      if (it->first <= value) {
        ready.push_back(it->second);
        it = waits_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Events are set after the lock is released, so a thread they wake can call back into this fence
  // without blocking on it.
  for (HANDLE event : ready) SetEvent(event);
}

HRESULT AllocatorObject::Reset() {
  if (const HRESULT planned = PlannedResult("CommandAllocator::Reset"); FAILED(planned)) return planned;
  // The mark is set by ExecuteCommandLists and dropped when the queue processes its next fence.
  // The reset still succeeds after the report: the commands live in the list and in the queued
  // work, so nothing recorded is lost.
  if (pending()) ReportError("a command allocator was reset before the fence of the work recorded on it", 1004);
  return S_OK;
}

CommandListObject::CommandListObject(std::shared_ptr<AllocatorObject> owner)
    : Tracked("command-list"), allocator(std::move(owner)) {}

HRESULT CommandListObject::Close() {
  if (closed_) return E_FAIL;
  // A planned failure returns before closed_ changes, so the list stays open. A recording error,
  // by contrast, closes the list and then fails the call, which leaves Reset possible.
  if (const HRESULT planned = PlannedResult("Close"); FAILED(planned)) return planned;
  closed_ = true;
  return record_error_ ? E_INVALIDARG : S_OK;
}

HRESULT CommandListObject::Reset(ID3D12CommandAllocator* next, ID3D12PipelineState*) {
  if (!closed_ || next == nullptr) return E_FAIL;
  if (const HRESULT planned = PlannedResult("CommandList::Reset"); FAILED(planned)) return planned;
  // Work already submitted keeps its own copies of the commands and uses, so a list may be reset
  // while the queue is still running them.
  commands.clear();
  uses.clear();
  bindings_ = Bindings{};
  allocator = Hold(static_cast<AllocatorObject*>(next));
  closed_ = false;
  record_error_ = false;
  return S_OK;
}

// Takes shared ownership of a resource for the list and adds it to the uses that submission marks
// as pending. A null result means the command must not be recorded; the error flag set here makes
// Close fail later.
std::shared_ptr<ResourceObject> CommandListObject::Use(ID3D12Resource* resource) {
  auto held = Hold(static_cast<ResourceObject*>(resource));
  if (held) {
    uses.push_back(held);
  } else {
    ReportError("a command names a destroyed resource", 1002);
    record_error_ = true;
  }
  return held;
}

void CommandListObject::CopyBufferRegion(ID3D12Resource* destination, UINT64 destination_offset,
                                         ID3D12Resource* source, UINT64 source_offset, UINT64 bytes) {
  auto dst = Use(destination);
  auto src = Use(source);
  if (!dst || !src) return;
  Record([dst, src, destination_offset, source_offset, bytes] {
    if (!Expect(*dst, D3D12_RESOURCE_STATE_COPY_DEST, "CopyBufferRegion destination") ||
        !Expect(*src, D3D12_RESOURCE_STATE_COPY_SOURCE, "CopyBufferRegion source")) {
      return;
    }
    if (!dst->is_buffer() || !src->is_buffer() || destination_offset + bytes > dst->size() ||
        source_offset + bytes > src->size()) {
      ReportError("CopyBufferRegion outside its buffers", 1005);
      return;
    }
    // memmove rather than memcpy, since both ranges may lie in the same buffer and overlap.
    std::memmove(dst->bytes() + destination_offset, src->bytes() + source_offset, bytes);
    Mark(*dst, 0, "copied");
  });
}

void CommandListObject::CopyTextureRegion(const D3D12_TEXTURE_COPY_LOCATION* destination, UINT x, UINT y, UINT z,
                                          const D3D12_TEXTURE_COPY_LOCATION* source, const D3D12_BOX* source_box) {
  if (destination == nullptr || source == nullptr) {
    record_error_ = true;
    return;
  }
  auto dst = Use(destination->pResource);
  auto src = Use(source->pResource);
  if (!dst || !src) return;
  // The locations and the box belong to the caller and may be gone when the queue runs the
  // command, so the closure captures copies.
  const D3D12_TEXTURE_COPY_LOCATION to = *destination, from = *source;
  const bool boxed = source_box != nullptr;
  const D3D12_BOX box = boxed ? *source_box : D3D12_BOX{};
  Record([dst, src, to, from, boxed, box, x, y, z] {
    if (!Expect(*dst, D3D12_RESOURCE_STATE_COPY_DEST, "CopyTextureRegion destination") ||
        !Expect(*src, D3D12_RESOURCE_STATE_COPY_SOURCE, "CopyTextureRegion source")) {
      return;
    }
    Blocks out, in;
    if (!Locate(to, *dst, out) || !Locate(from, *src, in) || out.block_bytes != in.block_bytes ||
        out.block_size != in.block_size) {
      ReportError("CopyTextureRegion with locations that do not match", 1005);
      return;
    }
    // Texel coordinates become block coordinates: starts round down and extents round up. With
    // 4-texel blocks, a box from 4 to 10 gives left = 1 and (6 + 3) / 4 = 2 columns. `front`, `z`
    // and the depth stay in slices, since blocks are one slice deep.
    const std::uint32_t bs = in.block_size;
    const std::uint32_t left = boxed ? box.left / bs : 0, top = boxed ? box.top / bs : 0;
    const std::uint32_t front = boxed ? box.front : 0;
    const std::uint32_t columns = boxed ? (box.right - box.left + bs - 1) / bs : in.columns;
    const std::uint32_t rows = boxed ? (box.bottom - box.top + bs - 1) / bs : in.rows;
    const std::uint32_t depth = boxed ? box.back - box.front : in.depth;
    const std::uint32_t dx = x / bs, dy = y / bs;
    if (left + columns > in.columns || top + rows > in.rows || front + depth > in.depth ||
        dx + columns > out.columns || dy + rows > out.rows || z + depth > out.depth) {
      ReportError("CopyTextureRegion outside its subresources", 1005);
      return;
    }
    for (std::uint32_t d = 0; d < depth; ++d) {
      for (std::uint32_t r = 0; r < rows; ++r) {
        // Rows are copied one by one because the two sides may have different pitches; the padding
        // of the destination rows is left as it was.
        std::memmove(out.base + (z + d) * out.slice_pitch + (dy + r) * out.pitch + dx * out.block_bytes,
                     in.base + (front + d) * in.slice_pitch + (top + r) * in.pitch + left * in.block_bytes,
                     columns * in.block_bytes);
      }
    }
    Mark(*dst, SubresourceOf(to), "copied");
  });
}

void CommandListObject::CopyResource(ID3D12Resource* destination, ID3D12Resource* source) {
  auto dst = Use(destination);
  auto src = Use(source);
  if (!dst || !src) return;
  Record([dst, src] {
    if (!Expect(*dst, D3D12_RESOURCE_STATE_COPY_DEST, "CopyResource destination") ||
        !Expect(*src, D3D12_RESOURCE_STATE_COPY_SOURCE, "CopyResource source")) {
      return;
    }
    // Total size and format are what is compared; the bytes are then copied as one run covering
    // all subresources.
    if (dst->size() != src->size() || dst->desc().Format != src->desc().Format) {
      ReportError("CopyResource of resources that differ", 1005);
      return;
    }
    std::memmove(dst->bytes(), src->bytes(), src->size());
    Mark(*dst, D3D12_RESOURCE_BARRIER_ALL_SUBRESOURCES, "copied");
  });
}

void CommandListObject::ResolveSubresource(ID3D12Resource* destination, UINT destination_subresource,
                                           ID3D12Resource* source, UINT source_subresource, DXGI_FORMAT format) {
  // A null rectangle means the whole subresource, and the region form then also requires both
  // sides to have equal dimensions.
  ResolveSubresourceRegion(destination, destination_subresource, 0, 0, source, source_subresource, nullptr, format,
                           D3D12_RESOLVE_MODE_AVERAGE);
}

void CommandListObject::ResolveSubresourceRegion(ID3D12Resource* destination, UINT destination_subresource, UINT x,
                                                 UINT y, ID3D12Resource* source, UINT source_subresource,
                                                 D3D12_RECT* source_rect, DXGI_FORMAT format,
                                                 D3D12_RESOLVE_MODE mode) {
  auto dst = Use(destination);
  auto src = Use(source);
  if (!dst || !src) return;
  const bool whole = source_rect == nullptr;
  const D3D12_RECT rect = whole ? D3D12_RECT{} : *source_rect;
  Record([dst, src, destination_subresource, source_subresource, format, mode, whole, rect, x, y] {
    if (!Expect(*dst, D3D12_RESOURCE_STATE_RESOLVE_DEST, "ResolveSubresource destination") ||
        !Expect(*src, D3D12_RESOURCE_STATE_RESOLVE_SOURCE, "ResolveSubresource source")) {
      return;
    }
    if (format != DXGI_FORMAT_R8G8B8A8_UNORM || mode != D3D12_RESOLVE_MODE_AVERAGE ||
        destination_subresource >= dst->subresource_count() || source_subresource >= src->subresource_count() ||
        dst->samples() != 1) {
      ReportError("ResolveSubresource of a format or subresource the device does not resolve", 1005);
      return;
    }
    const SubresourceLayout& in = src->layout(source_subresource);
    const SubresourceLayout& out = dst->layout(destination_subresource);
    const RECT area = whole ? RECT{0, 0, static_cast<LONG>(in.width), static_cast<LONG>(in.height)} : rect;
    // The signed checks come first: once left >= 0 and left < right hold, right is positive and
    // its cast to unsigned keeps its value. The same goes for top and bottom.
    const bool inside = area.left >= 0 && area.top >= 0 && area.left < area.right && area.top < area.bottom &&
                        static_cast<std::uint32_t>(area.right) <= in.width &&
                        static_cast<std::uint32_t>(area.bottom) <= in.height &&
                        x + static_cast<std::uint32_t>(area.right - area.left) <= out.width &&
                        y + static_cast<std::uint32_t>(area.bottom - area.top) <= out.height;
    if (!inside || (whole && (in.width != out.width || in.height != out.height))) {
      ReportError("ResolveSubresource outside its subresources", 1005);
      return;
    }
    const UINT samples = src->samples();
    for (LONG py = area.top; py < area.bottom; ++py) {
      for (LONG px = area.left; px < area.right; ++px) {
        // The factor 4 is the texel size of R8G8B8A8, the one format accepted above. The source
        // step also counts the samples, while the destination has exactly one.
        const std::uint8_t* texels = src->bytes() + in.offset + in.row_bytes * static_cast<std::size_t>(py) +
                                     static_cast<std::size_t>(px) * 4 * samples;
        std::uint8_t* target = dst->bytes() + out.offset + out.row_bytes * (y + static_cast<std::size_t>(py - area.top)) +
                               (x + static_cast<std::size_t>(px - area.left)) * 4;
        for (int c = 0; c < 4; ++c) {
          UINT sum = 0;
          for (UINT s = 0; s < samples; ++s) sum += texels[s * 4 + c];
          // Adding half the sample count rounds to nearest: samples 0, 0, 255 and 255 sum to 510,
          // and (510 + 2) / 4 gives 128 where plain division would give 127.
          target[c] = static_cast<std::uint8_t>((sum + samples / 2) / samples);
        }
      }
    }
    Mark(*dst, destination_subresource, "resolved");
  });
}

void CommandListObject::ResourceBarrier(UINT count, const D3D12_RESOURCE_BARRIER* barriers) {
  for (UINT i = 0; i < count; ++i) {
    const D3D12_RESOURCE_BARRIER barrier = barriers[i];
    if (barrier.Type != D3D12_RESOURCE_BARRIER_TYPE_TRANSITION) {
      // UAV and aliasing barriers change no tracked state, so no command is recorded; the resource
      // is only held and counted among the list's uses. Either may name no resource at all.
      auto resource = barrier.Type == D3D12_RESOURCE_BARRIER_TYPE_UAV ? barrier.UAV.pResource
                                                                      : barrier.Aliasing.pResourceAfter;
      if (resource != nullptr) Use(resource);
      continue;
    }
    auto resource = Use(barrier.Transition.pResource);
    if (!resource) continue;
    Record([resource, barrier] {
      if (resource->released()) {
        ReportError("a barrier of a destroyed resource", 1002);
        return;
      }
      if (resource->state != barrier.Transition.StateBefore) {
        ReportError("a barrier's before-state " + StateText(barrier.Transition.StateBefore) +
                        " is not the tracked state " + StateText(resource->state),
                    1006);
      }
      // The new state is taken even after a mismatch was reported, so one wrong barrier does not
      // make every later use of the resource fail as well.
      resource->state = barrier.Transition.StateAfter;
    });
  }
}

void CommandListObject::ClearRenderTargetView(D3D12_CPU_DESCRIPTOR_HANDLE view, const FLOAT color[4], UINT rect_count,
                                              const D3D12_RECT* rects) {
  Descriptor descriptor;
  auto resource = LiveView(view, Descriptor::Kind::kRenderTarget, descriptor);
  if (!resource) {
    ReportError("ClearRenderTargetView of a view that names no live render target", 1002);
    return;
  }
  // LiveView already returned an owning pointer, so the resource joins the uses directly instead
  // of through Use.
  uses.push_back(resource);
  const std::array<float, 4> value{color[0], color[1], color[2], color[3]};
  // The comparison is by bits, so 0.0 and -0.0 count as different. It happens at recording time
  // and only warns; the clear is recorded with the colour that was asked for.
  if (const auto& optimized = resource->clear_value();
      optimized && std::memcmp(optimized->Color, value.data(), sizeof(float) * 4) != 0) {
    StoreWarning(D3D12_MESSAGE_ID_CLEARRENDERTARGETVIEW_MISMATCHINGCLEARVALUE,
                 "ClearRenderTargetView: the clear colour differs from the resource's optimized clear value");
  }
  // The caller's array is copied for the later run. A null pointer gives an empty list, which
  // ClearRects takes as the whole subresource.
  std::vector<D3D12_RECT> rect_list(rects, rects + (rects == nullptr ? 0 : rect_count));
  Record([resource, descriptor, value, rect_list] {
    if (!Expect(*resource, D3D12_RESOURCE_STATE_RENDER_TARGET, "ClearRenderTargetView")) return;
    // Sixteen bytes hold the largest colour texel, four 32-bit channels. The colour is packed once
    // and then copied to each sample.
    std::uint8_t texel[16] = {};
    if (!PackColor(descriptor.format, value.data(), texel)) {
      ReportError("ClearRenderTargetView of a format the device does not clear", 1005);
      return;
    }
    const std::size_t bytes = LayoutOf(descriptor.format).block_bytes;
    const auto rects_clipped = ClearRects(resource->layout(descriptor.subresource),
                                          static_cast<UINT>(rect_list.size()), rect_list.data());
    Fill(*resource, descriptor.subresource, rects_clipped, [&](std::uint8_t* at) { std::memcpy(at, texel, bytes); });
    Mark(*resource, descriptor.subresource, "cleared");
  });
}

void CommandListObject::ClearDepthStencilView(D3D12_CPU_DESCRIPTOR_HANDLE view, D3D12_CLEAR_FLAGS flags, FLOAT depth,
                                              UINT8 stencil, UINT rect_count, const D3D12_RECT* rects) {
  Descriptor descriptor;
  auto resource = LiveView(view, Descriptor::Kind::kDepthStencil, descriptor);
  if (!resource) {
    ReportError("ClearDepthStencilView of a view that names no live depth buffer", 1002);
    return;
  }
  uses.push_back(resource);
  // Only the parts the flags select are compared, so clearing depth alone does not warn about a
  // stencil value that differs.
  if (const auto& optimized = resource->clear_value();
      optimized && (((flags & D3D12_CLEAR_FLAG_DEPTH) != 0 && optimized->DepthStencil.Depth != depth) ||
                    ((flags & D3D12_CLEAR_FLAG_STENCIL) != 0 && optimized->DepthStencil.Stencil != stencil))) {
    StoreWarning(D3D12_MESSAGE_ID_CLEARDEPTHSTENCILVIEW_MISMATCHINGCLEARVALUE,
                 "ClearDepthStencilView: the clear value differs from the resource's optimized clear value");
  }
  std::vector<D3D12_RECT> rect_list(rects, rects + (rects == nullptr ? 0 : rect_count));
  Record([resource, descriptor, flags, depth, stencil, rect_list] {
    if (!Expect(*resource, D3D12_RESOURCE_STATE_DEPTH_WRITE, "ClearDepthStencilView")) return;
    const auto rects_clipped = ClearRects(resource->layout(descriptor.subresource),
                                          static_cast<UINT>(rect_list.size()), rect_list.data());
    // Packing is done in place for each sample, with both flags passed along, because a clear may
    // select depth, stencil or both of a texel that holds the two together.
    Fill(*resource, descriptor.subresource, rects_clipped, [&](std::uint8_t* at) {
      PackDepthStencil(descriptor.format, (flags & D3D12_CLEAR_FLAG_DEPTH) != 0, depth,
                       (flags & D3D12_CLEAR_FLAG_STENCIL) != 0, stencil, at);
    });
    Mark(*resource, descriptor.subresource, "cleared");
  });
}

void CommandListObject::DiscardResource(ID3D12Resource* resource, const void*) {
  auto held = Use(resource);
  if (!held) return;
  Record([held] {
    if (!Expect(*held, D3D12_RESOURCE_STATE_RENDER_TARGET | D3D12_RESOURCE_STATE_DEPTH_WRITE, "DiscardResource")) {
      return;
    }
    // The bytes stay as they were; only the marks tell that the contents were discarded.
    Mark(*held, D3D12_RESOURCE_BARRIER_ALL_SUBRESOURCES, "discarded");
  });
}

Queue::Queue() : Tracked("command-queue") {
  System& s = Sys();
  {
    // The stall flag is read and the queue registered under one lock, so a concurrent
    // SetFenceStall either is seen here or finds the queue in the list.
    std::lock_guard lock(s.mutex);
    delay_ms_ = s.profile.fence_delay_ms;
    stalled_ = s.profile.fence_stall;
    s.queues.push_back(this);
  }
  // Started last, when the settings above are in place, because Run uses them at once.
  thread_ = std::thread([this] { Run(); });
}

Queue::~Queue() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  // The worker first finishes the queued work and stops early only at a stalled fence. What then
  // remains in work_, and what still awaited a fence, loses its pending marks below so that no
  // object stays marked by a queue that is gone.
  thread_.join();
  for (auto& use : awaiting_fence_) use->DropPending();
  for (auto& work : work_) {
    for (auto& use : work.uses) use->DropPending();
  }
  System& s = Sys();
  std::lock_guard lock(s.mutex);
  std::erase(s.queues, this);
}

void Queue::ExecuteCommandLists(UINT count, ID3D12CommandList* const* lists) {
  std::vector<Work> submitted;
  for (UINT i = 0; i < count; ++i) {
    // The cast goes through ID3D12GraphicsCommandList because that is the interface the list
    // object implements; a direct step from the base pointer is avoided.
    auto* list = static_cast<CommandListObject*>(static_cast<ID3D12GraphicsCommandList*>(lists[i]));
    if (list == nullptr || !list->closed()) {
      ReportError("ExecuteCommandLists of a command list that is not closed", 1007);
      return;
    }
    Work work;
    work.commands = list->commands;
    work.uses = list->uses;
    // The allocator is marked along with the resources, which is what AllocatorObject::Reset
    // checks.
    if (list->allocator) work.uses.push_back(list->allocator);
    for (auto& use : work.uses) use->AddPending();
    submitted.push_back(std::move(work));
  }
  {
    std::lock_guard lock(mutex_);
    // All lists of one call enter under one lock, so they stay together and in order even when
    // other threads submit to this queue.
    for (auto& work : submitted) work_.push_back(std::move(work));
  }
  changed_.notify_all();
}

void Queue::Enqueue(Command command, std::vector<std::shared_ptr<Tracked>> uses) {
  Work work;
  work.commands.push_back(std::move(command));
  work.uses = std::move(uses);
  // Marked before the work is visible to the worker, which could otherwise drop a mark that had
  // not been added yet.
  for (auto& use : work.uses) use->AddPending();
  {
    std::lock_guard lock(mutex_);
    work_.push_back(std::move(work));
  }
  changed_.notify_all();
}

HRESULT Queue::Signal(ID3D12Fence* fence, UINT64 value) {
  if (const HRESULT planned = PlannedResult("Signal"); FAILED(planned)) return planned;
  if (DeviceRemoved()) return DXGI_ERROR_DEVICE_REMOVED;
  auto held = Hold(static_cast<FenceObject*>(fence));
  if (!held) return E_INVALIDARG;
  // The signal takes its place in the same line as the commands, so it lands only after the work
  // submitted before it. Its work item has no uses of its own.
  Work work;
  work.fence = std::move(held);
  work.value = value;
  {
    std::lock_guard lock(mutex_);
    work_.push_back(std::move(work));
  }
  changed_.notify_all();
  return S_OK;
}

// The lock is held except while a work item runs or a fence lands, so submitters are not blocked
// by long commands. A stalled fence at the front holds back everything behind it, which keeps the
// submission order.
void Queue::Run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] {
      return stop_ || (!work_.empty() && !(stalled_ && work_.front().fence));
    });
    if (work_.empty() || (stalled_ && work_.front().fence)) {
      if (stop_) return;
      continue;
    }
    Work work = std::move(work_.front());
    work_.pop_front();
    // The item has left work_ but is not finished; without this flag WaitIdle would take an empty
    // line for an idle queue.
    busy_ = true;
    lock.unlock();
    if (!work.fence) {
      if (!DeviceRemoved()) {
        // Held for the whole item, so the inspection functions below never see a list half run.
        std::lock_guard exec(ExecutionMutex());
        for (auto& command : work.commands) command();
      }
      // The closures own references to resources; they are released here, before the queue's lock
      // is taken again.
      work.commands.clear();
      lock.lock();
      // Finished commands do not free their objects yet: the pending marks stay until a fence
      // signal shows the program that the work is done.
      for (auto& use : work.uses) awaiting_fence_.push_back(std::move(use));
    } else {
      if (delay_ms_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms_));
      lock.lock();
      // What the work used is free once the value lands: drop the marks first.
      std::vector<std::shared_ptr<Tracked>> done = std::move(awaiting_fence_);
      // A moved-from vector has no guaranteed contents, so it is emptied explicitly before new
      // uses are collected.
      awaiting_fence_.clear();
      lock.unlock();
      for (auto& use : done) use->DropPending();
      done.clear();
      // Landing comes after the marks are dropped because it can wake a thread that resets its
      // allocator at once, and that reset would be reported as too early. On a removed device the
      // value never lands.
      if (!DeviceRemoved()) work.fence->Land(work.value);
      lock.lock();
    }
    busy_ = false;
    changed_.notify_all();
  }
}

void Queue::WaitIdle() {
  std::unique_lock lock(mutex_);
  // A queue stopped at a stalled fence counts as idle; otherwise this would wait until someone
  // lifts the stall. The work behind that fence has then not run.
  changed_.wait(lock, [&] { return !busy_ && (work_.empty() || (stalled_ && work_.front().fence)); });
}

void Queue::SetStall(bool stalled) {
  {
    std::lock_guard lock(mutex_);
    stalled_ = stalled;
  }
  changed_.notify_all();
}

void SetFenceStall(bool stalled) {
  System& s = Sys();
  std::lock_guard lock(s.mutex);
  // Stored in the profile too, so that queues created later start with the same setting.
  s.profile.fence_stall = stalled;
  for (Queue* queue : s.queues) queue->SetStall(stalled);
}

void WaitQueuesIdle() {
  std::vector<std::shared_ptr<Queue>> queues;
  {
    System& s = Sys();
    std::lock_guard lock(s.mutex);
    for (Queue* queue : s.queues) {
      // The references keep the queues alive during the waits below, which happen after the system
      // lock is released so that other threads can take it meanwhile.
      if (auto held = Hold(queue)) queues.push_back(std::move(held));
    }
  }
  for (auto& queue : queues) queue->WaitIdle();
}

// Returns the tightly stored bytes of one subresource after the queues went idle, or an empty
// vector for a null resource or an index out of range.
std::vector<std::uint8_t> SubresourceBytes(ID3D12Resource* resource, UINT subresource) {
  WaitQueuesIdle();
  auto* object = static_cast<ResourceObject*>(resource);
  std::lock_guard exec(ExecutionMutex());
  if (object == nullptr || subresource >= object->subresource_count()) return {};
  const SubresourceLayout& layout = object->layout(subresource);
  return std::vector<std::uint8_t>(object->bytes() + layout.offset, object->bytes() + layout.offset + layout.size);
}

bool WriteSubresourceBytes(ID3D12Resource* resource, UINT subresource, const std::vector<std::uint8_t>& bytes) {
  WaitQueuesIdle();
  auto* object = static_cast<ResourceObject*>(resource);
  std::lock_guard exec(ExecutionMutex());
  if (object == nullptr || subresource >= object->subresource_count()) return false;
  const SubresourceLayout& layout = object->layout(subresource);
  // The size must match the stored layout exactly; a shorter or longer buffer is refused and
  // nothing is written.
  if (bytes.size() != layout.size) return false;
  std::memcpy(object->bytes() + layout.offset, bytes.data(), bytes.size());
  return true;
}

std::string SubresourceMark(ID3D12Resource* resource, UINT subresource) {
  WaitQueuesIdle();
  auto* object = static_cast<ResourceObject*>(resource);
  std::lock_guard exec(ExecutionMutex());
  if (object == nullptr || subresource >= object->marks.size()) return {};
  return object->marks[subresource];
}

// The resource must not be null. The state is the one left by the barriers that have run, not by
// those merely recorded or held behind a stalled fence.
D3D12_RESOURCE_STATES TrackedState(ID3D12Resource* resource) {
  WaitQueuesIdle();
  std::lock_guard exec(ExecutionMutex());
  return static_cast<ResourceObject*>(resource)->state;
}

}  // namespace d3d12::software
