// Slot 19: the guest front buffer (a resolved texture or a colour surface)
// copied into one of the two present slots, taken in turn.

#include <fmt/format.h>

#include "gpu/d3d12/d3d12_backend.h"
#include "gpu/d3d12/output_passes.h"
#include "gpu/d3d12/refusal.h"
#include "gpu/d3d12/state.h"

namespace gpu::d3d12 {
namespace {

// Copies the frame to be shown into one of two slot textures, so that later work on the source
// does not disturb it. Stage looks the key up among the resolved textures and then among the
// colour surfaces, takes the slot whose turn it is, remakes its texture if the size changed, and
// records the copy into the open batch. A slot must have been presented before it can be filled
// again. Refusals leave slot_index at -1 and do not advance the turn.
bool StageRefusal(std::string& report, std::string_view reason, std::uint32_t key, std::uint32_t hresult) {
  report = fmt::format(R"({{"staged":false,"reason":"{}","key":{},"hresult":{}}})", reason, key, hresult);
  return false;
}

// The resource a stage copies from, with the state and last use it tracks.
struct StageSource {
  ID3D12Resource* resource = nullptr;
  // Points into the map entry itself, so the transition and the fence stamp in Stage update the
  // owner's record, whichever kind of source it is.
  D3D12_RESOURCE_STATES* state = nullptr;
  std::uint64_t* last_use = nullptr;
};

}  // namespace

bool Backend::Stage(std::uint32_t key, std::int32_t& slot_index, std::string& report) {
  State& s = *state_;
  slot_index = -1;
  if (!s.MayRecord()) return StageRefusal(report, "native-stage-owner-or-state", key, kEFail);
  if (!s.present_heap) return StageRefusal(report, "native-stage-without-window", key, kEFail);

  StageSource source;
  // Resolved textures win when a key is in both maps. An entry without a texture, as a refused
  // resolve can leave, falls through to the surfaces.
  if (const auto texture = s.textures.find(key); texture != s.textures.end() && texture->second.texture) {
    OwnTexture& own = texture->second;
    // A depth texture, or one that no written source has reached, is refused here without trying a
    // surface of the same key.
    if (own.depth || !own.content_defined) {
      return StageRefusal(report, "native-present-content-undefined", key, kEFail);
    }
    source = {own.texture.Get(), &own.state, &own.last_use};
  } else {
    const auto surface = s.surfaces.find(key);
    if (surface == s.surfaces.end() || !surface->second.texture || surface->second.effective.samples > 1 ||
        surface->second.depth()) {
      return StageRefusal(report, "native-stage-source-unknown", key, kEFail);
    }
    source = {surface->second.texture.Get(), &surface->second.state, &surface->second.last_use};
  }
  const D3D12_RESOURCE_DESC desc = source.resource->GetDesc();
  // The slot is viewed as R8G8B8A8_UNORM with one level, and CopyResource needs matching formats
  // and layouts, so anything else is turned away before a slot is touched.
  if (desc.Format != DXGI_FORMAT_R8G8B8A8_UNORM || desc.SampleDesc.Count != 1 || desc.MipLevels != 1) {
    return StageRefusal(report, "native-stage-source-format", key, kEFail);
  }
  // The count grows only on success, so frames alternate between slots 0 and 1 and a refused call
  // finds the same slot next time: after five staged frames the index is 5 % 2 = 1.
  const std::uint32_t index = static_cast<std::uint32_t>(s.staged_frames % 2);
  StageSlot& slot = s.stage_slots[index];
  if (slot.staged && !slot.presented) return StageRefusal(report, "native-stage-slot-not-presented", key, kEFail);

  const auto width = static_cast<std::uint32_t>(desc.Width);
  if (!slot.texture || slot.width != width || slot.height != desc.Height) {
    // Resetting the slot releases its texture at once, with no retired list behind it, so the GPU
    // must be past it. Fence 9 with completed value 8 is refused; fence 0 means the slot was not
    // used yet.
    if (slot.fence != 0 && s.CompletedValue() < slot.fence) {
      return StageRefusal(report, "native-stage-resize-in-flight", key, kEFail);
    }
    slot = StageSlot{};
    D3D12_RESOURCE_DESC copy = desc;
    // The slot is copied into and then sampled, so the render-target flag a source may carry is
    // dropped.
    copy.Flags = D3D12_RESOURCE_FLAG_NONE;
    const D3D12_HEAP_PROPERTIES heap{D3D12_HEAP_TYPE_DEFAULT, 0, 0, 1, 1};
    ID3D12Device* d3d = s.device->d3d12Device();
    if (const HRESULT hr = d3d->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &copy,
                                                        D3D12_RESOURCE_STATE_COPY_DEST, nullptr,
                                                        IID_PPV_ARGS(slot.texture.Put()));
        FAILED(hr)) {
      return StageRefusal(report, "native-stage-create", key, Unsigned(hr));
    }
    slot.width = width;
    slot.height = desc.Height;
    slot.state = D3D12_RESOURCE_STATE_COPY_DEST;
    D3D12_SHADER_RESOURCE_VIEW_DESC view{};
    view.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
    view.ViewDimension = D3D12_SRV_DIMENSION_TEXTURE2D;
    view.Shader4ComponentMapping = D3D12_DEFAULT_SHADER_4_COMPONENT_MAPPING;
    view.Texture2D = {0, 1, 0, 0.0f};
    // Slot number and descriptor index are the same in this heap. The view is written just when
    // the texture is remade, since it stays valid for as long as the texture does.
    d3d->CreateShaderResourceView(slot.texture.Get(), &view, s.CpuHandle(s.present_heap.Get(), index));
  }

  const char* reason = "";
  std::uint32_t hresult = 0;
  if (!s.OpenBatch(reason, hresult)) return StageRefusal(report, reason, key, hresult);
  s.Transition(source.resource, *source.state, D3D12_RESOURCE_STATE_COPY_SOURCE);
  // Records nothing for a slot just created, which already starts as a copy destination; a reused
  // slot is brought back to that state here.
  s.Transition(slot.texture.Get(), slot.state, D3D12_RESOURCE_STATE_COPY_DEST);
  const std::vector<CopyRegion> regions = ScaledEdgeCopies(s.mode, width, desc.Height);
  // A single region stands for the whole image, and the size check above guarantees the equal
  // dimensions CopyResource needs.
  if (regions.size() == 1) {
    s.list->CopyResource(slot.texture.Get(), source.resource);
  } else {
    for (const CopyRegion& region : regions) {
      D3D12_TEXTURE_COPY_LOCATION to{};
      to.pResource = slot.texture.Get();
      to.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
      to.SubresourceIndex = 0;
      D3D12_TEXTURE_COPY_LOCATION from = to;
      from.pResource = source.resource;
      const D3D12_BOX box{static_cast<UINT>(region.left), static_cast<UINT>(region.top), 0,
                          static_cast<UINT>(region.right), static_cast<UINT>(region.bottom), 1};
      s.list->CopyTextureRegion(&to, static_cast<UINT>(region.x), static_cast<UINT>(region.y), 0, &from, &box);
    }
  }
  // Marks slot and source as in use until this batch completes; the resize check above reads the
  // slot's value.
  slot.fence = s.open_batch.fence_value;
  *source.last_use = s.open_batch.fence_value;
  slot.key = key;
  // These two flags together close the slot: the next Stage call that reaches it is refused until
  // presented is set.
  slot.staged = true;
  slot.presented = false;
  slot_index = static_cast<std::int32_t>(index);
  ++s.staged_frames;
  ++s.open_batch.operations;
  ++s.operations;
  report = fmt::format(R"({{"staged":true,"key":{},"slot":{},"size":[{},{}],"fence":{},"staged_frames":{}}})", key,
                       index, width, desc.Height, slot.fence, s.staged_frames);
  return true;
}

}  // namespace gpu::d3d12
