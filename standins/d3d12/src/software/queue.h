/*
 * Declares how D3D12 calls turn into work for a software queue's own thread. Recording calls fill
 * a command list's bindings and append closures to its command vector, with shared pointers to the
 * objects they need kept beside them. The queue holds work items in a deque under one mutex, and
 * an item can carry commands, a fence signal or both. As D3D12 requires, a list is closed before
 * it is executed and reset before it records again.
 */
#pragma once
// The direct queue with its thread, fences, command allocators and command
// lists of the software device. A command list records closures; the queue
// thread runs them in submission order and lands fence signals after them.

#include <array>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "software/objects.h"
#include "software/pipeline.h"
#include "software/resources.h"

namespace d3d12::software {

class FenceObject final : public ID3D12Fence, public Tracked {
 public:
  explicit FenceObject(UINT64 initial);
  QK_SOFTWARE_UNKNOWN(ID3D12Fence)
  UINT64 GetCompletedValue() override;
  // A value already reached has to set the event at once, since no later signal is bound to come.
  HRESULT SetEventOnCompletion(UINT64 value, HANDLE event) override;
  // The CPU-side signal of the fence interface. Queue::Signal differs in that its value must wait
  // for the work submitted before it.
  HRESULT Signal(UINT64 value) override;
  void Land(UINT64 value);

 private:
  // Application threads and the queue thread both reach the value and the waits, so the two change
  // under one lock.
  std::mutex mutex_;
  UINT64 value_;
  // A list of pairs, not a map by value, so several events can wait for the same value.
  std::vector<std::pair<UINT64, HANDLE>> waits_;
};

class AllocatorObject final : public ID3D12CommandAllocator, public Tracked {
 public:
  AllocatorObject() : Tracked("command-allocator") {}
  QK_SOFTWARE_UNKNOWN(ID3D12CommandAllocator)
  HRESULT Reset() override;
};

using Command = std::function<void()>;

// What a command list has bound for its next draw or dispatch.
struct Bindings {
  // One root parameter's argument. The root signature decides which of the three payloads applies;
  // `set` tells a parameter that was never bound from one bound to zero.
  struct Argument {
    bool set = false;
    UINT64 table = 0;                 // a descriptor table's GPU handle
    D3D12_GPU_VIRTUAL_ADDRESS address = 0;  // a root constant buffer
    std::vector<UINT> values;         // root constants
  };
  // Graphics and compute roots are separate in D3D12, so binding one leaves the other's arguments
  // alone, while the pipeline and the descriptor heaps below serve both.
  std::shared_ptr<RootSignatureObject> graphics_root, compute_root;
  std::vector<Argument> graphics_arguments, compute_arguments;
  std::shared_ptr<PipelineStateObject> pipeline;
  std::shared_ptr<DescriptorHeapObject> view_heap, sampler_heap;
  std::vector<D3D12_CPU_DESCRIPTOR_HANDLE> targets;
  // Drawing without a depth view is legal, so a flag records its presence and `depth` means
  // something only while it is true.
  bool depth_bound = false;
  D3D12_CPU_DESCRIPTOR_HANDLE depth{};
  D3D12_VIEWPORT viewport{};
  D3D12_RECT scissor{};
  D3D_PRIMITIVE_TOPOLOGY topology = D3D_PRIMITIVE_TOPOLOGY_UNDEFINED;
  std::vector<D3D12_VERTEX_BUFFER_VIEW> vertex_buffers;
  std::array<FLOAT, 4> blend_factor{};
  UINT stencil_reference = 0;
  // As with depth, the view below counts only while this is true.
  bool index_bound = false;
  D3D12_INDEX_BUFFER_VIEW index_buffer{};
};

class CommandListObject final : public ID3D12GraphicsCommandList, public Tracked {
 public:
  explicit CommandListObject(std::shared_ptr<AllocatorObject> allocator);
  QK_SOFTWARE_UNKNOWN(ID3D12GraphicsCommandList)
  D3D12_COMMAND_LIST_TYPE GetType() override { return D3D12_COMMAND_LIST_TYPE_DIRECT; }
  HRESULT Close() override;
  HRESULT Reset(ID3D12CommandAllocator* allocator, ID3D12PipelineState* initial_state) override;
  void CopyBufferRegion(ID3D12Resource* destination, UINT64 destination_offset, ID3D12Resource* source,
                        UINT64 source_offset, UINT64 bytes) override;
  void CopyTextureRegion(const D3D12_TEXTURE_COPY_LOCATION* destination, UINT x, UINT y, UINT z,
                         const D3D12_TEXTURE_COPY_LOCATION* source, const D3D12_BOX* source_box) override;
  void CopyResource(ID3D12Resource* destination, ID3D12Resource* source) override;
  void ResolveSubresource(ID3D12Resource* destination, UINT destination_subresource, ID3D12Resource* source,
                          UINT source_subresource, DXGI_FORMAT format) override;
  void ResourceBarrier(UINT count, const D3D12_RESOURCE_BARRIER* barriers) override;
  // In D3D12 a rectangle count of zero clears the whole view.
  void ClearDepthStencilView(D3D12_CPU_DESCRIPTOR_HANDLE view, D3D12_CLEAR_FLAGS flags, FLOAT depth, UINT8 stencil,
                             UINT rect_count, const D3D12_RECT* rects) override;
  void ClearRenderTargetView(D3D12_CPU_DESCRIPTOR_HANDLE view, const FLOAT color[4], UINT rect_count,
                             const D3D12_RECT* rects) override;
  void DiscardResource(ID3D12Resource* resource, const void* region) override;
  void ResolveSubresourceRegion(ID3D12Resource* destination, UINT destination_subresource, UINT x, UINT y,
                                ID3D12Resource* source, UINT source_subresource, D3D12_RECT* source_rect,
                                DXGI_FORMAT format, D3D12_RESOLVE_MODE mode) override;
  void SetGraphicsRootSignature(ID3D12RootSignature* root_signature) override;
  void SetComputeRootSignature(ID3D12RootSignature* root_signature) override;
  void SetPipelineState(ID3D12PipelineState* pipeline) override;
  void SetDescriptorHeaps(UINT count, ID3D12DescriptorHeap* const* heaps) override;
  void SetGraphicsRootDescriptorTable(UINT parameter, D3D12_GPU_DESCRIPTOR_HANDLE base) override;
  void SetComputeRootDescriptorTable(UINT parameter, D3D12_GPU_DESCRIPTOR_HANDLE base) override;
  void SetGraphicsRootConstantBufferView(UINT parameter, D3D12_GPU_VIRTUAL_ADDRESS address) override;
  // `count` and `first` are in 32-bit values, not bytes: two values at `first` 4 replace constants
  // 4 and 5 of the parameter.
  void SetGraphicsRoot32BitConstants(UINT parameter, UINT count, const void* values, UINT first) override;
  void SetComputeRoot32BitConstants(UINT parameter, UINT count, const void* values, UINT first) override;
  // With `single_range` true, `targets` points to one handle and the others follow it at the
  // descriptor increment: for a count of 3 and an increment of 32 they are h, h+32 and h+64.
  // Otherwise it points to `count` separate handles.
  void OMSetRenderTargets(UINT count, const D3D12_CPU_DESCRIPTOR_HANDLE* targets, BOOL single_range,
                          const D3D12_CPU_DESCRIPTOR_HANDLE* depth_stencil) override;
  void RSSetViewports(UINT count, const D3D12_VIEWPORT* viewports) override;
  void RSSetScissorRects(UINT count, const D3D12_RECT* rects) override;
  void IASetPrimitiveTopology(D3D_PRIMITIVE_TOPOLOGY topology) override;
  void OMSetBlendFactor(const FLOAT factor[4]) override;
  void OMSetStencilRef(UINT reference) override;
  void IASetVertexBuffers(UINT first_slot, UINT count, const D3D12_VERTEX_BUFFER_VIEW* views) override;
  void IASetIndexBuffer(const D3D12_INDEX_BUFFER_VIEW* view) override;
  void DrawInstanced(UINT vertices, UINT instances, UINT first_vertex, UINT first_instance) override;
  // `base_vertex` is signed and is added to the fetched index: index 3 with a base of -1 reads
  // vertex 2.
  void DrawIndexedInstanced(UINT indices, UINT instances, UINT first_index, INT base_vertex,
                            UINT first_instance) override;
  void Dispatch(UINT x, UINT y, UINT z) override;

  bool closed() const { return closed_; }
  // The recorded work and the objects it uses, for one submission.
  std::vector<Command> commands;
  // Held as their common base, so resources and descriptor heaps fit in one vector. The shared
  // ownership keeps them alive until the work is done with them.
  std::vector<std::shared_ptr<Tracked>> uses;
  std::shared_ptr<AllocatorObject> allocator;

 private:
  // Records a command; an invalid call (known at record time) is an error at once.
  void Record(Command command) { commands.push_back(std::move(command)); }
  // Goes from the raw interface pointer to shared ownership, which a closure can capture to keep
  // the resource alive until it runs.
  std::shared_ptr<ResourceObject> Use(ID3D12Resource* resource);
  // Checks the bindings of a draw or dispatch and records its log entry.
  void RecordWork(bool compute, bool indexed, UINT a, UINT b, UINT c, INT d, UINT e);
  // Common to tables, constant buffers and root constants; `compute` picks the argument vector and
  // `first` matters for root constants.
  void SetArgument(bool compute, UINT parameter, const Bindings::Argument& argument, UINT first);
  Bindings bindings_;
  // Starts false because a D3D12 command list is created open for recording.
  bool closed_ = false;
  // Most recording calls return void, so a failure has to be remembered until a call with an
  // HRESULT, in D3D12 Close, can report it.
  bool record_error_ = false;
};

class Queue final : public ID3D12CommandQueue, public Tracked {
 public:
  Queue();
  // The thread must be stopped and joined here: destroying a joinable std::thread ends the
  // process.
  ~Queue() override;
  QK_SOFTWARE_UNKNOWN(ID3D12CommandQueue)
  void ExecuteCommandLists(UINT count, ID3D12CommandList* const* lists) override;
  HRESULT Signal(ID3D12Fence* fence, UINT64 value) override;

  void WaitIdle();
  void SetStall(bool stalled);
  // Queue work that is no command list (a swap chain's present), in order.
  void Enqueue(Command command, std::vector<std::shared_ptr<Tracked>> uses);

 private:
  // One step of the queue. Keeping commands and signals in the same deque is what orders them: a
  // signal of 5 queued behind a list must not show 5 before that list has run.
  struct Work {
    std::vector<Command> commands;
    std::vector<std::shared_ptr<Tracked>> uses;
    std::shared_ptr<FenceObject> fence;  // a signal when set
    // Meaningful only when `fence` is set.
    UINT64 value = 0;
  };
  void Run();
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Work> work_;
  // An empty deque alone does not prove the queue idle, as an item already taken from it may still
  // be running.
  bool busy_ = false;
  bool stop_ = false;
  bool stalled_ = false;
  std::uint32_t delay_ms_ = 0;
  std::vector<std::shared_ptr<Tracked>> awaiting_fence_;
  // Declared last, so the mutex, condition variable and flags exist before the thread can start
  // and outlive the thread object.
  std::thread thread_;
};

// A flip-model swap chain presenting through `queue` to a registered window.
HRESULT CreateSwapChain(IUnknown* queue, HWND window, const DXGI_SWAP_CHAIN_DESC1* desc, IDXGISwapChain3** out);

}  // namespace d3d12::software
