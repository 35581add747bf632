// Slots 7 to 10: the title's render targets and depth buffers as host
// textures at the render scale and sample count, their deferred destruction,
// and clears inside a scaled rectangle.

#include <fmt/format.h>

#include <cmath>

#include "gpu/d3d12/d3d12_backend.h"
#include "gpu/d3d12/output_passes.h"
#include "gpu/d3d12/refusal.h"
#include "gpu/d3d12/state.h"
#include "gpu/host/measurement.h"

namespace gpu::d3d12 {
namespace {

// Creates, replaces, destroys and clears the textures the title draws into, keyed by a nonzero
// number in s.surfaces. Every public call checks the owner thread first, and every outcome is
// written to report as a small JSON text. CreateSurface builds texture and view completely before
// storing them; EnsureSurface compares a live entry with the wanted description and goes through
// DestroySurface and CreateSurface when they differ. Clear records into the open batch and stamps
// that batch's fence value into last_use. That stamp decides whether DestroySurface frees a
// surface at once or parks it in retired_surfaces until the GPU has passed the fence.
constexpr std::uint32_t kMaxSurfaceEdge = 8192;

bool SurfaceRefusal(std::string& report, const char* reason, std::uint32_t key) {
  report = fmt::format(R"({{"created":false,"reason":"{}","key":{}}})", reason, key);
  return false;
}

}  // namespace

// Compares and updates the caller's tracked state, so state must be what the resource will have at
// this point of the list. Commands therefore have to execute in the order they were recorded.
// Equal states record nothing, which lets callers ask for a state without checking first.
void State::Transition(ID3D12Resource* resource, D3D12_RESOURCE_STATES& state, D3D12_RESOURCE_STATES to) {
  if (state == to) return;
  D3D12_RESOURCE_BARRIER barrier{};
  barrier.Type = D3D12_RESOURCE_BARRIER_TYPE_TRANSITION;
  barrier.Transition = {resource, D3D12_RESOURCE_BARRIER_ALL_SUBRESOURCES, state, to};
  list->ResourceBarrier(1, &barrier);
  state = to;
}

void State::SweepRetiredSurfaces(std::uint64_t completed) {
  // kFenceRemoved marks a lost device, not progress, so nothing may be released on its account.
  if (completed == kFenceRemoved) return;
  // Fence values grow, so a surface goes once its last batch is reached: with completed at 12,
  // last_use 12 is erased and 13 stays.
  std::erase_if(retired_surfaces, [&](const Surface& surface) { return surface.last_use <= completed; });
}

bool Backend::CreateSurface(const SurfaceDescription& description, std::string& report) {
  State& s = *state_;
  if (!s.OnOwnerThread() || s.poisoned) return SurfaceRefusal(report, "native-surface-owner-or-state", description.key);
  const SurfaceDescription effective = EffectiveSurface(s.mode, description);
  // The limits apply to the effective size, after the mode has been applied, not to the size the
  // title asked for. Key 0 is refused because Clear reads it as an empty slot.
  if (description.key == 0 || effective.width < 1 || effective.width > kMaxSurfaceEdge || effective.height < 1 ||
      effective.height > kMaxSurfaceEdge) {
    return SurfaceRefusal(report, "native-surface-description", description.key);
  }
  // A live key is never overwritten here. Replacing a surface means destroying it first, as
  // EnsureSurface does, so that the fence check on the old texture is not bypassed.
  if (s.surfaces.contains(description.key)) return SurfaceRefusal(report, "native-surface-key-live", description.key);
  const std::uint32_t samples = effective.samples;
  if (samples != 1 && samples != 2 && samples != 4 && samples != 8) {
    return SurfaceRefusal(report, "native-surface-samples", description.key);
  }
  Surface surface;
  surface.effective = effective;
  // Both descriptions are kept; EnsureSurface and Clear work from the effective one.
  surface.requested = description;
  const bool depth = description.kind == 1;
  const DXGI_FORMAT format = depth ? DXGI_FORMAT_D32_FLOAT_S8X24_UINT : DXGI_FORMAT_R8G8B8A8_UNORM;
  D3D12_RESOURCE_DESC desc{};
  desc.Dimension = D3D12_RESOURCE_DIMENSION_TEXTURE2D;
  desc.Width = effective.width;
  desc.Height = effective.height;
  desc.DepthOrArraySize = 1;
  desc.MipLevels = 1;
  desc.Format = format;
  desc.SampleDesc = {samples, 0};
  desc.Layout = D3D12_TEXTURE_LAYOUT_UNKNOWN;
  desc.Flags = depth ? D3D12_RESOURCE_FLAG_ALLOW_DEPTH_STENCIL : D3D12_RESOURCE_FLAG_ALLOW_RENDER_TARGET;
  // The kit's textures carry the usual optimized clear value.
  D3D12_CLEAR_VALUE clear{};
  // D3D12 wants the optimized clear value in a format that fits the resource. The values are depth
  // 1 with stencil 0, or opaque black. Clearing to something else still works but loses the fast
  // path.
  clear.Format = format;
  if (depth) {
    clear.DepthStencil = {1.0f, 0};
  } else {
    clear.Color[3] = 1.0f;
  }
  const D3D12_HEAP_PROPERTIES heap{D3D12_HEAP_TYPE_DEFAULT, 0, 0, 1, 1};
  ID3D12Device* device = s.device->d3d12Device();
  // The texture starts in COMMON and surface.state is not assigned here, so the default of that
  // field has to be COMMON too, or the first Transition would name a wrong before state.
  if (FAILED(device->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &desc, D3D12_RESOURCE_STATE_COMMON, &clear,
                                             IID_PPV_ARGS(surface.texture.Put())))) {
    return SurfaceRefusal(report, "native-surface-create", description.key);
  }
  const D3D12_RESOURCE_DESC made = surface.texture->GetDesc();
  if (made.Width != effective.width || made.Height != effective.height || made.SampleDesc.Count != samples) {
    return SurfaceRefusal(report, "native-surface-created-description", description.key);
  }
  // Each surface owns a heap with a single descriptor, so its view is always at the heap start and
  // moves with the surface when it is retired.
  const D3D12_DESCRIPTOR_HEAP_DESC heap_desc{depth ? D3D12_DESCRIPTOR_HEAP_TYPE_DSV : D3D12_DESCRIPTOR_HEAP_TYPE_RTV, 1,
                                             D3D12_DESCRIPTOR_HEAP_FLAG_NONE, 0};
  if (FAILED(device->CreateDescriptorHeap(&heap_desc, IID_PPV_ARGS(surface.view_heap.Put())))) {
    return SurfaceRefusal(report, "native-surface-view-heap", description.key);
  }
  const D3D12_CPU_DESCRIPTOR_HANDLE view = surface.view_heap->GetCPUDescriptorHandleForHeapStart();
  if (depth) {
    D3D12_DEPTH_STENCIL_VIEW_DESC dsv{};
    dsv.Format = DXGI_FORMAT_D32_FLOAT_S8X24_UINT;
    // A multisampled texture needs the TEXTURE2DMS dimension; one sample takes the plain form.
    dsv.ViewDimension = samples < 2 ? D3D12_DSV_DIMENSION_TEXTURE2D : D3D12_DSV_DIMENSION_TEXTURE2DMS;
    device->CreateDepthStencilView(surface.texture.Get(), &dsv, view);
  } else {
    // With no description the view takes its format and dimension from the texture, which covers
    // the multisampled case as well.
    device->CreateRenderTargetView(surface.texture.Get(), nullptr, view);
  }
  // Stored last, so a refusal above leaves no half-built entry and the local surface frees
  // whatever was made.
  s.surfaces.emplace(description.key, std::move(surface));
  report = fmt::format(
      R"({{"created":true,"key":{},"width":{},"height":{},"guest_format":{},"host_format":"{}","samples":{},)"
      R"("live_surfaces":{}}})",
      description.key, effective.width, effective.height, description.guest_format,
      depth ? "D32_FLOAT_S8_UINT" : "R8G8B8A8_UNORM", samples, s.surfaces.size());
  return true;
}

bool Backend::DestroySurface(std::uint32_t key, std::string& report) {
  State& s = *state_;
  // Only the thread is checked, not s.poisoned, so surfaces can still be destroyed when
  // CreateSurface would refuse.
  if (!s.OnOwnerThread()) {
    report = R"({"destroyed":false,"reason":"native-surface-owner"})";
    return false;
  }
  const auto found = s.surfaces.find(key);
  if (found == s.surfaces.end()) {
    report = fmt::format(R"({{"destroyed":false,"reason":"native-surface-unknown","key":{}}})", key);
    return false;
  }
  const std::uint64_t completed = s.CompletedValue();
  const std::uint64_t last_use = found->second.last_use;
  // A last_use of 0 means no batch has used the surface, so it can go at once. Otherwise it must
  // wait while the GPU is behind: last_use 41 with completed 40 is deferred, with completed 41 it
  // is not. After device removal the completed value proves nothing, so a used surface is kept.
  const bool deferred = last_use != 0 && (completed == kFenceRemoved || completed < last_use);
  // The move leaves an empty entry behind, which the erase below removes; the texture and its view
  // heap live on in the retired list.
  if (deferred) s.retired_surfaces.push_back(std::move(found->second));
  s.surfaces.erase(found);
  s.SweepRetiredSurfaces(completed);
  report = fmt::format(
      R"({{"destroyed":true,"key":{},"deferred":{},"last_use_fence":{},"observed_completed":{},"live_surfaces":{},)"
      R"("retired_surfaces":{}}})",
      key, deferred, last_use, completed, s.surfaces.size(), s.retired_surfaces.size());
  return true;
}

bool Backend::EnsureSurface(const SurfaceDescription& description, std::string& report) {
  State& s = *state_;
  if (!s.OnOwnerThread()) {
    report = R"({"ensured":false,"reason":"native-surface-owner"})";
    return false;
  }
  const auto found = s.surfaces.find(description.key);
  if (found == s.surfaces.end()) return CreateSurface(description, report);
  // The effective description is worked out again under the present mode, so a changed mode can
  // force a new surface even when the title's description is the same.
  const SurfaceDescription effective = EffectiveSurface(s.mode, description);
  const SurfaceDescription& live = found->second.effective;
  if (effective.width == live.width && effective.height == live.height && effective.samples == live.samples &&
      description.kind == live.kind) {
    report = fmt::format(R"({{"ensured":true,"created":false,"key":{}}})", description.key);
    return true;
  }
  // The destroy report is passed on only on failure; on success the caller sees the report of
  // CreateSurface. The new texture does not inherit the old contents.
  std::string destroyed;
  if (!DestroySurface(description.key, destroyed)) {
    report = std::move(destroyed);
    return false;
  }
  return CreateSurface(description, report);
}

bool Backend::Clear(const ClearRequest& request, std::uint64_t& fence, std::string& report) {
  static const int slot = SlotIndex("engine_clear");
  SlotTimer timer(slot);
  State& s = *state_;
  fence = 0;
  // All checks come before OpenBatch, so a request refused for its keys or values records no
  // commands.
  if (!s.MayRecord()) return WriteRefusal(report, "cleared", "native-clear-owner-or-state", kEFail);
  std::array<Surface*, 4> colors{};
  std::size_t color_count = 0;
  if (request.clear_color == 1) {
    for (const std::uint32_t key : request.color_keys) {
      if (key == 0) continue;
      const auto found = s.surfaces.find(key);
      if (found == s.surfaces.end() || found->second.depth()) {
        return WriteRefusal(report, "cleared", "native-clear-color-surface-unknown", kEFail);
      }
      // Zero keys are skipped and the rest packed to the front: keys 5, 0, 7, 0 give two surfaces.
      colors[color_count++] = &found->second;
    }
  }
  Surface* depth = nullptr;
  // The depth key is looked up only when depth or stencil is to be cleared, so an unknown key does
  // no harm in a colour-only request.
  if (request.depth_key != 0 && (request.clear_depth != 0 || request.clear_stencil == 1)) {
    const auto found = s.surfaces.find(request.depth_key);
    if (found == s.surfaces.end() || !found->second.depth()) {
      return WriteRefusal(report, "cleared", "native-clear-depth-surface-unknown", kEFail);
    }
    depth = &found->second;
  }
  for (const float value : request.color) {
    if (!std::isfinite(value)) return WriteRefusal(report, "cleared", "native-clear-color-value", kEFail);
  }
  if (!std::isfinite(request.depth)) return WriteRefusal(report, "cleared", "native-clear-depth-value", kEFail);
  const char* reason = nullptr;
  std::uint32_t hresult = 0;
  if (!s.OpenBatch(reason, hresult)) return WriteRefusal(report, "cleared", reason, hresult);

  // Read after OpenBatch, because the value belongs to the batch that receives these commands.
  const std::uint64_t value = s.open_batch.fence_value;
  const auto rect_of = [&](const Surface& surface, D3D12_RECT& out) {
    Rect rect;
    // The rectangle is scaled for each surface by its own effective size. A false result means
    // there is nothing to clear on it.
    const bool any = ScaleClearRect(s.mode, request, static_cast<std::int32_t>(surface.effective.width),
                                    static_cast<std::int32_t>(surface.effective.height), rect);
    out = D3D12_RECT{rect.left, rect.top, rect.right, rect.bottom};
    return any;
  };
  for (std::size_t i = 0; i < color_count; ++i) {
    Surface& surface = *colors[i];
    s.Transition(surface.texture.Get(), surface.state, D3D12_RESOURCE_STATE_RENDER_TARGET);
    D3D12_RECT rect{};
    if (rect_of(surface, rect)) {
      s.list->ClearRenderTargetView(surface.view_heap->GetCPUDescriptorHandleForHeapStart(), request.color.data(), 1,
                                    &rect);
      surface.written = true;
    }
    // Stamped even when the rectangle is empty, since the Transition above may have recorded a
    // barrier that refers to the texture. The written flag, in contrast, is set only by a real
    // clear.
    surface.last_use = value;
  }
  if (depth != nullptr) {
    s.Transition(depth->texture.Get(), depth->state, D3D12_RESOURCE_STATE_DEPTH_WRITE);
    D3D12_RECT rect{};
    if (rect_of(*depth, rect)) {
      // D3D12 uses bit 1 for depth and bit 2 for stencil, so clearing both gives 1 + 2 = 3.
      const auto flags = static_cast<D3D12_CLEAR_FLAGS>((request.clear_depth != 0 ? 1 : 0) + 2 * request.clear_stencil);
      s.list->ClearDepthStencilView(depth->view_heap->GetCPUDescriptorHandleForHeapStart(), flags, request.depth,
                                    request.stencil, 1, &rect);
      depth->written = true;
    }
    depth->last_use = value;
  }
  fence = value;
  ++s.open_batch.operations;
  ++s.operations;
  // The debug layer warns when a clear value differs from the optimized one given at creation, and
  // the title may pick any finite value.
  if (s.info_queue) s.ArchiveClearWarnings();
  const auto& c = request.color;
  const auto& r = request.rect;
  report = fmt::format(
      R"({{"cleared":true,"fence":{},"color_surfaces":{},"depth":{},"color":[{},{},{},{}],"z":{},"stencil":{},)"
      R"("rect":[{},{},{},{}],"operations":{}}})",
      value, color_count, depth != nullptr, c[0], c[1], c[2], c[3], request.depth, request.stencil, r[0], r[1], r[2],
      r[3], s.operations);
  return true;
}

}  // namespace gpu::d3d12
