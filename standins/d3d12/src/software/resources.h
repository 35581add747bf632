#pragma once
// Resources, heaps and descriptor heaps of the software device.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "software/objects.h"

namespace d3d12::software {

// Held while the queue thread executes work and while inspection reads bytes
// or states, so both see whole commands.
std::recursive_mutex& ExecutionMutex();

struct SubresourceLayout {
  std::size_t offset = 0;  // within the resource's bytes
  std::uint32_t width = 0, height = 0, depth = 1;
  std::uint32_t block_columns = 0, block_rows = 0;  // tight rows of blocks
  std::size_t row_bytes = 0;                        // block_columns x block bytes x samples
  std::size_t size = 0;
};

class HeapObject final : public ID3D12Heap, public Tracked {
 public:
  explicit HeapObject(const D3D12_HEAP_DESC& desc);
  QK_SOFTWARE_UNKNOWN(ID3D12Heap)
  D3D12_HEAP_DESC GetDesc() override { return desc_; }
  const std::shared_ptr<std::vector<std::uint8_t>>& memory() const { return memory_; }

 private:
  D3D12_HEAP_DESC desc_;
  std::shared_ptr<std::vector<std::uint8_t>> memory_;
};

class ResourceObject final : public ID3D12Resource, public Tracked {
 public:
  // Null with `result` set for a description the device does not store.
  static std::shared_ptr<ResourceObject> Create(const D3D12_HEAP_PROPERTIES& heap, const D3D12_RESOURCE_DESC& desc,
                                                D3D12_RESOURCE_STATES initial, const D3D12_CLEAR_VALUE* clear,
                                                std::shared_ptr<HeapObject> placed_heap, UINT64 heap_offset,
                                                HRESULT& result);
  ResourceObject();
  QK_SOFTWARE_UNKNOWN(ID3D12Resource)
  HRESULT Map(UINT subresource, const D3D12_RANGE* read_range, void** data) override;
  void Unmap(UINT, const D3D12_RANGE*) override {}
  D3D12_RESOURCE_DESC GetDesc() override { return desc_; }
  D3D12_GPU_VIRTUAL_ADDRESS GetGPUVirtualAddress() override { return address_; }

  const D3D12_RESOURCE_DESC& desc() const { return desc_; }
  D3D12_HEAP_TYPE heap_type() const { return heap_type_; }
  bool is_buffer() const { return desc_.Dimension == D3D12_RESOURCE_DIMENSION_BUFFER; }
  UINT samples() const { return desc_.SampleDesc.Count == 0 ? 1 : desc_.SampleDesc.Count; }
  std::uint32_t subresource_count() const { return static_cast<std::uint32_t>(layouts_.size()); }
  const SubresourceLayout& layout(UINT subresource) const { return layouts_[subresource]; }
  std::uint8_t* bytes() { return memory_->data() + offset_; }
  std::size_t size() const { return size_; }
  const std::optional<D3D12_CLEAR_VALUE>& clear_value() const { return clear_; }

  // Queue-thread state: guarded by the execution mutex.
  D3D12_RESOURCE_STATES state = D3D12_RESOURCE_STATE_COMMON;
  std::vector<std::string> marks;

 private:
  D3D12_RESOURCE_DESC desc_{};
  D3D12_HEAP_TYPE heap_type_ = D3D12_HEAP_TYPE_DEFAULT;
  std::optional<D3D12_CLEAR_VALUE> clear_;
  std::shared_ptr<std::vector<std::uint8_t>> memory_;
  std::size_t offset_ = 0;
  std::size_t size_ = 0;
  std::vector<SubresourceLayout> layouts_;
  D3D12_GPU_VIRTUAL_ADDRESS address_ = 0;
  std::shared_ptr<HeapObject> heap_;  // a placed resource keeps its heap's memory
};

// The subresource layouts of a texture or buffer description; empty when the
// format or dimension is not stored.
std::vector<SubresourceLayout> LayoutsOf(const D3D12_RESOURCE_DESC& desc, std::size_t& total);

struct Descriptor {
  enum class Kind { kNone, kRenderTarget, kDepthStencil, kShaderResource, kUnorderedAccess, kSampler } kind = Kind::kNone;
  bool null_view = false;  // a shader view of no resource
  std::weak_ptr<ResourceObject> resource;
  DXGI_FORMAT format = DXGI_FORMAT_UNKNOWN;
  UINT subresource = 0;
};

class DescriptorHeapObject final : public ID3D12DescriptorHeap, public Tracked {
 public:
  static constexpr UINT kIncrement = 32;
  explicit DescriptorHeapObject(const D3D12_DESCRIPTOR_HEAP_DESC& desc);
  ~DescriptorHeapObject() override;
  QK_SOFTWARE_UNKNOWN(ID3D12DescriptorHeap)
  D3D12_DESCRIPTOR_HEAP_DESC GetDesc() override { return desc_; }
  D3D12_CPU_DESCRIPTOR_HANDLE GetCPUDescriptorHandleForHeapStart() override { return {cpu_base_}; }
  D3D12_GPU_DESCRIPTOR_HANDLE GetGPUDescriptorHandleForHeapStart() override;

  std::mutex mutex;
  std::vector<Descriptor> slots;

 private:
  D3D12_DESCRIPTOR_HEAP_DESC desc_;
  SIZE_T cpu_base_ = 0;
};

// The buffer whose GPU addresses hold `address`, with the offset into it; null for none.
std::shared_ptr<ResourceObject> FindBuffer(D3D12_GPU_VIRTUAL_ADDRESS address, std::size_t& offset);
// The shader-visible heap and slot of a GPU descriptor handle; null when no live heap holds it.
std::shared_ptr<DescriptorHeapObject> FindDescriptorHeap(D3D12_GPU_DESCRIPTOR_HANDLE handle, UINT& slot);

// The heap and slot of a CPU descriptor handle; null when no live heap holds it.
std::shared_ptr<DescriptorHeapObject> FindDescriptorHeap(D3D12_CPU_DESCRIPTOR_HANDLE handle, UINT& slot);

}  // namespace d3d12::software
