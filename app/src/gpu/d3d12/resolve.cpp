// Slot 28: a surface's content into one of the backend's own textures, by
// region copies, a hardware multisample resolve, or a shader pass (a depth
// source, or one sample of a multisampled colour source).

#include <fmt/format.h>

#include <algorithm>

#include "gpu/d3d12/d3d12_backend.h"
#include "gpu/d3d12/output_passes.h"
#include "gpu/d3d12/refusal.h"
#include "gpu/d3d12/state.h"
#include "gpu/host/measurement.h"

namespace gpu::d3d12 {
namespace {

// Turns a guest resolve request into commands in the open batch and answers with a JSON report.
// Backend::Resolve checks the request, finds or remakes the destination texture, settles on a
// method, and then opens the batch and records. RecordShaderPass needs that batch already open,
// because it records into the shared list and hands its view slot to the batch. On success source
// and destination are stamped with the batch's fence value, which later decides whether a texture
// may be dropped or must be retired. The work is recorded but not submitted here, so the returned
// sequence is a value to wait for.
bool ResolveRefusal(std::string& report, std::string_view reason, std::uint32_t hresult) {
  return WriteRefusal(report, "resolved", reason, hresult);
}

// Draws the source through its view into the texture with the pass's pipeline.
bool RecordShaderPass(State& s, Surface& source, OwnTexture& texture, std::int32_t sample, std::string& report) {
  const char* reason = "";
  std::uint32_t hresult = 0;
  // The resolve objects give the root signature, pipelines and target heap; the draw layer gives
  // the view and sampler heaps. Both must exist before a view slot is written.
  if (!s.EnsureResolvePasses(reason, hresult) || !s.EnsureDrawLayer(reason, hresult)) {
    return ResolveRefusal(report, reason, hresult);
  }
  std::uint32_t view = 0;
  if (!s.TakeView(view)) {
    report = fmt::format(R"({{"resolved":false,"reason":"native-draw-views-exhausted","hresult":{},{}}})", kEFail,
                         s.ViewsReport());
    return false;
  }
  // The slot goes to the batch and not straight back to free_views: the GPU reads the descriptor
  // when the list runs, so a reuse before then would change what this draw samples.
  s.open_batch.views_to_free.push_back(view);
  const bool depth = source.depth();
  const std::uint32_t samples = source.effective.samples;
  ID3D12Device* d3d = s.device->d3d12Device();
  // The depth format exposes the 32-bit depth part of a depth-stencil resource as a red float and
  // leaves the stencil part unread.
  D3D12_SHADER_RESOURCE_VIEW_DESC srv =
      TextureView(depth ? DXGI_FORMAT_R32_FLOAT_X8X24_TYPELESS : DXGI_FORMAT_R8G8B8A8_UNORM);
  // A multisampled texture can only be viewed through the multisample dimension; clearing its
  // union member also wipes the mip fields TextureView filled in.
  if (samples > 1) {
    srv.ViewDimension = D3D12_SRV_DIMENSION_TEXTURE2DMS;
    srv.Texture2DMS = {};
  }
  d3d->CreateShaderResourceView(source.texture.Get(), &srv, s.CpuHandle(s.view_heap.Get(), view));
  // The heap holds a single descriptor, rewritten by each pass. That works because
  // OMSetRenderTargets takes the descriptor's content while recording, so passes already in the
  // list keep their own target.
  const D3D12_CPU_DESCRIPTOR_HANDLE target = s.CpuHandle(s.resolve_rtv_heap.Get(), 0);
  d3d->CreateRenderTargetView(texture.texture.Get(), nullptr, target);

  ID3D12GraphicsCommandList* list = s.list.Get();
  s.Transition(source.texture.Get(), source.state, D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE);
  s.Transition(texture.texture.Get(), texture.state, D3D12_RESOURCE_STATE_RENDER_TARGET);
  // A last use of 0 means no batch has used the texture since it was made, so there is no content
  // to lose. The discard needs the render-target state, hence its place after the transition.
  if (texture.last_use == 0) list->DiscardResource(texture.texture.Get(), nullptr);
  s.open_batch.draw.valid = false;  // the next draw binds its own state again
  list->OMSetRenderTargets(1, &target, 0, nullptr);
  // Viewport and scissor span the whole destination; the request's region plays no part in this
  // pass.
  const D3D12_VIEWPORT viewport{0.0f, 0.0f, static_cast<float>(texture.width), static_cast<float>(texture.height),
                                0.0f, 1.0f};
  const D3D12_RECT scissor{0, 0, static_cast<LONG>(texture.width), static_cast<LONG>(texture.height)};
  list->RSSetViewports(1, &viewport);
  list->RSSetScissorRects(1, &scissor);
  ID3D12DescriptorHeap* heaps[] = {s.view_heap.Get(), s.sampler_heap.Get()};
  list->SetDescriptorHeaps(2, heaps);
  list->SetGraphicsRootSignature(s.resolve_root.Get());
  // Colour takes the sample pick. Depth takes the plain copy for one sample and the multisample
  // shader from two samples on, matching the view dimension chosen above.
  ID3D12PipelineState* pipeline = !depth ? s.resolve_sample_pick.Get()
                                  : samples < 2 ? s.resolve_depth_copy.Get()
                                                : s.resolve_depth_samples.Get();
  list->SetPipelineState(pipeline);
  list->SetGraphicsRootDescriptorTable(0, s.GpuHandle(s.view_heap.Get(), view));
  // The sample pick takes one of the source's samples: an index past them wraps.
  const auto count = static_cast<std::int32_t>(std::max<std::uint32_t>(1, samples));
  // For colour, sample 5 of a 4-sample source becomes 5 % 4 = 1; the minimum count of 1 keeps the
  // division valid. Depth passes the index on unchanged, so a negative one reaches the shader, the
  // case Resolve reports as depth-pass-min.
  const std::int32_t constants[2] = {depth ? sample : sample % count, count};
  list->SetGraphicsRoot32BitConstants(1, 2, constants, 0);
  list->IASetPrimitiveTopology(D3D_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
  // No vertex buffer is bound and the pipelines have no input layout, so the vertex shader has to
  // place the three corners from the vertex index alone.
  list->DrawInstanced(3, 1, 0, 0);
  ++(depth ? s.depth_resolves : s.sample_resolves);
  return true;
}

}  // namespace

// Sequence stays 0 on each refusal and is set to the batch's fence value at the very end. The
// method is settled before OpenBatch, so an unsupported combination is refused without opening a
// batch.
bool Backend::Resolve(const ResolveRequest& request, std::uint64_t& sequence, std::string& report) {
  static const int slot = SlotIndex("engine_resolve");
  SlotTimer timer(slot);
  State& s = *state_;
  sequence = 0;
  if (!s.MayRecord()) return ResolveRefusal(report, "native-resolve-owner-or-state", kEFail);
  const auto source_entry = s.surfaces.find(request.source_key);
  if (source_entry == s.surfaces.end()) return ResolveRefusal(report, "native-resolve-source-unknown", kEFail);
  Surface& source = source_entry->second;
  if (request.destination_key == 0 || request.destination_width == 0 || request.destination_height == 0) {
    return ResolveRefusal(report, "native-resolve-destination", kEFail);
  }
  const bool depth = source.depth();
  const std::uint32_t samples = source.effective.samples;
  // Depth always takes the shader. A 4-sample colour source does so for sample 2, but goes to the
  // hardware resolve for sample -1; a single-sample colour source is copied whatever the sample
  // says.
  const bool shader_pass = depth || (samples >= 2 && request.sample >= 0);
  const ResolveCoordinates scaled = ScaleRegion(s.mode, request);
  const auto width = static_cast<std::uint32_t>(scaled.destination_width);
  const auto height = static_cast<std::uint32_t>(scaled.destination_height);

  // A new key gets an empty entry here, which stays in the map if a later step refuses. Stage
  // tests the texture pointer as well as the key.
  OwnTexture& texture = s.textures[request.destination_key];
  // The render-target flag counts in one direction: a texture made for drawing still serves as a
  // copy or resolve destination, while one made without the flag has to be remade before a shader
  // pass.
  const bool remake = !texture.texture || texture.width != width || texture.height != height ||
                      texture.depth != depth || (shader_pass && !texture.render_target);
  if (remake) {
    std::uint32_t view = texture.view;
    // With last use 12 and completed value 10 the GPU may still read the old texture, so it moves
    // to the retired list together with its view slot. Otherwise the assignment below releases it
    // at once and the slot number is carried over.
    if (texture.texture && s.InUse(texture.last_use, s.CompletedValue())) {
      s.retired_textures.push_back(std::move(texture));
      ++s.textures_retired;
      view = 0;  // returns with the retired texture
    }
    // The fresh record also clears content_defined, last_use and view_of, so nothing known about
    // the old texture is taken to hold for the new one.
    texture = OwnTexture{};
    texture.view = view;
    D3D12_RESOURCE_DESC desc{};
    desc.Dimension = D3D12_RESOURCE_DIMENSION_TEXTURE2D;
    desc.Width = width;
    desc.Height = height;
    desc.DepthOrArraySize = 1;
    desc.MipLevels = 1;
    desc.Format = depth ? DXGI_FORMAT_R32_FLOAT : DXGI_FORMAT_R8G8B8A8_UNORM;
    desc.SampleDesc = {1, 0};
    desc.Flags = shader_pass ? D3D12_RESOURCE_FLAG_ALLOW_RENDER_TARGET : D3D12_RESOURCE_FLAG_NONE;
    const D3D12_HEAP_PROPERTIES heap{D3D12_HEAP_TYPE_DEFAULT, 0, 0, 1, 1};
    // The initial state has to equal the default state of OwnTexture, since Transition takes its
    // "before" state from that field.
    if (const HRESULT hr = s.device->d3d12Device()->CreateCommittedResource(
            &heap, D3D12_HEAP_FLAG_NONE, &desc, D3D12_RESOURCE_STATE_COMMON, nullptr,
            IID_PPV_ARGS(texture.texture.Put()));
        FAILED(hr)) {
      return ResolveRefusal(report, "native-resolve-destination-create", Unsigned(hr));
    }
    // Recorded only after the creation succeeded. After a failure the texture pointer is empty, so
    // the next resolve to this key tries again, still holding the kept view slot.
    texture.width = width;
    texture.height = height;
    texture.depth = depth;
    texture.render_target = shader_pass;
  }
  // Compares the scaled destination with the source's effective size, so both sides are in host
  // pixels.
  const bool same_size = texture.width == source.effective.width && texture.height == source.effective.height;
  if (const auto refusal = ResolveRegionRefusal(request, depth, samples, same_size)) {
    return ResolveRefusal(report, *refusal, kEFail);
  }
  const char* method = nullptr;
  if (shader_pass) {
    method = depth ? (samples < 2 ? "depth-pass-copy" : request.sample < 0 ? "depth-pass-min" : "depth-pass-sample")
                   : "sample-pass";
  } else if (samples == 1) {
    // A plain copy cannot average samples, so it is kept to single-sample sources. The hardware
    // resolve below is used for whole surfaces of equal size; other multisampled colour requests
    // without a chosen sample are refused.
    method = "copy-region";
  } else if (samples >= 2 && same_size && request.region_present == 0) {
    method = "resolve-subresource";
  } else {
    return ResolveRefusal(report, "native-resolve-msaa-region-uncovered", kEFail);
  }
  const char* reason = nullptr;
  std::uint32_t hresult = 0;
  if (!s.OpenBatch(reason, hresult)) return ResolveRefusal(report, reason, hresult);
  ID3D12Resource* target = texture.texture.Get();
  ID3D12Resource* from = source.texture.Get();
  if (shader_pass) {
    if (!RecordShaderPass(s, source, texture, request.sample, report)) return false;
  } else if (samples == 1) {
    s.Transition(from, source.state, D3D12_RESOURCE_STATE_COPY_SOURCE);
    s.Transition(target, texture.state, D3D12_RESOURCE_STATE_COPY_DEST);
    const auto src_width = static_cast<std::int32_t>(source.effective.width);
    const auto src_height = static_cast<std::int32_t>(source.effective.height);
    const bool region = request.region_present != 0;
    // Without a region the whole source is taken. With one, the right and bottom edges are cut to
    // the surface: a right edge of 1400 on a 1280-wide source becomes 1280.
    Rect box{region ? scaled.source_left : 0, region ? scaled.source_top : 0,
             region ? std::min(scaled.source_right, src_width) : src_width,
             region ? std::min(scaled.source_bottom, src_height) : src_height};
    // Limits the box to what fits in the destination. For a 640-wide texture and destination x 600
    // the room is 40, so a box from 100 to 300 ends at 140. An x past the texture gives room 0 and
    // so an empty box, refused below.
    const std::int32_t room_x = std::max(0, static_cast<std::int32_t>(texture.width) - scaled.destination_x);
    const std::int32_t room_y = std::max(0, static_cast<std::int32_t>(texture.height) - scaled.destination_y);
    box.right = std::min(box.right, box.left + room_x);
    box.bottom = std::min(box.bottom, box.top + room_y);
    if (box.right <= box.left || box.bottom <= box.top) {
      return ResolveRefusal(report, "native-resolve-empty-region", kEFail);
    }
    // The box may come back as several pieces, each with its own source rectangle and target
    // position, so the copies must use the piece's x and y and not the request's.
    for (const CopyRegion& copy : HalfScaledEdgeCopies(s.mode, box, scaled.destination_x, scaled.destination_y)) {
      D3D12_TEXTURE_COPY_LOCATION to{target, D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX, {}};
      to.SubresourceIndex = 0;
      D3D12_TEXTURE_COPY_LOCATION in{from, D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX, {}};
      in.SubresourceIndex = 0;
      const D3D12_BOX part{static_cast<UINT>(copy.left),  static_cast<UINT>(copy.top),    0,
                           static_cast<UINT>(copy.right), static_cast<UINT>(copy.bottom), 1};
      s.list->CopyTextureRegion(&to, static_cast<UINT>(copy.x), static_cast<UINT>(copy.y), 0, &in, &part);
    }
  } else {
    s.Transition(from, source.state, D3D12_RESOURCE_STATE_RESOLVE_SOURCE);
    s.Transition(target, texture.state, D3D12_RESOURCE_STATE_RESOLVE_DEST);
    const Rect whole{0, 0, static_cast<std::int32_t>(texture.width), static_cast<std::int32_t>(texture.height)};
    const std::vector<CopyRegion> regions = HalfScaledEdgeCopies(s.mode, whole, 0, 0);
    // Two or more pieces need the region form, which takes a source rectangle and a target offset.
    // Otherwise one plain resolve covers the whole subresource.
    if (regions.size() >= 2) {
      for (const CopyRegion& region : regions) {
        D3D12_RECT rect{region.left, region.top, region.right, region.bottom};
        s.list->ResolveSubresourceRegion(target, 0, static_cast<UINT>(region.x), static_cast<UINT>(region.y), from, 0,
                                         &rect, DXGI_FORMAT_R8G8B8A8_UNORM, D3D12_RESOLVE_MODE_AVERAGE);
      }
    } else {
      s.list->ResolveSubresource(target, 0, from, 0, DXGI_FORMAT_R8G8B8A8_UNORM);
    }
  }
  const std::uint64_t value = s.open_batch.fence_value;
  // Both stamps keep the resources alive: until the fence reaches this value InUse holds, and a
  // remake retires the texture instead of releasing it.
  texture.last_use = value;
  source.last_use = value;
  // Copying a surface nothing has stored into defines nothing.
  if (source.written) texture.content_defined = true;
  // The batch is still open at this point; the fence reaches this value only after the batch has
  // been submitted and run.
  sequence = value;
  ++s.open_batch.operations;
  ++s.operations;
  report = fmt::format(
      R"({{"resolved":true,"method":"{}","fence":{},"source":{},"dest":{},"source_size":[{},{}],"dest_size":[{},{}],)"
      R"("samples":{},"operations":{}}})",
      method, value, request.source_key, request.destination_key, source.effective.width, source.effective.height,
      texture.width, texture.height, samples, s.operations);
  return true;
}

}  // namespace gpu::d3d12
