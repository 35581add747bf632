#pragma once
// Everything the Direct3D 12 backend owns, in one record used on the engine
// owner thread: the frontend record, the device objects, proof and ownership,
// the render mode, gamma and presentation values, batches with their pools,
// and the deferred reads. Release takes the objects down in order.

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "d3d12/d3d12.h"
#include "gpu/d3d12/backend.h"
#include "gpu/d3d12/com_holder.h"
#include "gpu/host/pipeline_set.h"
#include "zuzir/rhi_d3d12.h"

namespace gpu {
class FailureChannel;
}

namespace gpu::d3d12 {

inline constexpr std::uint64_t kUploadPageBytes = 0x800000;  // 8 MiB, the pooled size
inline constexpr std::uint32_t kWaitMs = 5000;
inline constexpr std::uint64_t kFenceRemoved = ~std::uint64_t{0};

struct UploadPage {
  Com<ID3D12Resource> resource;
  std::uint8_t* mapped = nullptr;
  D3D12_GPU_VIRTUAL_ADDRESS address = 0;
  std::uint64_t size = 0;
  std::uint64_t used = 0;
};

// What the open batch's command list has bound for draws; a command is
// recorded only when its value differs or the cache is not valid yet.
struct DrawCache {
  bool valid = false;
  ID3D12PipelineState* pipeline = nullptr;
  ID3D12Resource* color = nullptr;
  ID3D12Resource* depth = nullptr;
  SIZE_T color_view = 0, depth_view = 0;
  std::array<float, 6> viewport{};
  D3D12_RECT scissor{};
  std::array<D3D12_GPU_VIRTUAL_ADDRESS, 3> constant_buffers{};
  std::vector<D3D12_VERTEX_BUFFER_VIEW> vertex_buffers;
  D3D12_INDEX_BUFFER_VIEW index_buffer{};
  D3D_PRIMITIVE_TOPOLOGY topology = D3D_PRIMITIVE_TOPOLOGY_UNDEFINED;
  std::array<float, 4> blend_factor{};
  bool stencil_valid = false;
  std::uint32_t stencil_reference = 0;
};

struct Batch {
  std::uint64_t fence_value = 0;
  DrawCache draw;
  Com<ID3D12CommandAllocator> allocator;
  std::vector<std::unique_ptr<UploadPage>> pages;
  std::vector<Com<ID3D12Resource>> kept_alive;
  std::vector<std::uint32_t> views_to_free;
  std::uint64_t operations = 0;
};

struct DeferredRead {
  std::uint64_t fence_value = 0;
  Com<ID3D12CommandAllocator> allocator;
  Com<ID3D12GraphicsCommandList> list;
  Com<ID3D12Resource> buffer;
};

// One title render target or depth buffer on the host.
struct Surface {
  SurfaceDescription effective;  // scaled size, effective sample count
  SurfaceDescription requested;  // as the caller asked, for a later re-creation
  Com<ID3D12Resource> texture;
  Com<ID3D12DescriptorHeap> view_heap;  // the one render-target or depth-stencil view
  D3D12_RESOURCE_STATES state = D3D12_RESOURCE_STATE_COMMON;
  std::uint64_t last_use = 0;
  bool written = false;  // a clear or a draw has stored into it
  bool depth() const { return effective.kind == 1; }
};

// A texture of the backend's own, written by resolves.
struct OwnTexture {
  Com<ID3D12Resource> texture;
  std::uint32_t width = 0, height = 0;
  bool depth = false;          // made for a depth source (R32_FLOAT)
  bool render_target = false;  // made to be drawn into
  bool content_defined = false;
  D3D12_RESOURCE_STATES state = D3D12_RESOURCE_STATE_COMMON;
  std::uint64_t last_use = 0;
  std::uint32_t view = 0;  // descriptor slot of its shader view, 0 for none
  const void* view_of = nullptr;  // the object its view was written for
};

// The host copy of one guest texture, keyed by its guest address.
struct SampledCopy {
  Com<ID3D12Resource> resource;
  std::uint32_t format = 0, width = 0, height = 0, levels = 0;
  std::uint32_t view = 0;
  std::uint64_t fingerprint = 0;
  std::uint64_t version = 0;
  D3D12_RESOURCE_STATES state = D3D12_RESOURCE_STATE_COMMON;
  std::uint64_t last_use = 0;
  Com<ID3D12Resource> second;  // the draw layer's extra reference
  std::uint8_t cube = 0;
  const void* view_of = nullptr;  // the object its view was written for
};

inline constexpr std::uint32_t kNoHeap = ~std::uint32_t{0};

// A guest buffer placed in 64 KiB blocks of a shared buffer heap.
struct HostBuffer {
  Com<ID3D12Resource> resource;
  std::uint32_t size = 0;
  std::uint64_t version = 0;
  std::uint64_t last_use = 0;
  D3D12_RESOURCE_STATES state = D3D12_RESOURCE_STATE_COMMON;
  std::uint32_t heap = kNoHeap, first_block = 0, blocks = 0;
};

inline constexpr std::uint32_t kHeapBlocks = 1024;
inline constexpr std::uint64_t kBlockBytes = 64 * 1024;

struct BufferHeap {
  Com<ID3D12Heap> heap;
  std::array<bool, kHeapBlocks> used{};
  std::uint32_t free = kHeapBlocks;
};

// The refusal reasons of one kind of read-back, step by step.
struct ReadReasons {
  const char* buffer;
  const char* allocator;
  const char* list;
  const char* close;
  const char* fence_exhausted;
  const char* refused;
  const char* signal;
  const char* wait;
  const char* map;
};

// What a read-back copied: the rows of one subresource, packed.
struct ReadResult {
  std::vector<std::uint8_t> bytes;
  D3D12_PLACED_SUBRESOURCE_FOOTPRINT footprint{};
  UINT rows = 0;
  UINT64 row_bytes = 0;
  std::uint64_t fence = 0;
};

// One pipeline as it was first bound for a draw.
struct PipelineRecord {
  std::uint64_t key = 0;
  std::uint64_t layout = 0;
  std::string vertex_shader, pixel_shader;
  VertexElementList elements;
  PipelineStateBlock state;
  const char* origin = "";
  std::uint32_t create_us = 0;
  std::uint32_t world = 0;
};

inline constexpr std::uint32_t kDrawViews = 4096;
inline constexpr std::uint32_t kDrawSamplers = 2048;

// One intermediate texture of the output passes.
struct OutputTarget {
  Com<ID3D12Resource> texture;
  std::uint32_t width = 0, height = 0;
  DXGI_FORMAT format = DXGI_FORMAT_UNKNOWN;
  D3D12_RESOURCE_STATES state = D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE;
};

inline constexpr std::uint32_t kOutputTargets = 7;

// One of the two present slots a staged frame waits in.
struct StageSlot {
  Com<ID3D12Resource> texture;
  std::uint32_t width = 0, height = 0;
  std::uint32_t key = 0;
  D3D12_RESOURCE_STATES state = D3D12_RESOURCE_STATE_COPY_DEST;
  std::uint64_t fence = 0;
  bool staged = false;
  bool presented = false;
};

inline constexpr std::uint32_t kUiViews = 256;
inline constexpr std::uint32_t kNoUiSlot = ~std::uint32_t{0};

// One texture of the interface overlay.
struct UiTexture {
  Com<ID3D12Resource> texture;
  std::uint32_t width = 0, height = 0;
  std::uint32_t slot = kNoUiSlot;
  D3D12_RESOURCE_STATES state = D3D12_RESOURCE_STATE_COPY_DEST;
  std::uint64_t last_use = 0;
};

// The counts of one look at the info queue.
struct DebugCensus {
  std::uint64_t stored = 0;
  std::uint64_t tolerated = 0;
  std::uint64_t unexpected = 0;
  std::string list = "[]";  // {"id","severity","category"} of the first stored messages
  std::uint64_t listed = 0;
  bool complete = true;
};

struct State {
  State();
  ~State();

  // Frontend record: only the generation and the mask change.
  std::uint64_t session_generation = 0;
  std::uint8_t invalidated_mask = 0;
  std::uint8_t interpolation = 1;
  std::uint8_t generated_parameter_slot = 0;
  std::uint16_t flat_components = 0;
  std::uint64_t pending_work = 0;
  bool callback_pending = false;
  bool interrupt_armed = false;
  bool scratch_result_valid = false;
  std::uint8_t configuration_blockers = 15;

  // Device objects.
  std::unique_ptr<zuzir::D3D12RenderInterface> interface;
  std::unique_ptr<zuzir::D3D12RenderDevice> device;
  std::unique_ptr<zuzir::D3D12RenderCommandQueue> queue;
  std::unique_ptr<zuzir::D3D12RenderCommandFence> fence;
  Com<ID3D12InfoQueue> info_queue;

  // Proof and ownership.
  std::uint64_t observed_completed = 0;
  std::uint64_t pending_signal = 0;
  bool initialized = false;
  bool poisoned = false;
  bool unproved_execution = false;
  std::uint32_t owner_thread = 0;
  std::uint64_t engine_epoch = 0;

  RenderMode mode;
  std::atomic<std::int32_t> published_samples{0};
  std::uint32_t device_flags = 0xC0;

  std::array<std::array<std::uint32_t, 256>, 3> gamma_ramp{};
  bool title_ramp = false;
  std::uint64_t gamma_updates = 0;
  std::array<std::uint16_t, 1024> brightness_table{};
  bool brightness_changed = false;

  bool swap_vsync = true;
  bool swap_tearing = true;
  std::uint32_t swap_buffers = 2;
  std::uint32_t swap_latency = 1;
  PresentOptions present_options;
  std::uint64_t presents = 0;

  // Presentation: the swap chain, its views and window, the present objects
  // (made once by the first attach), the output passes and the two slots.
  std::unique_ptr<zuzir::D3D12RenderSwapChain> swap_chain;
  std::uintptr_t window = 0;
  Com<ID3D12DescriptorHeap> swap_chain_views;
  Com<ID3D12RootSignature> present_root;
  Com<ID3D12PipelineState> present_pipeline;
  Com<ID3D12DescriptorHeap> present_heap;     // slots at 0 and 1, output target t at 2t + 2 and 2t + 3
  Com<ID3D12DescriptorHeap> effect_rtv_heap;  // output target t at t
  Com<ID3D12RootSignature> output_root, output_compute_root;
  std::map<std::pair<std::string, std::uint32_t>, Com<ID3D12PipelineState>> effect_pipelines;
  std::array<OutputTarget, kOutputTargets> output_targets;
  std::array<StageSlot, 2> stage_slots;
  std::uint64_t skipped_empty = 0, resizes = 0, captures = 0, latency_waits = 0, latency_timeouts = 0;
  std::uint64_t staged_frames = 0;

  // Batches.
  bool batch_open = false;
  Batch open_batch;
  Com<ID3D12GraphicsCommandList> list;
  std::deque<Batch> in_flight;
  std::vector<Com<ID3D12CommandAllocator>> free_allocators;
  std::vector<std::unique_ptr<UploadPage>> free_pages;
  std::uint64_t target = 0;
  std::uint64_t batches_closed = 0;
  std::uint64_t allocators_created = 0;
  std::uint64_t upload_pages_created = 0;
  std::uint64_t operations = 0;
  bool refused_after_failure = false;
  std::vector<DeferredRead> deferred_reads;
  std::vector<std::uint32_t> free_views;

  // Pipelines and the draw layer.
  std::unique_ptr<PipelineSet> pipelines = std::make_unique<PipelineSet>();
  Com<ID3D12RootSignature> draw_root;
  Com<ID3D12DescriptorHeap> view_heap;
  Com<ID3D12DescriptorHeap> sampler_heap;
  std::uint32_t view_increment = 0, sampler_increment = 0;
  std::unordered_map<std::uint64_t, PipelineObject> pipeline_map;
  std::vector<PipelineRecord> pipeline_records;

  // Draws: samplers cached by their description's hash, the constant shadows
  // and what the last constant upload left where.
  std::unordered_map<std::uint64_t, std::uint32_t> sampler_cache;
  std::vector<std::uint64_t> sampler_keys, sampler_last_use;
  std::array<std::uint8_t, 4096> vertex_shadow{}, pixel_shadow{};
  struct ConstantUpload {
    std::uint64_t fence = 0;
    std::uint64_t vertex_version = 0, pixel_version = 0;
    D3D12_GPU_VIRTUAL_ADDRESS vertex = 0, pixel = 0, block = 0;
    std::array<std::uint8_t, 512> block_bytes{};
  } last_constants;
  std::uint64_t draws = 0;
  // The previous draw as the same-state measurement compares it (diagnostics only).
  struct DrawSnapshot {
    std::uint64_t fence = 0;  // 0 when its pipeline was skipped
    std::uint64_t operations = 0;
    DrawCache cache;
    std::array<std::uint8_t, 512> block{};
    std::int32_t base_vertex = 0;
  } draw_snapshot;

  // The resolve's shader passes: depth copy, depth from multisamples, sample pick.
  Com<ID3D12RootSignature> resolve_root;
  Com<ID3D12PipelineState> resolve_depth_copy, resolve_depth_samples, resolve_sample_pick;
  Com<ID3D12DescriptorHeap> resolve_rtv_heap;

  // Resources.
  std::unordered_map<std::uint32_t, Surface> surfaces;
  std::vector<Surface> retired_surfaces;

  std::unordered_map<std::uint32_t, OwnTexture> textures;
  std::unordered_map<std::uint32_t, SampledCopy> sampled;
  std::unordered_map<std::uint64_t, HostBuffer> buffers;
  std::vector<OwnTexture> retired_textures;
  std::vector<SampledCopy> retired_sampled;
  std::vector<HostBuffer> retired_buffers;
  std::vector<BufferHeap> buffer_heaps;
  std::uint32_t next_view = 1;
  std::uint64_t textures_released = 0, textures_retired = 0, sampled_released = 0, sampled_retired = 0;
  std::uint64_t buffers_created = 0, buffers_released = 0, buffers_retired = 0, buffer_uploads = 0;
  std::uint64_t buffer_heaps_created = 0, buffer_blocks_used = 0;
  std::uint64_t depth_resolves = 0, sample_resolves = 0;
  std::uint64_t ui_texture_uploads = 0, ui_frames_drawn = 0, ui_draws_skipped = 0;

  // The interface overlay: textures under their keys (0 is the white one),
  // the frame every present draws, and the objects that draw it.
  std::unordered_map<std::uint32_t, UiTexture> ui_textures;
  std::vector<UiTexture> retired_ui_textures;
  std::vector<std::uint32_t> ui_free_slots;
  std::uint32_t ui_next_slot = 0;
  UiFrame ui_frame;
  Com<ID3D12RootSignature> ui_root;
  Com<ID3D12DescriptorHeap> ui_heap;
  Com<ID3D12PipelineState> ui_pipeline;

  std::uint64_t archived_clear_warnings = 0;

  std::shared_ptr<FailureChannel> failures;

  // Owner checks (Win32 thread ids on the platform layer).
  bool OnOwnerThread() const;
  bool MayRecord() const { return OnOwnerThread() && !poisoned && !unproved_execution; }

  // Batches; each failure names its reason and HRESULT.
  bool OpenBatch(const char*& reason, std::uint32_t& hresult);
  bool CloseBatch(const char*& reason, std::uint32_t& hresult);
  bool SubmitList(ID3D12GraphicsCommandList* list, std::uint64_t value, std::uint32_t& hresult);
  void RetireBatches(std::uint64_t completed);
  bool AllocateUpload(std::uint64_t bytes, UploadPage*& page, std::uint64_t& offset, std::uint32_t& hresult);
  bool WaitForIdle(bool close_first, std::string& report);
  // The fence's completed value; all ones without a fence.
  std::uint64_t CompletedValue() const;

  // The census of the info queue (or of none), tolerating clear warnings while
  // `tolerate` holds.
  DebugCensus Census(bool tolerate) const;
  // Takes the clear warnings off the queue when every stored message is one.
  void ArchiveClearWarnings();
  // The deferral rule: still used by the GPU.
  bool InUse(std::uint64_t last_use, std::uint64_t completed) const {
    return last_use != 0 && (completed == kFenceRemoved || completed < last_use);
  }
  // The state sampled copies wait in.
  D3D12_RESOURCE_STATES SampledState() const {
    return static_cast<D3D12_RESOURCE_STATES>((device_flags & 0x800) != 0 ? 0xC0 | 0x800 : 0xC0);
  }
  // Counts one recorded operation of a closing kind and closes the batch at 2048.
  bool CountClosingOperation(const char*& reason, std::uint32_t& hresult);
  bool AllocateBufferBlocks(std::uint32_t count, std::uint32_t& heap, std::uint32_t& first, std::uint32_t& hresult);
  void FreeBufferBlocks(const HostBuffer& buffer);
  void SweepRetiredResources(std::uint64_t completed);
  std::string TextureStats() const;
  // The draw root signature and the two shader-visible heaps, made once.
  bool EnsureDrawLayer(const char*& reason, std::uint32_t& hresult);
  // Rebuilds the brightness flag and table from the options' brightness.
  void BuildBrightness(float brightness);
  // Copies one subresource into a read-back buffer with a command list of its
  // own, submits it, waits until idle and packs the rows.
  bool ReadBack(ID3D12Resource* resource, UINT subresource, D3D12_RESOURCE_STATES& state, std::uint64_t& last_use,
                const ReadReasons& reasons, ReadResult& result, const char*& reason, std::uint32_t& hresult);
  // Releases the retired surfaces whose last use has completed.
  void SweepRetiredSurfaces(std::uint64_t completed);
  // A slot of the draw view heap: the last freed one, else a new one below
  // 4096; false when every slot is taken.
  bool TakeView(std::uint32_t& slot);
  // The "views" fragment of a refusal for want of view slots.
  std::string ViewsReport() const;
  // The objects of the resolve's shader passes, made together when any is missing.
  bool EnsureResolvePasses(const char*& reason, std::uint32_t& hresult);
  // The overlay's root signature, view heap, white texture and pipeline, each made when missing.
  bool EnsureUiPipeline(const char*& reason, std::uint32_t& hresult);
  // Writes a texture of the overlay through the open batch.
  bool WriteUiTexture(std::uint32_t key, std::uint32_t width, std::uint32_t height, const std::uint8_t* rgba,
                      const char*& reason, std::uint32_t& hresult);
  // Records the stored frame into the back buffer of that size.
  bool RecordUiPass(D3D12_CPU_DESCRIPTOR_HANDLE target, std::uint32_t width, std::uint32_t height,
                    const char*& reason, std::uint32_t& hresult);
  // The stored frame has something to draw.
  bool UiFrameDrawable() const;
  void SweepRetiredUiTextures(std::uint64_t completed);
  void ReleaseUi();
  // The render-target views of the swap chain's buffers, in a heap made once.
  bool EnsureSwapChainViews(std::uint32_t& hresult);
  // Makes output target `slot` hold a texture of that size and format, with its views.
  bool EnsureOutputTarget(std::uint32_t slot, std::uint32_t width, std::uint32_t height, DXGI_FORMAT format,
                          bool unordered, std::uint32_t& hresult);
  // The graphics and compute root signatures of the output passes, made once.
  bool EnsureOutputRootSignatures(std::uint32_t& hresult);
  void ReleaseOutputTargets();
  // Lets go of the swap chain with its views, the two slots and the output
  // targets, after an idle wait; answers how many slots held a texture.
  std::uint32_t DropSwapChain();
  // Serializes and creates a root signature into `out` (released first).
  HRESULT MakeRootSignature(const D3D12_ROOT_SIGNATURE_DESC& desc, Com<ID3D12RootSignature>& out);
  // The cached pipeline of an output pass: (vertex, pixel) for a graphics
  // pass of that target format, or the compute shader with format 0.
  ID3D12PipelineState* EffectPipeline(const char* vertex, const char* pixel_or_compute, DXGI_FORMAT format,
                                      std::uint32_t& hresult);
  // The CPU or GPU handle of descriptor `index` of a heap.
  D3D12_CPU_DESCRIPTOR_HANDLE CpuHandle(ID3D12DescriptorHeap* heap, std::uint32_t index) const;
  D3D12_GPU_DESCRIPTOR_HANDLE GpuHandle(ID3D12DescriptorHeap* heap, std::uint32_t index) const;
  // Records a whole-resource transition unless the state is already `to`.
  void Transition(ID3D12Resource* resource, D3D12_RESOURCE_STATES& state, D3D12_RESOURCE_STATES to);
};

// The fixed settings of the backend's own full-target passes: one render
// target of `format`, no blending, all channels written, solid fill, no
// culling, depth clip on, no depth, one sample, no input layout.
D3D12_GRAPHICS_PIPELINE_STATE_DESC PassPipeline(ID3D12RootSignature* root, const std::vector<std::uint8_t>& vertex,
                                                const std::vector<std::uint8_t>& pixel, DXGI_FORMAT format);
// A 2D shader view of `levels` levels from 0 with the default component mapping.
D3D12_SHADER_RESOURCE_VIEW_DESC TextureView(DXGI_FORMAT format, UINT levels = 1);

// One graphics pipeline state from a render-state block, elements and modules.
NativeResult CreateSetPipeline(ID3D12Device* device, ID3D12RootSignature* root, const PipelineStateBlock& block,
                               const std::vector<VertexElement>& elements, const std::vector<std::uint8_t>& vertex,
                               const std::vector<std::uint8_t>* pixel, PipelineObject& pipeline);

// The sample count the device supports for a request: 8 becomes 8, 4, 2 or 0.
std::int32_t SupportedSamples(ID3D12Device* device, std::int32_t requested);

// The debug-layer switch VANTOR_NATIVE_D3D12_DEBUG, read once per process:
// 0 off, 1 on, -1 invalid.
int DebugSwitch();

}  // namespace gpu::d3d12
