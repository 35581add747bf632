// The software device, its info queue and debug interface, the DXGI factory
// and adapters, and the entry points.

#include <algorithm>
#include <cstring>

#include "software/formats.h"
#include "software/pipeline.h"
#include "software/queue.h"
#include "software/resources.h"
#include "software/system.h"

namespace d3d12::software {

// Hands out the simulated device and everything made from it. Control enters through the exported
// functions at the end, and each created object passes through Hand, which publishes it and
// answers the requested interface. Most creation calls first ask PlannedResult, so a planned
// failure wins over argument checks. Views are written straight into heap slots under the heap's
// mutex, where recorded draws read them later. Problems in calls that return nothing go to
// ReportError, which feeds the shared error list and the info queues; a device has such a queue
// only if the debug layer was enabled before it was created.
class InfoQueueObject final : public ID3D12InfoQueue, public Tracked {
 public:
  // The shared list keeps a raw pointer to this queue, so the destructor has to take it out again.
  // The limit is read once, so a later change of the profile does not reach a queue that already
  // exists.
  InfoQueueObject() : Tracked("info-queue") {
    System& s = Sys();
    std::lock_guard lock(s.mutex);
    limit_ = s.profile.info_queue_limit;
    s.info_queues.push_back(this);
  }
  // Leaves the list under the mutex that StoreInfoMessage holds while it walks the same list, so
  // that walk does not meet a queue whose members are already gone.
  ~InfoQueueObject() override {
    System& s = Sys();
    std::lock_guard lock(s.mutex);
    std::erase(s.info_queues, this);
  }
  QK_SOFTWARE_UNKNOWN(ID3D12InfoQueue)

  HRESULT GetMessage(UINT64 index, D3D12_MESSAGE* message, SIZE_T* length) override {
    // Meant to be called twice: with a null message it only stores the needed size and returns
    // S_FALSE, then the caller comes back with a buffer of that size. An index past the last
    // stored message is E_INVALIDARG in both calls.
    std::lock_guard lock(mutex_);
    if (length == nullptr || index >= messages_.size()) return E_INVALIDARG;
    const InfoMessage& stored = messages_[index];
    // The text travels in the same buffer, directly behind the structure, with one byte for its
    // terminating zero. A text of 5 characters needs the structure's size plus 6.
    const SIZE_T needed = sizeof(D3D12_MESSAGE) + stored.text.size() + 1;
    if (message == nullptr) {
      *length = needed;
      return S_FALSE;
    }
    if (*length < needed) return E_INVALIDARG;
    // The description points into the caller's own buffer, so it stays valid after
    // ClearStoredMessages.
    auto* text = reinterpret_cast<char*>(message + 1);
    std::memcpy(text, stored.text.c_str(), stored.text.size() + 1);
    message->Category = stored.category;
    message->Severity = stored.severity;
    message->ID = static_cast<D3D12_MESSAGE_ID>(stored.id);
    message->pDescription = text;
    // The length counts the terminating zero, so 5 characters are reported as 6.
    message->DescriptionByteLength = stored.text.size() + 1;
    return S_OK;
  }
  UINT64 GetNumMessagesDiscardedByMessageCountLimit() override {
    std::lock_guard lock(mutex_);
    return discarded_;
  }
  UINT64 GetNumStoredMessages() override {
    std::lock_guard lock(mutex_);
    return messages_.size();
  }
  // No retrieval filter is kept, so all stored messages pass.
  UINT64 GetNumStoredMessagesAllowedByRetrievalFilter() override { return GetNumStoredMessages(); }
  // The discard count restarts too, so it tells the losses since the last clear.
  void ClearStoredMessages() override {
    std::lock_guard lock(mutex_);
    messages_.clear();
    discarded_ = 0;
  }
  // A full queue keeps its oldest messages and drops the new one, counting it. With a limit of 2,
  // the third message is lost and the discard count becomes 1.
  void Store(const InfoMessage& message) {
    std::lock_guard lock(mutex_);
    if (messages_.size() >= limit_) {
      ++discarded_;
      return;
    }
    messages_.push_back(message);
  }

 private:
  std::mutex mutex_;
  std::vector<InfoMessage> messages_;
  UINT64 discarded_ = 0;
  // The constructor replaces this value with the profile's limit.
  UINT64 limit_ = 1024;
};

namespace {

// Publishes the object first and then looks at the request; both refusing paths call Release so
// that the unwanted object does not stay published. A null out pointer is not an error: S_FALSE is
// a success code and tells the caller that creation would have worked.
template <typename Interface, typename Object>
HRESULT Hand(const std::shared_ptr<Object>& object, REFIID riid, void** out) {
  Tracked::Publish(object);
  if (out == nullptr) {
    object->Release();
    return S_FALSE;
  }
  // Only the object's main interface and IUnknown are answered here. QueryOther is not asked, so
  // creating a device directly as ID3D12InfoQueue gives E_NOINTERFACE.
  if (riid == Interface::kIid || riid == IUnknown::kIid) {
    *out = static_cast<Interface*>(object.get());
    return S_OK;
  }
  *out = nullptr;
  object->Release();
  return E_NOINTERFACE;
}

// Builds the first support mask from the format's layout. Zero stands for an unsupported format,
// and CheckFeatureSupport turns it into E_FAIL.
UINT SupportOf(DXGI_FORMAT format) {
  if (!Sys().profile.format_support) return 0;
  const FormatLayout layout = LayoutOf(format);
  if (layout.block_bytes == 0) return 0;
  // Depth formats leave early, so they report neither sampling nor colour target use.
  if (layout.depth) return D3D12_FORMAT_SUPPORT1_TEXTURE2D | D3D12_FORMAT_SUPPORT1_DEPTH_STENCIL;
  UINT support = D3D12_FORMAT_SUPPORT1_TEXTURE2D | D3D12_FORMAT_SUPPORT1_SHADER_SAMPLE | D3D12_FORMAT_SUPPORT1_MIP;
  // A block size of 1 means that each texel is stored by itself. Block-compressed formats skip
  // this step and can be sampled but not rendered to.
  if (layout.block_size == 1) {
    support |= D3D12_FORMAT_SUPPORT1_RENDER_TARGET | D3D12_FORMAT_SUPPORT1_BLENDABLE |
               D3D12_FORMAT_SUPPORT1_MULTISAMPLE_RENDERTARGET | D3D12_FORMAT_SUPPORT1_MULTISAMPLE_RESOLVE;
  }
  return support;
}

// In the creation methods only Hand writes the out pointer, so an early return leaves the caller's
// variable as it was. The methods that write descriptors return nothing and leave the slot
// unchanged when they report an error.
class DeviceObject final : public ID3D12Device, public Tracked {
 public:
  DeviceObject() : Tracked("device") {
    {
      // This scope ends before the info queue is built, because the queue's constructor locks the
      // same mutex.
      System& s = Sys();
      std::lock_guard lock(s.mutex);
      ++s.devices;
    }
    // The flag is read only here, so enabling the debug layer later does not give an existing
    // device a queue.
    if (Sys().debug_layer) info_queue_ = Hold(Tracked::Publish(std::make_shared<InfoQueueObject>()));
  }
  QK_SOFTWARE_UNKNOWN(ID3D12Device)

  HRESULT QueryOther(REFIID riid, void** out) override {
    // The info queue is a separate object that can outlive the device, so the device answers with
    // the queue and not with itself. Without the debug layer there is no queue and the request
    // ends in E_NOINTERFACE.
    if (riid == ID3D12InfoQueue::kIid && info_queue_) return Answer(static_cast<ID3D12InfoQueue*>(info_queue_.get()),
                                                                  info_queue_.get(), out);
    *out = nullptr;
    return E_NOINTERFACE;
  }
  void OnFinalRelease() override {
    // The device's own reference; an application reference keeps the queue alive.
    if (info_queue_) info_queue_->Release();
    // Once the pointer is empty, QueryOther no longer offers the queue.
    info_queue_.reset();
  }

  HRESULT CreateCommandQueue(const D3D12_COMMAND_QUEUE_DESC* desc, REFIID riid, void** out) override {
    if (const HRESULT planned = PlannedResult("CreateCommandQueue"); FAILED(planned)) return planned;
    // Only direct queues exist here; the allocator and the command list keep to the same rule.
    if (desc == nullptr || desc->Type != D3D12_COMMAND_LIST_TYPE_DIRECT) return E_INVALIDARG;
    return Hand<ID3D12CommandQueue>(std::make_shared<Queue>(), riid, out);
  }
  HRESULT CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE type, REFIID riid, void** out) override {
    if (const HRESULT planned = PlannedResult("CreateCommandAllocator"); FAILED(planned)) return planned;
    if (type != D3D12_COMMAND_LIST_TYPE_DIRECT) return E_INVALIDARG;
    return Hand<ID3D12CommandAllocator>(std::make_shared<AllocatorObject>(), riid, out);
  }
  // The pipeline state parameter is unnamed and unused, so a caller that passes one must still
  // call SetPipelineState on the list before it draws.
  HRESULT CreateCommandList(UINT, D3D12_COMMAND_LIST_TYPE type, ID3D12CommandAllocator* allocator,
                            ID3D12PipelineState*, REFIID riid, void** out) override {
    if (const HRESULT planned = PlannedResult("CreateCommandList"); FAILED(planned)) return planned;
    if (type != D3D12_COMMAND_LIST_TYPE_DIRECT || allocator == nullptr) return E_INVALIDARG;
    auto list = std::make_shared<CommandListObject>(Hold(static_cast<AllocatorObject*>(allocator)));
    return Hand<ID3D12GraphicsCommandList>(list, riid, out);
  }
  // The data block is both question and answer: some features read fields that the caller filled
  // in. Its size must match the feature's structure exactly, or nothing is written.
  HRESULT CheckFeatureSupport(D3D12_FEATURE feature, void* data, UINT size) override {
    if (const HRESULT planned = PlannedResult("CheckFeatureSupport"); FAILED(planned)) return planned;
    if (data == nullptr) return E_INVALIDARG;
    const Profile& profile = Sys().profile;
    switch (feature) {
      case D3D12_FEATURE_SHADER_MODEL: {
        if (size != sizeof(D3D12_FEATURE_DATA_SHADER_MODEL)) return E_INVALIDARG;
        auto* model = static_cast<D3D12_FEATURE_DATA_SHADER_MODEL*>(data);
        // The caller passes the highest model it knows and gets the lower of the two. Asking for
        // 6.6 on a profile with 6.0 gives 6.0, and asking for 6.0 on a profile with 6.6 also gives
        // 6.0.
        model->HighestShaderModel = std::min(model->HighestShaderModel, profile.shader_model);
        return S_OK;
      }
      case D3D12_FEATURE_D3D12_OPTIONS: {
        if (size != sizeof(D3D12_FEATURE_DATA_D3D12_OPTIONS)) return E_INVALIDARG;
        auto* options = static_cast<D3D12_FEATURE_DATA_D3D12_OPTIONS*>(data);
        *options = {};
        // The structure was cleared just before, so each option not set here reads as zero, which
        // means not supported.
        options->ResourceBindingTier = profile.binding_tier;
        // Tier 2 lets one heap hold buffers and textures together. It is fixed and does not come
        // from the profile.
        options->ResourceHeapTier = 2;
        return S_OK;
      }
      case D3D12_FEATURE_FORMAT_SUPPORT: {
        if (size != sizeof(D3D12_FEATURE_DATA_FORMAT_SUPPORT)) return E_INVALIDARG;
        auto* support = static_cast<D3D12_FEATURE_DATA_FORMAT_SUPPORT*>(data);
        // The format is read from the same structure that receives the answer. Both support fields
        // are written even when the call then fails.
        support->Support1 = SupportOf(support->Format);
        support->Support2 = 0;
        return support->Support1 == 0 ? E_FAIL : S_OK;
      }
      case D3D12_FEATURE_MULTISAMPLE_QUALITY_LEVELS: {
        if (size != sizeof(D3D12_FEATURE_DATA_MULTISAMPLE_QUALITY_LEVELS)) return E_INVALIDARG;
        auto* levels = static_cast<D3D12_FEATURE_DATA_MULTISAMPLE_QUALITY_LEVELS*>(data);
        const auto& counts = profile.sample_counts;
        const bool known = LayoutOf(levels->Format).block_bytes != 0;
        // A known format always has one quality level at a single sample, whether or not the
        // profile lists that count. With a list holding only 4, counts 1 and 4 give 1 level and
        // count 8 gives 0. An unsupported count is still S_OK, so callers must look at the number.
        levels->NumQualityLevels =
            known && (levels->SampleCount == 1 ||
                      std::find(counts.begin(), counts.end(), levels->SampleCount) != counts.end())
                ? 1
                : 0;
        return S_OK;
      }
    }
    // A feature without a case above ends here.
    return E_INVALIDARG;
  }
  HRESULT CreateDescriptorHeap(const D3D12_DESCRIPTOR_HEAP_DESC* desc, REFIID riid, void** out) override {
    if (const HRESULT planned = PlannedResult("CreateDescriptorHeap"); FAILED(planned)) return planned;
    // This comparison and the one below rely on the order of the heap types: views, samplers,
    // render targets, depth-stencil.
    if (desc == nullptr || desc->NumDescriptors == 0 || desc->Type > D3D12_DESCRIPTOR_HEAP_TYPE_DSV) {
      return E_INVALIDARG;
    }
    const bool visible = (desc->Flags & D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE) != 0;
    // Render target and depth-stencil heaps are the two types from RTV upwards, and shaders cannot
    // see either.
    if (visible && desc->Type >= D3D12_DESCRIPTOR_HEAP_TYPE_RTV) return E_INVALIDARG;
    return Hand<ID3D12DescriptorHeap>(std::make_shared<DescriptorHeapObject>(*desc), riid, out);
  }
  // One step serves all heap types. OMSetRenderTargets walks a contiguous range in steps of 32
  // bytes, so the two values have to agree.
  UINT GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE) override {
    return DescriptorHeapObject::kIncrement;
  }
  void CreateRenderTargetView(ID3D12Resource* resource, const D3D12_RENDER_TARGET_VIEW_DESC* desc,
                              D3D12_CPU_DESCRIPTOR_HANDLE destination) override {
    // Without a description the view covers mip 0, and the unknown format makes WriteView take the
    // resource's own.
    WriteView(resource, desc ? desc->Format : DXGI_FORMAT_UNKNOWN, desc ? desc->Texture2D.MipSlice : 0,
              Descriptor::Kind::kRenderTarget, D3D12_RESOURCE_FLAG_ALLOW_RENDER_TARGET, destination);
  }
  void CreateDepthStencilView(ID3D12Resource* resource, const D3D12_DEPTH_STENCIL_VIEW_DESC* desc,
                              D3D12_CPU_DESCRIPTOR_HANDLE destination) override {
    WriteView(resource, desc ? desc->Format : DXGI_FORMAT_UNKNOWN, desc ? desc->Texture2D.MipSlice : 0,
              Descriptor::Kind::kDepthStencil, D3D12_RESOURCE_FLAG_ALLOW_DEPTH_STENCIL, destination);
  }
  void CreateShaderResourceView(ID3D12Resource* resource, const D3D12_SHADER_RESOURCE_VIEW_DESC* desc,
                                D3D12_CPU_DESCRIPTOR_HANDLE destination) override {
    UINT slot = 0;
    auto heap = FindDescriptorHeap(destination, slot);
    auto held = Hold(static_cast<ResourceObject*>(resource));
    // A null resource is allowed when a description comes with it and makes a null view. A pointer
    // that is not null but cannot be held counts as destroyed. With both null there would be no
    // format to store.
    if (!heap || heap->GetDesc().Type != D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV || (resource != nullptr && !held) ||
        (resource == nullptr && desc == nullptr)) {
      ReportError("a shader view written outside a live view heap or of a destroyed resource", 1008);
      return;
    }
    Descriptor descriptor;
    descriptor.kind = Descriptor::Kind::kShaderResource;
    descriptor.resource = held;
    // The mark lets a draw tell an intended null view from one whose resource has gone, as both
    // have an empty resource pointer.
    descriptor.null_view = resource == nullptr;
    // Reading the held resource is sound here because the check above refuses a missing
    // description together with a missing resource.
    descriptor.format = desc ? desc->Format : held->desc().Format;
    // Draws read slots on the queue thread under this same mutex, so a whole descriptor is swapped
    // in at once.
    std::lock_guard lock(heap->mutex);
    heap->slots[slot] = descriptor;
  }
  void CreateUnorderedAccessView(ID3D12Resource* resource, ID3D12Resource*, const D3D12_UNORDERED_ACCESS_VIEW_DESC* desc,
                                 D3D12_CPU_DESCRIPTOR_HANDLE destination) override {
    UINT slot = 0;
    auto heap = FindDescriptorHeap(destination, slot);
    auto held = Hold(static_cast<ResourceObject*>(resource));
    // Unlike a shader view, this one needs a live resource, and the resource must have been
    // created with the unordered-access flag. The counter resource is not used.
    if (!heap || heap->GetDesc().Type != D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV || !held ||
        (held->desc().Flags & D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS) == 0) {
      ReportError("an unordered-access view written outside a live view heap or of a resource that does not allow it",
                  1008);
      return;
    }
    Descriptor descriptor;
    descriptor.kind = Descriptor::Kind::kUnorderedAccess;
    descriptor.resource = held;
    descriptor.format = desc ? desc->Format : held->desc().Format;
    std::lock_guard lock(heap->mutex);
    heap->slots[slot] = descriptor;
  }
  void CreateSampler(const D3D12_SAMPLER_DESC* desc, D3D12_CPU_DESCRIPTOR_HANDLE destination) override {
    UINT slot = 0;
    auto heap = FindDescriptorHeap(destination, slot);
    // The description must be present, but its filter and address settings are not kept: draws
    // only check that the slot holds a sampler.
    if (!heap || heap->GetDesc().Type != D3D12_DESCRIPTOR_HEAP_TYPE_SAMPLER || desc == nullptr) {
      ReportError("a sampler written outside a live sampler heap", 1008);
      return;
    }
    Descriptor descriptor;
    descriptor.kind = Descriptor::Kind::kSampler;
    std::lock_guard lock(heap->mutex);
    heap->slots[slot] = descriptor;
  }
  HRESULT CreateCommittedResource(const D3D12_HEAP_PROPERTIES* heap, D3D12_HEAP_FLAGS, const D3D12_RESOURCE_DESC* desc,
                                  D3D12_RESOURCE_STATES initial, const D3D12_CLEAR_VALUE* clear, REFIID riid,
                                  void** out) override {
    if (const HRESULT planned = PlannedResult("CreateCommittedResource"); FAILED(planned)) return planned;
    if (heap == nullptr || desc == nullptr) return E_INVALIDARG;
    HRESULT result = S_OK;
    // The null heap and zero offset mark a resource with memory of its own. Create explains a
    // refusal through the result, which matters only when no resource comes back.
    auto resource = ResourceObject::Create(*heap, *desc, initial, clear, nullptr, 0, result);
    if (!resource) return result;
    return Hand<ID3D12Resource>(resource, riid, out);
  }
  HRESULT CreateHeap(const D3D12_HEAP_DESC* desc, REFIID riid, void** out) override {
    if (const HRESULT planned = PlannedResult("CreateHeap"); FAILED(planned)) return planned;
    // Heap sizes are whole multiples of 64 KiB: 65536 and 131072 pass, while 0 and 100000 are
    // refused.
    if (desc == nullptr || desc->SizeInBytes == 0 || desc->SizeInBytes % 65536 != 0) return E_INVALIDARG;
    return Hand<ID3D12Heap>(std::make_shared<HeapObject>(*desc), riid, out);
  }
  HRESULT CreatePlacedResource(ID3D12Heap* heap, UINT64 offset, const D3D12_RESOURCE_DESC* desc,
                               D3D12_RESOURCE_STATES initial, const D3D12_CLEAR_VALUE* clear, REFIID riid,
                               void** out) override {
    if (const HRESULT planned = PlannedResult("CreatePlacedResource"); FAILED(planned)) return planned;
    // Holding the heap first refuses a null or destroyed one before its description is read. The
    // resource then takes its heap properties from the heap, not from the caller.
    auto held = Hold(static_cast<HeapObject*>(heap));
    if (!held || desc == nullptr) return E_INVALIDARG;
    const D3D12_HEAP_PROPERTIES properties = held->GetDesc().Properties;
    HRESULT result = S_OK;
    auto resource = ResourceObject::Create(properties, *desc, initial, clear, held, offset, result);
    if (!resource) return result;
    return Hand<ID3D12Resource>(resource, riid, out);
  }
  HRESULT CreateFence(UINT64 initial, D3D12_FENCE_FLAGS, REFIID riid, void** out) override {
    if (const HRESULT planned = PlannedResult("CreateFence"); FAILED(planned)) return planned;
    return Hand<ID3D12Fence>(std::make_shared<FenceObject>(initial), riid, out);
  }
  // The reason belongs to the shared system state, so all devices report the same one.
  HRESULT GetDeviceRemovedReason() override {
    System& s = Sys();
    std::lock_guard lock(s.mutex);
    return s.removed_reason;
  }
  void GetCopyableFootprints(const D3D12_RESOURCE_DESC* desc, UINT first, UINT count, UINT64 base_offset,
                             D3D12_PLACED_SUBRESOURCE_FOOTPRINT* layouts, UINT* rows, UINT64* row_bytes,
                             UINT64* total_bytes) override {
    // Lays the chosen subresources out one behind the other, as a copy through a buffer needs
    // them. Each output array is optional and is indexed from 0, even when the first subresource
    // is not 0.
    std::size_t stored = 0;
    const std::vector<SubresourceLayout> subresources = desc ? LayoutsOf(*desc, stored) : std::vector<SubresourceLayout>{};
    if (subresources.empty() || first + count > subresources.size() || count == 0) {
      // A bad request has no result code, so a total of all ones marks it. The other outputs are
      // left untouched.
      if (total_bytes != nullptr) *total_bytes = ~UINT64{0};
      return;
    }
    const bool buffer = desc->Dimension == D3D12_RESOURCE_DIMENSION_BUFFER;
    const FormatLayout format = LayoutOf(desc->Format);
    UINT64 offset = base_offset;
    UINT64 end = 0;
    for (UINT i = 0; i < count; ++i) {
      const SubresourceLayout& sub = subresources[first + i];
      // This is the packed length of one row of blocks, without padding. A buffer counts as a
      // single row of its full width.
      const UINT64 size = buffer ? desc->Width : UINT64{sub.block_columns} * format.block_bytes;
      // Texture rows are padded up to a multiple of 256 bytes: 100 texels of 4 bytes are 400 bytes
      // and get a pitch of 512.
      const UINT pitch = buffer ? static_cast<UINT>(desc->Width)
                                : static_cast<UINT>((size + D3D12_TEXTURE_DATA_PITCH_ALIGNMENT - 1) /
                                                    D3D12_TEXTURE_DATA_PITCH_ALIGNMENT * D3D12_TEXTURE_DATA_PITCH_ALIGNMENT);
      // The first subresource stays exactly at the caller's base offset; later ones move up to the
      // next multiple of 512.
      if (!buffer && i > 0) {
        offset = (offset + D3D12_TEXTURE_DATA_PLACEMENT_ALIGNMENT - 1) / D3D12_TEXTURE_DATA_PLACEMENT_ALIGNMENT *
                 D3D12_TEXTURE_DATA_PLACEMENT_ALIGNMENT;
      }
      if (layouts != nullptr) {
        layouts[i].Offset = offset;
        layouts[i].Footprint.Format = desc->Format;
        // Sizes are given in whole blocks, so 3 columns of 4-texel blocks give a width of 12 even
        // where the mip itself is narrower.
        layouts[i].Footprint.Width = buffer ? sub.width : sub.block_columns * format.block_size;
        layouts[i].Footprint.Height = buffer ? 1 : sub.block_rows * format.block_size;
        layouts[i].Footprint.Depth = sub.depth;
        layouts[i].Footprint.RowPitch = pitch;
      }
      if (rows != nullptr) rows[i] = sub.block_rows;
      if (row_bytes != nullptr) row_bytes[i] = size;
      // The last row carries no padding. For 50 rows of 400 bytes at pitch 512 from offset 0, the
      // end is 49 * 512 + 400 = 25488, and the next subresource starts at 25600.
      end = offset + UINT64{pitch} * (UINT64{sub.block_rows} * sub.depth - 1) + size;
      offset = end;
    }
    // The total includes the gaps between subresources but not the base offset.
    if (total_bytes != nullptr) *total_bytes = end - base_offset;
  }

  HRESULT CreateRootSignature(UINT, const void* blob, SIZE_T size, REFIID riid, void** out) override {
    if (const HRESULT planned = PlannedResult("CreateRootSignature"); FAILED(planned)) return planned;
    // Parsing also judges the blob: an empty result is the only sign of a malformed one.
    auto root = ParseRootSignature(blob, size);
    if (!root) return E_INVALIDARG;
    return Hand<ID3D12RootSignature>(root, riid, out);
  }
  HRESULT CreateGraphicsPipelineState(const D3D12_GRAPHICS_PIPELINE_STATE_DESC* desc, REFIID riid,
                                      void** out) override {
    if (const HRESULT planned = PlannedResult("CreateGraphicsPipelineState"); FAILED(planned)) return planned;
    if (desc == nullptr) return E_INVALIDARG;
    std::string why;
    // The builder fills in the reason when it refuses, and that text ends up in the info queue
    // message.
    auto pipeline = MakeGraphicsPipeline(*desc, why);
    if (!pipeline) return RefusePipeline(why);
    return Hand<ID3D12PipelineState>(pipeline, riid, out);
  }
  HRESULT CreateComputePipelineState(const D3D12_COMPUTE_PIPELINE_STATE_DESC* desc, REFIID riid,
                                     void** out) override {
    if (const HRESULT planned = PlannedResult("CreateComputePipelineState"); FAILED(planned)) return planned;
    if (desc == nullptr) return E_INVALIDARG;
    std::string why;
    auto pipeline = MakeComputePipeline(*desc, why);
    if (!pipeline) return RefusePipeline(why);
    return Hand<ID3D12PipelineState>(pipeline, riid, out);
  }

 private:
  // A refused pipeline state is E_INVALIDARG with a message in the info queue, as the debug layer writes one.
  static HRESULT RefusePipeline(const std::string& why) {
    InfoMessage message;
    message.category = D3D12_MESSAGE_CATEGORY_STATE_CREATION;
    message.severity = D3D12_MESSAGE_SEVERITY_ERROR;
    message.id = 1009;
    message.text = "CreatePipelineState: " + why;
    // Going through StoreInfoMessage puts the refusal in the info queues but not in the shared
    // error list, which ReportError would also fill.
    StoreInfoMessage(message);
    return E_INVALIDARG;
  }

  // Shared by render target and depth-stencil views, which differ in the resource flag they need
  // and in the heap type they may be written to.
  void WriteView(ID3D12Resource* resource, DXGI_FORMAT format, UINT mip, Descriptor::Kind kind, UINT needed_flag,
                 D3D12_CPU_DESCRIPTOR_HANDLE destination) {
    UINT slot = 0;
    auto heap = FindDescriptorHeap(destination, slot);
    auto held = Hold(static_cast<ResourceObject*>(resource));
    if (!heap || !held || (held->desc().Flags & needed_flag) == 0 || mip >= held->subresource_count()) {
      ReportError("a view written outside a live descriptor heap or of a resource that does not allow it", 1008);
      return;
    }
    const D3D12_DESCRIPTOR_HEAP_TYPE wanted =
        kind == Descriptor::Kind::kRenderTarget ? D3D12_DESCRIPTOR_HEAP_TYPE_RTV : D3D12_DESCRIPTOR_HEAP_TYPE_DSV;
    if (heap->GetDesc().Type != wanted) {
      ReportError("a view written into a descriptor heap of another type", 1008);
      return;
    }
    Descriptor descriptor;
    descriptor.kind = kind;
    descriptor.resource = held;
    // The stored format is always the effective one, because a draw compares it with the format in
    // the pipeline state.
    descriptor.format = format == DXGI_FORMAT_UNKNOWN ? held->desc().Format : format;
    // In the first array slice a mip's number is also its subresource index.
    descriptor.subresource = mip;
    std::lock_guard lock(heap->mutex);
    heap->slots[slot] = descriptor;
  }

  // Empty when the debug layer was off at creation, and again after the final release.
  std::shared_ptr<InfoQueueObject> info_queue_;
};

class DebugObject final : public ID3D12Debug, public Tracked {
 public:
  DebugObject() : Tracked("debug") {}
  QK_SOFTWARE_UNKNOWN(ID3D12Debug)
  void EnableDebugLayer() override {
    System& s = Sys();
    std::lock_guard lock(s.mutex);
    // The flag is shared by the whole process, and any debug object can set it.
    s.debug_layer = true;
  }
};

// Keeps its own copy of the profile entry, so its answers stay the same if the system's profile
// changes.
class AdapterObject final : public IDXGIAdapter1, public Tracked {
 public:
  explicit AdapterObject(AdapterProfile profile) : Tracked("adapter"), profile_(std::move(profile)) {}
  QK_SOFTWARE_UNKNOWN(IDXGIAdapter1)
  HRESULT GetDesc1(DXGI_ADAPTER_DESC1* desc) override {
    if (const HRESULT planned = PlannedResult("GetDesc1"); FAILED(planned)) return planned;
    if (desc == nullptr) return E_INVALIDARG;
    *desc = {};
    // The field holds 127 characters and the terminating zero.
    const std::size_t count = std::min<std::size_t>(profile_.description.size(), 127);
    // The structure was cleared above, so the terminating zero is already there. A description of
    // 300 characters is cut to 127.
    std::copy_n(profile_.description.begin(), count, desc->Description);
    desc->VendorId = profile_.vendor_id;
    desc->DeviceId = profile_.device_id;
    desc->SubSysId = profile_.subsys_id;
    desc->Revision = profile_.revision;
    desc->AdapterLuid = profile_.luid;
    desc->Flags = profile_.flags;
    return S_OK;
  }
  HRESULT CheckInterfaceSupport(REFIID interface_name, LARGE_INTEGER* umd_version) override {
    // Asking about IDXGIDevice is the usual way to read the user-mode driver's version. The call
    // succeeds only when the profile knows one; the version pointer may be null.
    if (!(interface_name == IDXGIDevice::kIid) || !profile_.umd_version_known) return DXGI_ERROR_UNSUPPORTED;
    if (umd_version != nullptr) umd_version->QuadPart = profile_.umd_version;
    return S_OK;
  }
  const AdapterProfile& profile() const { return profile_; }

 private:
  AdapterProfile profile_;
};

// Adapters are numbered in the profile's order. Each enumeration builds a new object, so two calls
// with the same index give different pointers.
class FactoryObject final : public IDXGIFactory4, public Tracked {
 public:
  FactoryObject() : Tracked("factory") {}
  QK_SOFTWARE_UNKNOWN(IDXGIFactory4)
  HRESULT EnumAdapters1(UINT index, IDXGIAdapter1** adapter) override {
    if (adapter == nullptr) return E_INVALIDARG;
    *adapter = nullptr;
    AdapterProfile profile;
    {
      System& s = Sys();
      std::lock_guard lock(s.mutex);
      // This result ends the caller's loop: with two adapters, indices 0 and 1 succeed and index 2
      // stops it.
      if (index >= s.profile.adapters.size()) return DXGI_ERROR_NOT_FOUND;
      // Copied under the lock, so the adapter can be built after the lock is released.
      profile = s.profile.adapters[index];
    }
    return Hand<IDXGIAdapter1>(std::make_shared<AdapterObject>(std::move(profile)), IDXGIAdapter1::kIid,
                               reinterpret_cast<void**>(adapter));
  }
  HRESULT CreateSwapChainForHwnd(IUnknown* device, HWND window, const DXGI_SWAP_CHAIN_DESC1* desc, const void*, void*,
                                 IDXGISwapChain3** swap_chain) override {
    return CreateSwapChain(device, window, desc, swap_chain);
  }
};

}  // namespace

// The text is kept in the error list even when no info queue exists, so errors can be found
// without the debug layer.
void ReportError(const std::string& text, UINT id) {
  std::vector<InfoQueueObject*> queues;
  {
    System& s = Sys();
    std::lock_guard lock(s.mutex);
    s.errors.push_back(text);
    queues = s.info_queues;
  }
  InfoMessage message;
  message.severity = D3D12_MESSAGE_SEVERITY_ERROR;
  message.id = id;
  message.text = text;
  for (InfoQueueObject* queue : queues) queue->Store(message);
}

void StoreInfoMessage(const InfoMessage& message) {
  System& s = Sys();
  std::lock_guard lock(s.mutex);
  // The order of locks is the system's first and then each queue's. Store never takes the system
  // mutex, so the order is not reversed.
  for (InfoQueueObject* queue : s.info_queues) queue->Store(message);
}

}  // namespace d3d12::software

using namespace d3d12::software;

HRESULT CreateDXGIFactory2(UINT, REFIID riid, void** factory) {
  if (const HRESULT planned = PlannedResult("CreateDXGIFactory2"); FAILED(planned)) return planned;
  return Hand<IDXGIFactory4>(std::make_shared<FactoryObject>(), riid, factory);
}

HRESULT D3D12CreateDevice(IUnknown* adapter, D3D_FEATURE_LEVEL, REFIID riid, void** device) {
  if (const HRESULT planned = PlannedResult("D3D12CreateDevice"); FAILED(planned)) return planned;
  {
    System& s = Sys();
    std::lock_guard lock(s.mutex);
    // A null adapter asks for the default one, which exists only if the profile lists an adapter.
    if (adapter == nullptr && s.profile.adapters.empty()) return DXGI_ERROR_UNSUPPORTED;
  }
  // A null adapter gives a null result here and skips the capability check that follows.
  const auto* chosen = dynamic_cast<const AdapterObject*>(adapter);
  if (chosen != nullptr && !chosen->profile().direct3d12) return DXGI_ERROR_UNSUPPORTED;
  // Without a device pointer the call only asks whether a device could be made.
  if (device == nullptr) return S_FALSE;
  return Hand<ID3D12Device>(std::make_shared<DeviceObject>(), riid, device);
}

HRESULT D3D12GetDebugInterface(REFIID riid, void** debug) {
  if (const HRESULT planned = PlannedResult("D3D12GetDebugInterface"); FAILED(planned)) return planned;
  return Hand<ID3D12Debug>(std::make_shared<DebugObject>(), riid, debug);
}
