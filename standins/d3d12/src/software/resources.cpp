/*
 * Gives the software device's resources and descriptor heaps their storage and addresses.
 * ResourceObject::Create gets the subresource offsets and byte total from LayoutsOf, then takes a
 * byte vector of its own or a window into a heap's. Descriptor heaps draw number ranges from a
 * counter and stay in a process-wide registry from construction to destruction, which
 * FindDescriptorHeap walks to turn a handle back into heap and slot. The registry mutex guards
 * that list; a heap's own mutex guards the reading of its slots in DescriptorKind.
 */
#include "software/resources.h"

#include <algorithm>
#include <atomic>

#include "software/formats.h"
#include "software/system.h"

namespace d3d12::software {
namespace {

// Both counters only grow, so a range is not reused after its owner dies and a stale handle cannot
// match a newer heap. Starting above zero leaves 0 free to mean no address.
std::atomic<UINT64> next_address{0x100000000ull};
std::atomic<SIZE_T> next_descriptor_base{0x10000000ull};

struct HeapRegistry {
  std::mutex mutex;
  // Non-owning pointers: the destructor of a heap takes its entry out.
  std::vector<DescriptorHeapObject*> heaps;
};

HeapRegistry& Heaps() {
  static HeapRegistry registry;
  return registry;
}

// Rounds up to a multiple of a nonzero alignment: 65537 becomes 131072 for 65536, and 0 stays 0.
UINT64 Align(UINT64 value, UINT64 alignment) { return (value + alignment - 1) / alignment * alignment; }

}  // namespace

// Recursive, so a thread that already holds it can call code that locks it again.
std::recursive_mutex& ExecutionMutex() {
  static std::recursive_mutex mutex;
  return mutex;
}

// An empty result means the description is rejected. Textures are ordered by slice, then mip, so a
// subresource index is mip + slice * mips, as in D3D12.
std::vector<SubresourceLayout> LayoutsOf(const D3D12_RESOURCE_DESC& desc, std::size_t& total) {
  std::vector<SubresourceLayout> layouts;
  total = 0;
  if (desc.Dimension == D3D12_RESOURCE_DIMENSION_BUFFER) {
    if (desc.Width == 0 || desc.Height != 1 || desc.Format != DXGI_FORMAT_UNKNOWN) return layouts;
    SubresourceLayout layout;
    layout.width = static_cast<std::uint32_t>(desc.Width);
    layout.height = 1;
    layout.block_columns = layout.width;
    layout.block_rows = 1;
    layout.row_bytes = desc.Width;
    layout.size = desc.Width;
    total = desc.Width;
    layouts.push_back(layout);
    return layouts;
  }
  if (desc.Dimension != D3D12_RESOURCE_DIMENSION_TEXTURE2D && desc.Dimension != D3D12_RESOURCE_DIMENSION_TEXTURE3D) {
    return layouts;
  }
  const FormatLayout format = LayoutOf(desc.Format);
  if (format.block_bytes == 0 || desc.Width == 0 || desc.Height == 0 || desc.Width > 16384 || desc.Height > 16384) {
    return layouts;
  }
  const std::uint32_t samples = desc.SampleDesc.Count == 0 ? 1 : desc.SampleDesc.Count;
  const bool volume = desc.Dimension == D3D12_RESOURCE_DIMENSION_TEXTURE3D;
  // DepthOrArraySize is a depth for volumes and an array length for 2D textures, so a volume has a
  // single slice.
  const std::uint32_t slices = volume ? 1 : std::max<std::uint32_t>(1, desc.DepthOrArraySize);
  std::uint32_t mips = desc.MipLevels;
  // Zero asks for the full chain: 1024x512 halves ten times to reach 1, giving 11 mips.
  if (mips == 0) {
    mips = 1;
    for (UINT64 size = std::max<UINT64>(desc.Width, desc.Height); size > 1; size >>= 1) ++mips;
  }
  for (std::uint32_t slice = 0; slice < slices; ++slice) {
    for (std::uint32_t mip = 0; mip < mips; ++mip) {
      SubresourceLayout layout;
      // The larger side outlasts the smaller, so sizes are held at 1: 8x2 at mip 3 shifts to 1x0
      // and is stored as 1x1.
      layout.width = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(desc.Width >> mip));
      layout.height = std::max<std::uint32_t>(1, desc.Height >> mip);
      layout.depth = volume ? std::max<std::uint32_t>(1, std::uint32_t{desc.DepthOrArraySize} >> mip) : 1;
      // Partial blocks count as whole ones: with 4-texel blocks, a width of 10 takes (10 + 3) / 4
      // = 3 columns.
      layout.block_columns = (layout.width + format.block_size - 1) / format.block_size;
      layout.block_rows = (layout.height + format.block_size - 1) / format.block_size;
      // Rows are tight, without D3D12's 256-byte copy pitch, and hold all samples: 256 columns of
      // 4 bytes at 4 samples take 4096 bytes.
      layout.row_bytes = std::size_t{layout.block_columns} * format.block_bytes * samples;
      layout.size = layout.row_bytes * layout.block_rows * layout.depth;
      layout.offset = total;
      total += layout.size;
      layouts.push_back(layout);
    }
  }
  return layouts;
}

HeapObject::HeapObject(const D3D12_HEAP_DESC& desc)
    : Tracked("heap"), desc_(desc), memory_(std::make_shared<std::vector<std::uint8_t>>(desc.SizeInBytes)) {}

ResourceObject::ResourceObject() : Tracked("resource") {}

std::shared_ptr<ResourceObject> ResourceObject::Create(const D3D12_HEAP_PROPERTIES& heap,
                                                       const D3D12_RESOURCE_DESC& desc, D3D12_RESOURCE_STATES initial,
                                                       const D3D12_CLEAR_VALUE* clear,
                                                       std::shared_ptr<HeapObject> placed_heap, UINT64 heap_offset,
                                                       HRESULT& result) {
  // Set to failure up front, so every early return below reports it; success is stored only at the
  // end.
  result = E_INVALIDARG;
  std::size_t total = 0;
  std::vector<SubresourceLayout> layouts = LayoutsOf(desc, total);
  if (layouts.empty()) return nullptr;
  const bool buffer = desc.Dimension == D3D12_RESOURCE_DIMENSION_BUFFER;
  if (!buffer && heap.Type != D3D12_HEAP_TYPE_DEFAULT) return nullptr;
  // D3D12 ties upload heaps to the generic-read state and readback heaps to copy-dest.
  if (heap.Type == D3D12_HEAP_TYPE_UPLOAD && initial != D3D12_RESOURCE_STATE_GENERIC_READ) return nullptr;
  if (heap.Type == D3D12_HEAP_TYPE_READBACK && initial != D3D12_RESOURCE_STATE_COPY_DEST) return nullptr;
  if (desc.SampleDesc.Count > 1 && (desc.Flags & (D3D12_RESOURCE_FLAG_ALLOW_RENDER_TARGET |
                                                  D3D12_RESOURCE_FLAG_ALLOW_DEPTH_STENCIL)) == 0) {
    return nullptr;
  }
  auto resource = std::make_shared<ResourceObject>();
  resource->desc_ = desc;
  resource->heap_type_ = heap.Type;
  if (clear != nullptr) resource->clear_ = *clear;
  resource->layouts_ = std::move(layouts);
  resource->size_ = total;
  if (placed_heap) {
    // Placement is at 64 KiB steps and may end exactly at the heap's end: 65536 bytes at offset
    // 65536 fit a heap of 131072.
    if (heap_offset % 65536 != 0 || heap_offset + total > placed_heap->memory()->size()) return nullptr;
    // The bytes are shared with the heap, so placed resources whose ranges overlap see each
    // other's writes.
    resource->memory_ = placed_heap->memory();
    resource->offset_ = heap_offset;
    resource->heap_ = std::move(placed_heap);
  } else {
    resource->memory_ = std::make_shared<std::vector<std::uint8_t>>(total);
  }
  resource->marks.assign(resource->layouts_.size(), std::string());
  resource->state = initial;
  // Textures keep address 0. Rounding keeps buffer addresses 64 KiB aligned: a 100-byte buffer
  // still advances the counter by 65536.
  if (buffer) resource->address_ = next_address.fetch_add(Align(total, 65536));
  result = S_OK;
  return resource;
}

// Hands out a pointer into the live bytes, so there is nothing to copy back on Unmap and the read
// range is ignored. After the null check, a failure leaves `*data` null.
HRESULT ResourceObject::Map(UINT subresource, const D3D12_RANGE*, void** data) {
  if (data == nullptr) return E_POINTER;
  *data = nullptr;
  if (heap_type_ != D3D12_HEAP_TYPE_UPLOAD && heap_type_ != D3D12_HEAP_TYPE_READBACK) return E_INVALIDARG;
  if (subresource != 0) return E_INVALIDARG;
  if (const HRESULT planned = PlannedResult("Map"); FAILED(planned)) return planned;
  *data = bytes();
  return S_OK;
}

DescriptorHeapObject::DescriptorHeapObject(const D3D12_DESCRIPTOR_HEAP_DESC& desc)
    : Tracked("descriptor-heap"), slots(desc.NumDescriptors), desc_(desc) {
  // The extra slot keeps the one-past-the-end handle out of the next heap's range. 1000
  // descriptors need 1001 * 32 = 32032 bytes, rounded up to 1 MiB.
  const SIZE_T span = Align((SIZE_T{desc.NumDescriptors} + 1) * kIncrement, 1u << 20);
  cpu_base_ = next_descriptor_base.fetch_add(span);
  HeapRegistry& registry = Heaps();
  std::lock_guard lock(registry.mutex);
  // Registered last, once the slots and the base are set, because lookups on other threads can
  // find the heap from here on.
  registry.heaps.push_back(this);
}

DescriptorHeapObject::~DescriptorHeapObject() {
  HeapRegistry& registry = Heaps();
  std::lock_guard lock(registry.mutex);
  // Without this, later lookups would follow a dangling pointer.
  std::erase(registry.heaps, this);
}

D3D12_GPU_DESCRIPTOR_HANDLE DescriptorHeapObject::GetGPUDescriptorHandleForHeapStart() {
  if ((desc_.Flags & D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE) == 0) return {0};
  // The shift gives GPU handles different numbers from CPU ones: base 0x10000000 becomes
  // 0x1000000000. Slots are still 32 apart, as the increment is added after the shift.
  return {UINT64{cpu_base_} << 8};
}

std::shared_ptr<DescriptorHeapObject> FindDescriptorHeap(D3D12_GPU_DESCRIPTOR_HANDLE handle, UINT& slot) {
  HeapRegistry& registry = Heaps();
  std::lock_guard lock(registry.mutex);
  for (DescriptorHeapObject* heap : registry.heaps) {
    const UINT64 base = heap->GetGPUDescriptorHandleForHeapStart().ptr;
    // A base of 0 marks a heap that is not shader-visible; it must be skipped, since no handle is
    // below 0.
    if (heap->released() || base == 0 || handle.ptr < base) continue;
    const UINT64 index = (handle.ptr - base) / DescriptorHeapObject::kIncrement;
    // For a heap of 10, base + 96 is slot 3, base + 100 falls between slots and base + 320 is past
    // the end. `slot` is written only on a match.
    if ((handle.ptr - base) % DescriptorHeapObject::kIncrement != 0 || index >= heap->slots.size()) continue;
    slot = static_cast<UINT>(index);
    return Hold(heap);
  }
  return nullptr;
}

// Same search over CPU handles, with no visibility test because every heap has a CPU base.
std::shared_ptr<DescriptorHeapObject> FindDescriptorHeap(D3D12_CPU_DESCRIPTOR_HANDLE handle, UINT& slot) {
  HeapRegistry& registry = Heaps();
  std::lock_guard lock(registry.mutex);
  for (DescriptorHeapObject* heap : registry.heaps) {
    if (heap->released()) continue;
    const SIZE_T base = heap->GetCPUDescriptorHandleForHeapStart().ptr;
    if (handle.ptr < base) continue;
    const SIZE_T index = (handle.ptr - base) / DescriptorHeapObject::kIncrement;
    if ((handle.ptr - base) % DescriptorHeapObject::kIncrement != 0 || index >= heap->slots.size()) continue;
    slot = static_cast<UINT>(index);
    return Hold(heap);
  }
  return nullptr;
}

std::string DescriptorKind(ID3D12DescriptorHeap* heap, UINT slot) {
  // Declared before the lock, so the heap outlives the hold on its mutex. A failed hold, a slot
  // out of range and an unwritten slot all give an empty string.
  auto held = Hold(static_cast<DescriptorHeapObject*>(heap));
  if (!held) return {};
  std::lock_guard lock(held->mutex);
  if (slot >= held->slots.size()) return {};
  const Descriptor& descriptor = held->slots[slot];
  switch (descriptor.kind) {
    case Descriptor::Kind::kRenderTarget: return "render-target";
    case Descriptor::Kind::kDepthStencil: return "depth-stencil";
    case Descriptor::Kind::kShaderResource: return descriptor.null_view ? "null-shader-resource" : "shader-resource";
    case Descriptor::Kind::kUnorderedAccess: return "unordered-access";
    case Descriptor::Kind::kSampler: return "sampler";
    case Descriptor::Kind::kNone: break;
  }
  return {};
}

}  // namespace d3d12::software
