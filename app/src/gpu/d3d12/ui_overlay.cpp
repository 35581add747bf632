// Slots 21 to 23: the interface overlay. Textures live under their keys in a
// heap of 256 views (key 0 is the backend's own white texture); the stored
// frame is drawn over every present, straight into the back buffer.

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "gpu/d3d12/builtin_shaders.h"
#include "gpu/d3d12/d3d12_backend.h"
#include "gpu/d3d12/refusal.h"
#include "gpu/d3d12/state.h"

namespace gpu::d3d12 {
namespace {

// Keeps the interface's textures and its latest frame, and records the commands that draw that
// frame. UploadUiTexture opens a batch, has EnsureUiPipeline build the shared objects on first
// use, and lets WriteUiTexture record the copy. DrawUiFrame merely stores the frame; RecordUiPass
// later turns it into draws and looks up textures by key at that moment. A texture's heap slot and
// resource are reused only when its last_use fence has completed, so ReleaseUiTexture and
// WriteUiTexture move busy ones to a retired list that SweepRetiredUiTextures empties.
bool UploadRefusal(std::string& report, std::string_view reason, std::uint32_t key, std::uint32_t hresult) {
  report = fmt::format(R"({{"uploaded":false,"reason":"{}","key":{},"hresult":{}}})", reason, key, hresult);
  return false;
}

// A scissor edge in whole pixels at 1/256 precision; an exact half rounds down.
LONG PixelEdge(float edge) {
  // Adding 127 rather than 128 is what sends the half down: 10.5 becomes 2688, then 2815 / 256,
  // which floors to 10. One step more, 2689, gives 2816 / 256 = 11.
  return static_cast<LONG>(std::floor((std::nearbyint(static_cast<double>(edge) * 256.0) + 127.0) / 256.0));
}

D3D12_RESOURCE_DESC UiTextureDesc(std::uint32_t width, std::uint32_t height) {
  return {D3D12_RESOURCE_DIMENSION_TEXTURE2D, 0, width, height, 1, 1, DXGI_FORMAT_R8G8B8A8_UNORM, {1, 0},
          D3D12_TEXTURE_LAYOUT_UNKNOWN, D3D12_RESOURCE_FLAG_NONE};
}

}  // namespace

bool State::UiFrameDrawable() const {
  // RecordUiPass divides by both canvas sides, so they must be positive here; a NaN fails the
  // comparison too.
  return ui_frame.canvas[0] > 0.0f && ui_frame.canvas[1] > 0.0f && !ui_frame.draws.empty() &&
         !ui_frame.indices.empty();
}

void State::SweepRetiredUiTextures(std::uint64_t completed) {
  // A removed device's value is not progress and must free nothing.
  if (completed == kFenceRemoved) return;
  std::erase_if(retired_ui_textures, [&](const UiTexture& texture) {
    if (texture.last_use > completed) return false;
    // The slot returns only now, because until the fence passed the GPU could still read the
    // descriptor in it.
    if (texture.slot != kNoUiSlot) ui_free_slots.push_back(texture.slot);
    return true;
  });
}

void State::ReleaseUi() {
  // Nothing here looks at last_use, so the GPU must be done with all interface work before this
  // runs. Slot numbering restarts at 0 together with the heap, and dropping the entry under key 0
  // makes the next EnsureUiPipeline upload it again.
  ui_textures.clear();
  retired_ui_textures.clear();
  ui_free_slots.clear();
  ui_next_slot = 0;
  ui_frame = UiFrame{};
  ui_pipeline.Reset();
  ui_heap.Reset();
  ui_root.Reset();
}

bool State::EnsureUiPipeline(const char*& reason, std::uint32_t& hresult) {
  hresult = 0;
  // The pipeline is built last, so finding it means the earlier steps succeeded. After a failure
  // the next call keeps the parts that exist and retries the rest.
  if (ui_pipeline) return true;
  ID3D12Device* d3d = device->d3d12Device();
  if (!ui_root) {
    // One texture at register t0; RecordUiPass points this table at the slot of the texture being
    // drawn.
    const D3D12_DESCRIPTOR_RANGE texture{D3D12_DESCRIPTOR_RANGE_TYPE_SRV, 1, 0, 0, 0};
    D3D12_ROOT_PARAMETER parameters[2]{};
    parameters[0].ParameterType = D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE;
    parameters[0].DescriptorTable = {1, &texture};
    parameters[0].ShaderVisibility = D3D12_SHADER_VISIBILITY_PIXEL;
    parameters[1].ParameterType = D3D12_ROOT_PARAMETER_TYPE_32BIT_CONSTANTS;
    // Two 32-bit values at register b0, filled by RecordUiPass with the reciprocals of the canvas
    // size.
    parameters[1].Constants = {0, 0, 2};
    parameters[1].ShaderVisibility = D3D12_SHADER_VISIBILITY_VERTEX;
    D3D12_STATIC_SAMPLER_DESC sampler{};
    sampler.Filter = 0x15;  // linear minification, magnification and mip filtering
    // Value 3 is clamp, so filtering at the border does not bring in texels from the opposite
    // edge.
    sampler.AddressU = sampler.AddressV = sampler.AddressW = 3;
    sampler.MaxLOD = std::numeric_limits<float>::max();
    sampler.ShaderVisibility = D3D12_SHADER_VISIBILITY_PIXEL;
    // Without this flag the pipeline could not use the input layout below.
    const D3D12_ROOT_SIGNATURE_DESC desc{2, parameters, 1, &sampler,
                                         D3D12_ROOT_SIGNATURE_FLAG_ALLOW_INPUT_ASSEMBLER_INPUT_LAYOUT};
    if (const HRESULT hr = MakeRootSignature(desc, ui_root); FAILED(hr)) {
      ui_root.Reset();
      reason = "native-ui-root";
      hresult = Unsigned(hr);
      return false;
    }
  }
  if (!ui_heap) {
    const D3D12_DESCRIPTOR_HEAP_DESC desc{D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV, kUiViews,
                                          D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE, 0};
    if (const HRESULT hr = d3d->CreateDescriptorHeap(&desc, IID_PPV_ARGS(ui_heap.Put())); FAILED(hr)) {
      reason = "native-ui-heap";
      hresult = Unsigned(hr);
      return false;
    }
  }
  // This must follow the heap, which receives the view, and it records a copy, so the caller needs
  // an open batch.
  if (ui_textures.count(0) == 0) {
    const std::uint8_t white[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    if (!WriteUiTexture(0, 1, 1, white, reason, hresult)) return false;
  }
  // Offsets 0, 8 and 16 must match the fields of UiVertex, whose size RecordUiPass passes as the
  // stride.
  const D3D12_INPUT_ELEMENT_DESC elements[3] = {
      {"POSITION", 0, DXGI_FORMAT_R32G32_FLOAT, 0, 0, 0, 0},
      {"TEXCOORD", 0, DXGI_FORMAT_R32G32_FLOAT, 0, 8, 0, 0},
      {"COLOR", 0, DXGI_FORMAT_R8G8B8A8_UNORM, 0, 16, 0, 0},
  };
  const std::vector<std::uint8_t>& vertex = BuiltinShader("ui_vs");
  const std::vector<std::uint8_t>& pixel = BuiltinShader("ui_ps");
  D3D12_GRAPHICS_PIPELINE_STATE_DESC desc{};
  desc.pRootSignature = ui_root.Get();
  desc.VS = {vertex.data(), vertex.size()};
  desc.PS = {pixel.data(), pixel.size()};
  D3D12_RENDER_TARGET_BLEND_DESC& blend = desc.BlendState.RenderTarget[0];
  blend.BlendEnable = 1;
  // Colour is weighted by source alpha: at 0.25 the result is a quarter source and three quarters
  // target. Alpha itself adds the source in full to what is left of the target.
  blend.SrcBlend = 5;        // source alpha
  blend.DestBlend = 6;       // inverse source alpha
  blend.BlendOp = 1;         // add
  blend.SrcBlendAlpha = 2;   // one
  blend.DestBlendAlpha = 6;  // inverse source alpha
  blend.BlendOpAlpha = 1;
  blend.LogicOp = 4;  // no-op
  blend.RenderTargetWriteMask = 0xF;
  // A zero mask would discard every sample.
  desc.SampleMask = ~0u;
  desc.RasterizerState.FillMode = 3;
  // Value 1 turns culling off, so the winding of the interface's triangles does not matter.
  desc.RasterizerState.CullMode = 1;
  desc.RasterizerState.DepthClipEnable = 1;
  desc.InputLayout = {elements, 3};
  desc.PrimitiveTopologyType = D3D12_PRIMITIVE_TOPOLOGY_TYPE_TRIANGLE;
  desc.NumRenderTargets = 1;
  // Must agree with the target RecordUiPass is given, which also has to have one sample. No depth
  // buffer is used, so the order of the draws decides what lies on top.
  desc.RTVFormats[0] = DXGI_FORMAT_B8G8R8A8_UNORM;
  desc.SampleDesc = {1, 0};
  if (const HRESULT hr = d3d->CreateGraphicsPipelineState(&desc, IID_PPV_ARGS(ui_pipeline.Put())); FAILED(hr)) {
    ui_pipeline.Reset();
    reason = "native-ui-pipeline";
    hresult = Unsigned(hr);
    return false;
  }
  return true;
}

bool State::WriteUiTexture(std::uint32_t key, std::uint32_t width, std::uint32_t height, const std::uint8_t* rgba,
                           const char*& reason, std::uint32_t& hresult) {
  hresult = 0;
  ID3D12Device* d3d = device->d3d12Device();
  const D3D12_RESOURCE_DESC desc = UiTextureDesc(width, height);
  D3D12_PLACED_SUBRESOURCE_FOOTPRINT footprint{};
  UINT rows = 0;
  UINT64 row_bytes = 0, total = 0;
  d3d->GetCopyableFootprints(&desc, 0, 1, 0, &footprint, &rows, &row_bytes, &total);
  UploadPage* page = nullptr;
  std::uint64_t offset = 0;
  // Space is reserved before the entry is touched, so a failure here leaves an existing texture as
  // it was.
  if (!AllocateUpload(total, page, offset, hresult)) {
    reason = "native-ui-texture-upload";
    return false;
  }
  for (std::uint32_t row = 0; row < height; ++row) {
    // The source is packed at 4 bytes per pixel, while rows in the page are padded to 256 bytes: a
    // width of 100 reads 400 bytes and advances 512.
    std::memcpy(page->mapped + offset + footprint.Offset + std::size_t{row} * footprint.Footprint.RowPitch,
                rgba + std::size_t{row} * width * 4, std::size_t{width} * 4);
  }
  UiTexture& texture = ui_textures[key];
  if (texture.texture && (texture.width != width || texture.height != height)) {
    const std::uint64_t completed = CompletedValue();
    if (InUse(texture.last_use, completed)) {
      // The old texture takes its slot along to the retired list, because pending draws may still
      // read that descriptor. The fresh entry has no slot and gets another one below.
      retired_ui_textures.push_back(std::move(texture));
      texture = UiTexture{};
    } else {
      // With no pending use the slot is kept, and its descriptor is overwritten for the new
      // resource.
      texture.texture.Reset();
    }
  }
  if (!texture.texture) {
    if (texture.slot == kNoUiSlot) {
      // Returned slots go first, then ones not used before. Retired textures still hold theirs, so
      // the heap can run out with fewer than kUiViews live keys.
      if (!ui_free_slots.empty()) {
        texture.slot = ui_free_slots.back();
        ui_free_slots.pop_back();
      } else if (ui_next_slot < kUiViews) {
        texture.slot = ui_next_slot++;
      } else {
        // The entry has neither slot nor texture at this point, and leaving it would let
        // RecordUiPass find a key it cannot draw.
        ui_textures.erase(key);
        reason = "native-ui-views-exhausted";
        hresult = kEFail;
        return false;
      }
    }
    const D3D12_HEAP_PROPERTIES heap{D3D12_HEAP_TYPE_DEFAULT, 0, 0, 1, 1};
    if (const HRESULT hr = d3d->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &desc,
                                                        D3D12_RESOURCE_STATE_COPY_DEST, nullptr,
                                                        IID_PPV_ARGS(texture.texture.Put()));
        FAILED(hr)) {
      // The slot goes back before the erase, which would otherwise lose its number.
      ui_free_slots.push_back(texture.slot);
      ui_textures.erase(key);
      reason = "native-ui-texture-create";
      hresult = Unsigned(hr);
      return false;
    }
    texture.width = width;
    texture.height = height;
    texture.state = D3D12_RESOURCE_STATE_COPY_DEST;
    D3D12_SHADER_RESOURCE_VIEW_DESC view{};
    view.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
    view.ViewDimension = D3D12_SRV_DIMENSION_TEXTURE2D;
    view.Shader4ComponentMapping = D3D12_DEFAULT_SHADER_4_COMPONENT_MAPPING;
    view.Texture2D = {0, 1, 0, 0.0f};
    d3d->CreateShaderResourceView(texture.texture.Get(), &view, CpuHandle(ui_heap.Get(), texture.slot));
  }
  // Does nothing for a new texture; one of unchanged size comes from the shader resource state and
  // is overwritten in place.
  Transition(texture.texture.Get(), texture.state, D3D12_RESOURCE_STATE_COPY_DEST);
  D3D12_TEXTURE_COPY_LOCATION to{};
  to.pResource = texture.texture.Get();
  to.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
  to.SubresourceIndex = 0;
  D3D12_TEXTURE_COPY_LOCATION from{};
  from.pResource = page->resource.Get();
  from.Type = D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT;
  from.PlacedFootprint = footprint;
  from.PlacedFootprint.Offset += offset;
  list->CopyTextureRegion(&to, 0, 0, 0, &from, nullptr);
  Transition(texture.texture.Get(), texture.state, D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE);
  // Covers the copy itself, so a release before any draw still waits for this batch.
  texture.last_use = open_batch.fence_value;
  ++ui_texture_uploads;
  return true;
}

bool State::RecordUiPass(D3D12_CPU_DESCRIPTOR_HANDLE target, std::uint32_t width, std::uint32_t height,
                         const char*& reason, std::uint32_t& hresult) {
  const std::size_t vertex_bytes = ui_frame.vertices.size() * sizeof(UiVertex);
  const std::size_t index_bytes = ui_frame.indices.size() * sizeof(std::uint16_t);
  UploadPage* page = nullptr;
  std::uint64_t offset = 0;
  // Vertices and indices share one allocation, with the indices directly after the vertices.
  if (!AllocateUpload(vertex_bytes + index_bytes, page, offset, hresult)) {
    reason = "native-ui-frame-upload";
    return false;
  }
  std::memcpy(page->mapped + offset, ui_frame.vertices.data(), vertex_bytes);
  std::memcpy(page->mapped + offset + vertex_bytes, ui_frame.indices.data(), index_bytes);
  // The size field is 32 bits wide, so the frame's data has to fit in that.
  const D3D12_VERTEX_BUFFER_VIEW vertices{page->address + offset, static_cast<UINT>(vertex_bytes),
                                          sizeof(UiVertex)};
  const D3D12_INDEX_BUFFER_VIEW indices{page->address + offset + vertex_bytes, static_cast<UINT>(index_bytes),
                                        DXGI_FORMAT_R16_UINT};
  list->OMSetRenderTargets(1, &target, 0, nullptr);
  const D3D12_VIEWPORT viewport{0.0f, 0.0f, static_cast<float>(width), static_cast<float>(height), 0.0f, 1.0f};
  list->RSSetViewports(1, &viewport);
  ID3D12DescriptorHeap* heaps[] = {ui_heap.Get()};
  list->SetDescriptorHeaps(1, heaps);
  list->SetGraphicsRootSignature(ui_root.Get());
  list->SetPipelineState(ui_pipeline.Get());
  const float reciprocal[2] = {1.0f / ui_frame.canvas[0], 1.0f / ui_frame.canvas[1]};
  list->SetGraphicsRoot32BitConstants(1, 2, reciprocal, 0);
  list->IASetPrimitiveTopology(D3D_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
  list->IASetVertexBuffers(0, 1, &vertices);
  list->IASetIndexBuffer(&indices);
  // Scissors arrive in canvas units. On a 1280 wide canvas and a 1920 wide target, sx is 1.5 and a
  // left edge of 101 lands on 151.5, which PixelEdge takes to 151.
  const float sx = static_cast<float>(width) / ui_frame.canvas[0];
  const float sy = static_cast<float>(height) / ui_frame.canvas[1];
  const float w = static_cast<float>(width), h = static_cast<float>(height);
  // Remembers the last slot set, so neighbouring draws with the same texture do not set the table
  // again.
  std::uint32_t bound = kNoUiSlot;
  for (const UiDraw& draw : ui_frame.draws) {
    if (draw.index_count == 0) continue;
    const auto found = ui_textures.find(draw.texture);
    // The stored frame may outlive a texture released since; such a draw is left out and counted
    // instead of failing the pass.
    if (found == ui_textures.end()) {
      ++ui_draws_skipped;
      continue;
    }
    D3D12_RECT scissor{0, 0, static_cast<LONG>(width), static_cast<LONG>(height)};
    if (draw.scissor) {
      // Clamping to the target comes before rounding, so off-screen edges give a valid or an empty
      // rectangle.
      scissor = {PixelEdge(std::clamp(draw.scissor_rect[0] * sx, 0.0f, w)),
                 PixelEdge(std::clamp(draw.scissor_rect[1] * sy, 0.0f, h)),
                 PixelEdge(std::clamp(draw.scissor_rect[2] * sx, 0.0f, w)),
                 PixelEdge(std::clamp(draw.scissor_rect[3] * sy, 0.0f, h))};
    }
    // An empty or inverted rectangle would show nothing, so neither the draw nor the fence stamp
    // is made.
    if (scissor.right <= scissor.left || scissor.bottom <= scissor.top) continue;
    list->RSSetScissorRects(1, &scissor);
    UiTexture& texture = found->second;
    if (texture.slot != bound) {
      list->SetGraphicsRootDescriptorTable(0, GpuHandle(ui_heap.Get(), texture.slot));
      bound = texture.slot;
    }
    list->DrawIndexedInstanced(draw.index_count, 1, draw.first_index, draw.vertex_offset, 0);
    // Each pass renews the stamp, so a texture on screen stays protected until the latest batch
    // that draws it completes.
    texture.last_use = open_batch.fence_value;
  }
  ++ui_frames_drawn;
  return true;
}

bool Backend::UploadUiTexture(std::uint32_t key, std::uint32_t width, std::uint32_t height,
                              const std::vector<std::uint8_t>& rgba, std::string& report) {
  State& s = *state_;
  if (!s.MayRecord()) return UploadRefusal(report, "native-ui-owner-or-state", key, kEFail);
  // Exactly 4 bytes per pixel: a 64 by 32 texture needs 8192 bytes. WriteUiTexture copies by width
  // and height without looking at the buffer's size.
  if (rgba.size() != std::size_t{width} * height * 4) {
    return UploadRefusal(report, "native-ui-texture-upload", key, kEFail);
  }
  const char* reason = "";
  std::uint32_t hresult = 0;
  // The order matters: the copies need an open batch, and WriteUiTexture needs the heap that
  // EnsureUiPipeline makes.
  if (!s.OpenBatch(reason, hresult)) return UploadRefusal(report, reason, key, hresult);
  if (!s.EnsureUiPipeline(reason, hresult)) return UploadRefusal(report, reason, key, hresult);
  if (!s.WriteUiTexture(key, width, height, rgba.data(), reason, hresult)) {
    return UploadRefusal(report, reason, key, hresult);
  }
  const std::uint64_t fence = s.ui_textures.at(key).last_use;
  if (!s.CountClosingOperation(reason, hresult)) return UploadRefusal(report, reason, key, hresult);
  report = fmt::format(R"({{"uploaded":true,"key":{},"size":[{},{}],"fence":{}}})", key, width, height, fence);
  return true;
}

bool Backend::ReleaseUiTexture(std::uint32_t key, std::string& report) {
  State& s = *state_;
  if (!s.OnOwnerThread()) {
    report = R"({"released":false,"reason":"native-ui-release-owner"})";
    return false;
  }
  const auto found = s.ui_textures.find(key);
  // An unknown key is not an error, and the backend's own texture under key 0 is treated the same
  // way and stays.
  if (key == 0 || found == s.ui_textures.end()) {
    report = fmt::format(R"({{"released":true,"key":{},"ui_texture":false}})", key);
    return true;
  }
  UiTexture& texture = found->second;
  const std::uint64_t last_use = texture.last_use;
  const bool deferred = s.InUse(last_use, s.CompletedValue());
  if (deferred) {
    // The slot moves along with the texture and comes back through SweepRetiredUiTextures; an idle
    // texture returns it at once in the other branch.
    s.retired_ui_textures.push_back(std::move(texture));
  } else if (texture.slot != kNoUiSlot) {
    s.ui_free_slots.push_back(texture.slot);
  }
  s.ui_textures.erase(found);
  report = fmt::format(R"({{"released":true,"key":{},"ui_texture":true,"deferred":{},"last_use_fence":{}}})", key,
                       deferred, last_use);
  return true;
}

bool Backend::DrawUiFrame(UiFrame frame, std::string& report) {
  State& s = *state_;
  if (!s.OnOwnerThread()) {
    report = R"({"set":false,"reason":"native-ui-frame-owner"})";
    return false;
  }
  // Replaces the previous frame as a whole and records nothing, so no batch is needed. An empty
  // frame makes UiFrameDrawable return false.
  s.ui_frame = std::move(frame);
  report = fmt::format(R"({{"set":true,"vertices":{},"indices":{},"draws":{}}})", s.ui_frame.vertices.size(),
                       s.ui_frame.indices.size(), s.ui_frame.draws.size());
  return true;
}

}  // namespace gpu::d3d12
