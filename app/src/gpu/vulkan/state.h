#pragma once
// Everything the Vulkan backend owns, in one record used on the engine owner
// thread: device objects, the completion worker, the shader contract, batches
// and their pools, the resource registries, pipelines and layouts, the window
// and presentation, and the statistics the reports print. Members are in
// construction order; the destructor takes them down in reverse and makes no
// Vulkan wait (Release does the ordered work).

#include <volk.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "gpu/d3d12/backend.h"
#include "gpu/host/pipeline_desc.h"
#include "gpu/host/pipeline_set.h"
#include "gpu/ui/ui_frame.h"
#include "gpu/vulkan/barriers.h"
#include "gpu/vulkan/completion_worker.h"
#include "gpu/backend/constant_shadow.h"
#include "gpu/vulkan/draw_resource_cache.h"
#include "gpu/vulkan/holders.h"
#include "gpu/vulkan/shader_contract.h"
#include "platform/window.h"
#include "zuzir/rhi_vulkan.h"

namespace gpu {
class FailureChannel;
}

namespace gpu::vulkan {


// The bytes of one level of a texture in a host format, rows back to back
// (whole 4x4 blocks for the block-compressed formats).
std::uint64_t SubresourceBytes(std::uint32_t format, std::uint32_t width, std::uint32_t height, std::uint32_t level);

// The sample count both target formats support for a requested 8, 4 or 2:
// halved until supported, 0 when none is.
std::int32_t SupportedSamples(VkPhysicalDevice physical, std::int32_t requested);

// The largest surface side.
inline constexpr std::uint32_t kMaxSurfaceSide = 8192;

inline constexpr std::uint64_t kUploadPageBytes = 0x800000;  // 8 MiB, the pooled size

struct UploadRange {
  std::shared_ptr<VmaBuffer> page;
  std::uint64_t used = 0;
  std::uint64_t address = 0;  // the page's device address
};

// What the draws of one batch last bound; valid while draw_state_bound is set.
struct BindingCache {
  VkPipeline pipeline = VK_NULL_HANDLE;
  std::array<VkDescriptorSet, 4> sets{};
  VkViewport viewport{};
  VkRect2D scissor{};
  std::array<float, 4> blend_constants{};
  std::uint32_t stencil_reference = 0;
  std::uint8_t primitive = 0;
  std::array<VkBuffer, 8> vertex_buffers{};
  std::array<std::uint64_t, 8> vertex_offsets{};
  std::array<std::uint64_t, 8> vertex_strides{};
  std::uint32_t vertex_binding_count = 0;
  VkBuffer index_buffer = VK_NULL_HANDLE;
  std::uint64_t index_offset = 0;
  std::uint8_t index_type = 0;
};

struct Batch {
  std::uint64_t sequence = 0;
  std::unique_ptr<zuzir::RenderCommandList> list;
  std::vector<UploadRange> uploads;
  std::vector<std::shared_ptr<void>> keep_alive;
  std::vector<std::uint32_t> views_to_free;
  std::uint64_t operations = 0;
  std::shared_ptr<DrawResourceCache> resources;
  std::uint64_t vs_constants_version = 0;
  std::uint64_t ps_constants_version = 0;
  std::uint64_t vs_constants_address = 0;
  std::uint64_t ps_constants_address = 0;
  std::uint8_t render_pass_open = 0;
  VkRenderPass open_render_pass = VK_NULL_HANDLE;
  VkFramebuffer open_framebuffer = VK_NULL_HANDLE;
  VkImage open_color = VK_NULL_HANDLE;  // the targets of the open render pass
  VkImage open_depth = VK_NULL_HANDLE;
  std::uint8_t draw_state_bound = 0;
  BindingCache bound;
};

struct PreparedEntry {
  std::uint64_t key = 0;
  std::uint32_t samples = 0;
  std::uint8_t depth = 0;
  std::uint8_t color = 0;
};

struct Readback {
  std::uint64_t sequence = 0;
  std::unique_ptr<zuzir::RenderCommandList> list;
  std::shared_ptr<VmaBuffer> buffer;
};

// Registry entries: an image or buffer with its tracked access and the
// sequence of the last batch that used it (the retired lists free an entry
// once that sequence has completed).
struct ImageEntry {
  std::shared_ptr<VmaImage> image;
  SyncState sync;
  std::uint32_t view_id = 0;
  std::uint64_t last_use = 0;
  // What the image holds: own textures use width, height, the float flag and
  // content_defined; sampled copies the description and version of their upload.
  std::uint32_t format = 0;  // DXGI number of a sampled copy
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t levels = 0;
  std::uint64_t fingerprint = 0;
  std::uint64_t version = 0;
  std::uint8_t cube = 0;
  std::uint8_t float_format = 0;  // own textures: R32_SFLOAT, else R8G8B8A8_UNORM
  std::uint8_t content_defined = 0;
  std::uint8_t render_target = 0;  // own textures: usable as a colour attachment
};
struct BufferEntry {
  std::shared_ptr<VmaBuffer> buffer;
  SyncState sync;
  std::uint64_t last_use = 0;
  std::uint32_t size = 0;
  std::uint64_t version = 0;
};

// One render target or depth buffer of the title, at the render scale.
struct SurfaceEntry {
  SurfaceDescription effective;  // scaled size, effective samples
  SurfaceDescription requested;
  std::unique_ptr<zuzir::RenderTexture> texture;
  std::unique_ptr<zuzir::RenderFramebuffer> framebuffer;
  SyncState sync;
  std::uint64_t last_use = 0;
  std::uint8_t written = 0;  // a clear or a draw has stored into it
  bool depth() const { return effective.kind == 1; }
};

struct ImageTarget {
  std::shared_ptr<VmaImage> image;
  std::array<VkImageView, 3> handles{};  // what the passes made for it
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  VkFormat format = VK_FORMAT_R8G8B8A8_UNORM;
  SyncState sync;
  std::uint64_t last_use = 0;
  std::uint8_t staged = 0;     // present slots only
  std::uint8_t presented = 1;
};

struct SwapchainImage {
  VkImage image = VK_NULL_HANDLE;
  std::array<VkImageView, 2> handles{};
  VkSemaphore render_finished = VK_NULL_HANDLE;
  VkFence present_fence = VK_NULL_HANDLE;
  bool fence_armed = false;
  SyncState sync;
};

// One overlay texture: its image, the holder of its view and descriptor
// pool, and its descriptor set (the image and the UI sampler).
struct UiTexture {
  std::shared_ptr<VmaImage> image;
  std::shared_ptr<GraphicsResources> holder;
  VkDescriptorSet set = VK_NULL_HANDLE;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  SyncState sync;
  std::uint64_t last_use = 0;
};

template <typename Entry>
using Registry = std::unordered_map<std::uint64_t, Entry>;

struct State {
  State();
  ~State();
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // ---- frontend session record
  std::uint64_t frontend_generation = 0;
  std::uint8_t invalidated_mask = 0;
  std::uint8_t interpolation = 1;
  std::uint8_t generated_parameter_slot = 0;
  std::uint16_t flat_components = 0;
  std::uint64_t pending_work = 0;
  std::uint8_t callback_pending = 0;
  std::uint8_t interrupt_armed = 0;
  std::uint8_t scratch_result_valid = 0;
  std::uint8_t configuration_blockers = 15;

  // ---- device
  std::unique_ptr<zuzir::RenderInterface> interface;
  std::unique_ptr<zuzir::RenderDevice> device;
  std::unique_ptr<zuzir::RenderCommandQueue> queue;
  zuzir::RenderDevice* vulkan_device = nullptr;  // borrowed: `device`
  std::uint8_t timeline_semaphore = 0;
  // A software rasteriser: its submissions and presents get the longer deadline.
  bool cpu_device = false;

  ShaderContract contract;

  // ---- failure and completion
  std::shared_ptr<FailureChannel> failures;
  std::unique_ptr<CompletionWorker> completion;
  std::uint64_t next_sequence = 1;
  std::uint64_t pending_sequence = 0;
  std::uint8_t initialized = 0;
  std::uint8_t poisoned = 0;
  std::uint8_t unproved_execution = 0;
  std::uint8_t device_lost = 0;
  std::uint32_t owner_thread = 0;
  std::uint64_t owner_epoch = 0;

  // ---- render mode and draw statistics
  RenderMode render_mode;
  std::atomic<std::int32_t> effective_msaa{0};
  std::atomic<std::uint64_t> vulkan_draws{0}, draw_descriptor_pools{0}, draw_descriptor_groups{0},
      draw_image_views{0}, draw_samplers{0}, draw_framebuffers{0}, draw_constant_bytes{0}, draw_render_passes{0},
      draw_pipeline_binds{0}, draw_descriptor_binds{0}, draw_set_allocations{0};
  // Advanced whenever a sampled or fallback view is destroyed: a descriptor
  // group written before may name a handle value a new view now reuses.
  std::atomic<std::uint64_t> view_generation{0};
  std::uint8_t batch_open = 0;
  std::uint8_t batch_refused = 0;

  Batch open_batch;

  // ---- batches and recycling
  std::deque<Batch> batches_in_flight;
  std::vector<std::shared_ptr<DrawResourceCache>> free_resource_caches;
  std::vector<std::unique_ptr<zuzir::RenderCommandList>> free_command_lists;
  std::vector<UploadRange> free_upload_pages;
  std::uint64_t batches_closed = 0;
  std::uint64_t command_lists = 0;
  std::uint64_t upload_pages = 0;
  std::vector<Readback> readbacks;

  // ---- resource registries
  Registry<SurfaceEntry> surfaces;
  std::vector<SurfaceEntry> retired_surfaces;
  // The load-and-store render passes of the surfaces' framebuffers, by
  // sample count and depth flag (depth << 8 | samples).
  std::map<std::uint32_t, VkRenderPass> surface_passes;
  Registry<ImageEntry> textures;
  std::vector<ImageEntry> retired_textures;
  std::uint64_t textures_released = 0, textures_retired = 0;
  Registry<ImageEntry> sampled;
  std::vector<ImageEntry> retired_sampled;
  std::uint64_t sampled_released = 0, sampled_retired = 0;
  Registry<BufferEntry> buffers;
  std::vector<BufferEntry> retired_buffers;
  std::uint64_t buffers_created = 0, buffers_released = 0, buffers_retired = 0, buffer_uploads = 0;
  std::uint32_t next_view_id = 1;
  std::vector<std::uint32_t> free_view_ids;
  std::uint64_t operations = 0;

  // ---- pipelines and layouts
  VkPipelineLayout draw_layout = VK_NULL_HANDLE;
  VkPipelineLayout resolve_layout = VK_NULL_HANDLE;
  std::array<VkDescriptorSetLayout, 4> draw_set_layouts{};
  VkDescriptorSetLayout resolve_set_layout = VK_NULL_HANDLE;
  std::map<std::string, std::uint32_t> vertex_locations;
  std::uint8_t custom_border_color = 0;
  std::shared_ptr<VmaImage> fallback_2d, fallback_3d, fallback_cube;
  std::array<VkImageView, 3> fallback_views{};
  std::uint8_t fallback_ready = 0;
  std::unordered_map<std::uint64_t, std::shared_ptr<void>> draw_pipelines;
  // The pipeline cache of the device; its factory is installed by EnsureGraphics.
  PipelineSet pipelines;
  // The batch PrepareBatch last saw (its requests, in order) and each
  // request's pipeline key and target shape; key 0: not prepared.
  const DrawRequest* prepared_batch = nullptr;
  std::size_t prepared_count = 0;
  std::vector<PreparedEntry> prepared_entries;
  std::uint64_t next_prepared = 0;
  std::map<std::uint64_t, PipelineDesc> pipeline_descs;
  std::map<std::uint64_t, std::string> pipeline_origins;
  std::map<std::uint64_t, std::uint32_t> pipeline_create_us;
  std::map<std::uint64_t, std::uint32_t> pipeline_worlds;
  std::uint64_t depth_resolves = 0;

  // ---- window, swapchain and presentation
  quenmark::platform::NativeWindow window{};
  VkSurfaceKHR surface = VK_NULL_HANDLE;
  VkSwapchainKHR swapchain = VK_NULL_HANDLE;
  std::uint32_t swapchain_width = 0, swapchain_height = 0;
  // The client size CreateSwapchain was last asked for. The extent follows the
  // surface, which need not match the window's size as SDL reports it (a
  // full-screen window under an X server without a window manager keeps its
  // old size), so a present compares the client size with this, not with the
  // extent, and rebuilds once per change instead of on every present.
  std::uint32_t asked_width = 0, asked_height = 0;
  std::uint32_t present_mode = 2;  // FIFO
  std::uint8_t swapchain_dirty = 0;
  std::uint8_t surface_lost = 0;
  // Presents in a row whose surface re-creation failed.
  std::uint32_t failed_surface_remakes = 0;
  std::uint64_t swapchain_generation = 0;
  std::uint64_t stage_count = 0;
  std::uint64_t presents = 0;
  PresentOptions present_options;
  VkSemaphore signal_semaphore = VK_NULL_HANDLE;
  VkFence acquire_fence = VK_NULL_HANDLE;
  std::uint8_t acquire_pending = 0;
  std::uint8_t present_fences = 0;
  std::vector<SwapchainImage> swapchain_images;
  std::array<ImageTarget, 2> stage_slots;
  std::array<ImageTarget, 8> output_targets;
  std::array<std::array<std::uint16_t, 256>, 3> gamma_ramp{};
  std::array<VkDescriptorSetLayout, 3> output_set_layouts{};
  std::array<VkPipelineLayout, 3> output_layouts{};
  std::map<std::string, std::shared_ptr<void>> output_pipelines;
  std::map<std::string, VkPipeline> output_compute_pipelines;
  std::uint64_t output_dispatches = 0;
  std::array<std::uint32_t, 2> last_dispatch_groups{};

  // ---- UI overlay
  Registry<UiTexture> ui_textures;
  std::vector<UiTexture> retired_ui_textures;
  UiFrame ui_frame;
  VkSampler ui_sampler = VK_NULL_HANDLE;
  VkDescriptorSetLayout ui_set_layout = VK_NULL_HANDLE;
  VkPipelineLayout ui_layout = VK_NULL_HANDLE;
  std::shared_ptr<void> ui_pipeline;
  // The package names of the overlay's modules.
  std::string ui_vertex_shader = "ui_vs", ui_pixel_shader = "ui_ps";
  std::uint64_t ui_texture_uploads = 0, ui_frames_drawn = 0, ui_draws_skipped = 0;

  // ---- last members
  std::map<std::string, std::shared_ptr<void>> resolve_pipelines;
  std::uint8_t constant_staging[2][kConstantShadowBytes]{};

  // ---- batch work (batches.cpp); each failure gives a reason and a result
  bool OpenBatch(const char*& reason, VkResult& result);
  bool CloseBatch(const char*& reason, VkResult& result);
  bool SubmitList(VkCommandBuffer command_buffer, VkResult& result, bool& refused);
  std::unique_ptr<zuzir::RenderCommandList> AcquireCommandList(VkResult& result);
  VkResult EndCommandList(zuzir::RenderCommandList& list);
  void RetireBatches(std::uint64_t completed);
  bool AllocateUpload(std::uint64_t bytes, UploadRange*& page, std::uint64_t& offset, VkResult& result);
  bool WaitForIdle(bool close_first, std::string& report);
  // Counts one recorded operation in the open batch and the backend; the
  // 2048th closes the batch.
  bool CountRecorded(const char*& reason, VkResult& result);
  // Copies one region of an image (colour aspect) into a new host-readable
  // buffer and waits for it; the open batch is submitted first.
  bool ReadImage(VkImage image, SyncState& sync, VkDeviceSize bytes, const VkBufferImageCopy& region,
                 std::uint64_t& sequence, std::shared_ptr<VmaBuffer>& buffer, const char*& reason, VkResult& result);
  // The three fallback images and views of a device without null
  // descriptors, cleared to transparent black in the open batch.
  bool MakeFallbacks(const char*& reason, VkResult& result);
  // The prepared entry of a request when it is the next of the prepared
  // batch; any other request forgets the prepared batch.
  PreparedEntry TakePrepared(const DrawRequest& request);
  // The draw counters the draw resource caches add to.
  DrawCacheCounters DrawCounters() {
    return {&draw_descriptor_pools, &draw_descriptor_groups, &draw_image_views, &draw_samplers,
            &draw_framebuffers,     &draw_set_allocations,   &view_generation};
  }
  // Once per device: the draws' descriptor-set and pipeline layouts and the
  // vertex locations; false with the refusal in the report.
  bool EnsureGraphics(std::string& report);
  // The graphics group: fallback images and views, the draw and resolve
  // pipeline maps, the pipeline-report maps, both pipeline layouts and the five
  // descriptor-set layouts.
  void ReleaseGraphics();
  // The UI group: textures, the frame, the pipeline, layouts and sampler.
  void ReleaseUi();
  // The acquisition fence, stage slots, output targets, pipelines and layouts,
  // the surface and the window record.
  void DetachPresentation();

  // ---- window surface and swapchain (each failure writes its refusal)
  // A new surface of the stored window record into `surface`.
  bool MakeSurface(std::string& report);
  // Refuses (and destroys the new surface) when the device's queue family
  // cannot present to it.
  bool CheckPresentSupport(std::string& report);
  bool CreateSwapchain(std::uint32_t width, std::uint32_t height, std::string& report);
  bool RecreateSurface(std::uint32_t width, std::uint32_t height, std::string& report);
  bool RetirePresentation(std::string& report);
  bool WaitPresentFence(VkFence fence, std::string& report);
  bool EnsureOutputLayouts(std::string& report);
  // ---- output passes (each failure writes its refusal)
  bool EnsureOutputTarget(ImageTarget& target, std::uint32_t width, std::uint32_t height, VkFormat format,
                          bool storage, std::string& report);
  // Records one pass from `source` into `target`: kind 0 present or gamma,
  // 1 output pass, 2 compute. `push` holds the pass's constants (32 bytes of
  // fragment constants for kind 0, 16 vertex and 32 fragment bytes for kind 1,
  // 16 bytes for kind 2).
  bool RunOutputPass(ImageTarget& source, VkImage target, SyncState& target_sync, std::uint32_t width,
                     std::uint32_t height, VkFormat format, const char* shader, std::uint32_t kind,
                     const std::array<std::uint32_t, 12>& push, VkBuffer ramp, std::uint64_t ramp_offset,
                     std::string& report);
  bool RunOutputChain(ImageTarget& slot, SwapchainImage& image, std::uint32_t x, std::uint32_t y,
                      std::uint32_t image_width, std::uint32_t image_height, VkBuffer ramp, std::uint64_t ramp_offset,
                      std::string& report);
  // The full-screen pass of a depth or sample-pick resolve from `source` into
  // the own texture `texture`, pushing (sample, source sample count).
  bool RecordResolvePass(SurfaceEntry& source, ImageEntry& texture, std::int32_t sample, std::string& report);
  // ---- overlay (each failure writes its refusal)
  bool EnsureUiPipeline(std::string& report);
  bool WriteUiTexture(std::uint32_t key, std::uint32_t width, std::uint32_t height, const std::uint8_t* pixels,
                      std::string& report);
  bool RecordUiPass(VkImage target, SyncState& target_sync, std::string& report);
  bool UiFrameDrawable() const {
    return ui_frame.canvas[0] > 0.0f && ui_frame.canvas[1] > 0.0f && !ui_frame.draws.empty() &&
           !ui_frame.indices.empty();
  }
  bool WindowOwnerCheck() const { return OnOwnerThread() && window.valid != 0; }
  // Ends the render pass a draw left open in the open batch, if any.
  void EndOpenRenderPass();
  // Brings an image to shader read (or a buffer to vertex input) in the open
  // batch, ending the open render pass first when a barrier is needed.
  void MakeShaderReadable(VkImage image, SyncState& sync);
  void MakeVertexReadable(VkBuffer buffer, SyncState& sync);
  // Releases one registry record: while a batch may still use it, it waits in
  // `retired` (counted there); otherwise its descriptor slot is free at once
  // and, with `count_release`, it counts as released. True when deferred.
  template <typename Entry>
  bool ReleaseEntry(Registry<Entry>& registry, typename Registry<Entry>::iterator found, std::vector<Entry>& retired,
                    std::uint64_t& retired_count, std::uint64_t& released_count, bool count_release);
  // A descriptor slot index; 0 is never handed out.
  std::uint32_t AllocateView();

  // The guard of every operation that records or submits GPU work.
  bool MayRecord() const;
  bool OnOwnerThread() const;
  std::uint64_t CompletedSequence() const { return completion ? completion->CompletedSequence() : 0; }
  // Notes a lost device in the sticky flag; returns the result.
  VkResult Note(VkResult result) {
    if (result == VK_ERROR_DEVICE_LOST) device_lost = 1;
    return result;
  }
  VmaAllocator Allocator() const { return device ? device->allocator() : nullptr; }
};

}  // namespace gpu::vulkan
