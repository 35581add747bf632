// The resolve's shader passes (a depth source, or one sample of a
// multisampled colour source, drawn into an own texture) and the draw view
// slots they and the draws take.

#include <fmt/format.h>

#include "gpu/d3d12/builtin_shaders.h"
#include "gpu/d3d12/refusal.h"
#include "gpu/d3d12/state.h"

namespace gpu::d3d12 {

// Hands out descriptor slots of the shared draw view heap and builds the fixed objects of the
// resolve's shader passes. A freed slot is reused before a new one is cut from the heap, and a
// full heap is answered with false, for which ViewsReport supplies the numbers.
// EnsureResolvePasses has to succeed before a pass is recorded, and its root layout fixes how the
// pass binds its source and constants.
bool State::TakeView(std::uint32_t& slot) {
  if (!free_views.empty()) {
    slot = free_views.back();
    free_views.pop_back();
    return true;
  }
  // Numbering starts at 1 because 0 stands for no view, so a capacity of 4096 gives slots 1 to
  // 4095.
  if (next_view >= kDrawViews) return false;
  slot = next_view++;
  return true;
}

std::string State::ViewsReport() const {
  // One is taken off next_view because slot 0 is not handed out: a next_view of 5 means four
  // slots, 1 to 4, were allocated.
  return fmt::format(
      R"("views":{{"capacity":{},"allocated":{},"free":{},"sampled":{},"retired_sampled":{},"sampled_released":{},)"
      R"("in_batch":{}}})",
      kDrawViews, next_view - 1, free_views.size(), sampled.size(), retired_sampled.size(), sampled_released,
      open_batch.views_to_free.size());
}

bool State::EnsureResolvePasses(const char*& reason, std::uint32_t& hresult) {
  hresult = 0;
  // All five objects count as one set. If a step below fails, those already made stay, but the
  // next call finds the set incomplete and builds it again from the root signature.
  if (resolve_root && resolve_depth_copy && resolve_depth_samples && resolve_sample_pick && resolve_rtv_heap) {
    return true;
  }
  ID3D12Device* d3d = device->d3d12Device();
  // One shader view at register t0. Parameter 0 is the table holding it, and parameter 1 carries
  // two constants at b0: the sample index, then the sample count.
  const D3D12_DESCRIPTOR_RANGE source{D3D12_DESCRIPTOR_RANGE_TYPE_SRV, 1, 0, 0, 0};
  D3D12_ROOT_PARAMETER parameters[2]{};
  parameters[0].ParameterType = D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE;
  parameters[0].DescriptorTable = {1, &source};
  parameters[0].ShaderVisibility = D3D12_SHADER_VISIBILITY_PIXEL;
  parameters[1].ParameterType = D3D12_ROOT_PARAMETER_TYPE_32BIT_CONSTANTS;
  parameters[1].Constants = {0, 0, 2};
  parameters[1].ShaderVisibility = D3D12_SHADER_VISIBILITY_PIXEL;
  const D3D12_ROOT_SIGNATURE_DESC root{2, parameters, 0, nullptr, D3D12_ROOT_SIGNATURE_FLAG_NONE};
  if (const HRESULT hr = MakeRootSignature(root, resolve_root); FAILED(hr)) {
    reason = "native-depth-resolve-root";
    hresult = Unsigned(hr);
    return false;
  }
  const std::vector<std::uint8_t>& vertex = BuiltinShader("resolve_vs");
  const auto make = [&](const char* pixel_name, DXGI_FORMAT format, Com<ID3D12PipelineState>& out) {
    const std::vector<std::uint8_t>& pixel = BuiltinShader(pixel_name);
    D3D12_GRAPHICS_PIPELINE_STATE_DESC desc{};
    desc.pRootSignature = resolve_root.Get();
    desc.VS = {vertex.data(), vertex.size()};
    desc.PS = {pixel.data(), pixel.size()};
    // The description starts zeroed, and a zero write mask or sample mask would let the draw run
    // without storing anything.
    desc.BlendState.RenderTarget[0].RenderTargetWriteMask = 0xF;
    desc.SampleMask = ~0u;
    desc.RasterizerState.FillMode = 3;
    // This is the API's value for no culling, so the triangle's winding does not matter.
    desc.RasterizerState.CullMode = 1;
    desc.RasterizerState.DepthClipEnable = 1;
    desc.PrimitiveTopologyType = D3D12_PRIMITIVE_TOPOLOGY_TYPE_TRIANGLE;
    desc.NumRenderTargets = 1;
    desc.RTVFormats[0] = format;
    desc.SampleDesc = {1, 0};
    out.Reset();
    return d3d->CreateGraphicsPipelineState(&desc, IID_PPV_ARGS(out.Put()));
  };
  // The target formats must match the textures Resolve creates: R32_FLOAT for a depth source,
  // R8G8B8A8_UNORM for the sample pick.
  HRESULT hr = make("resolve_depth_ps", DXGI_FORMAT_R32_FLOAT, resolve_depth_copy);
  if (SUCCEEDED(hr)) hr = make("resolve_depth_ms_ps", DXGI_FORMAT_R32_FLOAT, resolve_depth_samples);
  if (FAILED(hr)) {
    reason = "native-depth-resolve-pipeline";
    hresult = Unsigned(hr);
    return false;
  }
  if (hr = make("resolve_sample_ps", DXGI_FORMAT_R8G8B8A8_UNORM, resolve_sample_pick); FAILED(hr)) {
    reason = "native-sample-resolve-pipeline";
    hresult = Unsigned(hr);
    return false;
  }
  const D3D12_DESCRIPTOR_HEAP_DESC heap{D3D12_DESCRIPTOR_HEAP_TYPE_RTV, 1, D3D12_DESCRIPTOR_HEAP_FLAG_NONE, 0};
  resolve_rtv_heap.Reset();
  if (hr = d3d->CreateDescriptorHeap(&heap, IID_PPV_ARGS(resolve_rtv_heap.Put())); FAILED(hr)) {
    reason = "native-depth-resolve-heaps";
    hresult = Unsigned(hr);
    return false;
  }
  return true;
}

}  // namespace gpu::d3d12
