// What the present path draws with besides the swap chain itself: the views
// of the swap chain's buffers, the intermediate textures of the output passes
// with their views, the two root signatures of those passes, and the cache of
// their pipelines.

#include "gpu/d3d12/builtin_shaders.h"
#include "gpu/d3d12/refusal.h"
#include "gpu/d3d12/state.h"

namespace gpu::d3d12 {
namespace {

// Creates, on first use, the Direct3D 12 objects the present path draws with, and keeps them in
// State until they are released or replaced. The Ensure methods clear `hresult`, build what is
// lacking and return false with the failure code in it. Output target n has its shader resource
// view at descriptor 2n+2 of `present_heap`, its unordered access view at 2n+3, and its render
// target view at n of `effect_rtv_heap`; the recording code computes the same indices. Root
// signatures have to exist before EffectPipeline runs, because it copies their pointers into the
// pipeline descriptions.
constexpr std::uint32_t kSwapChainViews = 3;

// Linear filtering within a level, clamped, for every output pass.
D3D12_STATIC_SAMPLER_DESC LinearClamp(D3D12_SHADER_VISIBILITY visibility) {
  // MinLOD and MaxLOD stay 0, which confines sampling to the top level; the output textures are
  // created with just one.
  D3D12_STATIC_SAMPLER_DESC sampler{};
  sampler.Filter = 0x15;  // min-mag linear, mip point
  sampler.AddressU = sampler.AddressV = sampler.AddressW = 3;
  sampler.MaxAnisotropy = 1;
  sampler.ComparisonFunc = 1;  // never
  sampler.BorderColor = 1;     // opaque black
  sampler.ShaderVisibility = visibility;
  return sampler;
}

// The result only points into `module`, so that vector has to outlive the pipeline creation that
// reads it.
D3D12_SHADER_BYTECODE Bytecode(const std::vector<std::uint8_t>& module) { return {module.data(), module.size()}; }

}  // namespace

// Descriptor sizes differ by device and heap type, so the step is asked of the device instead of
// being a constant. With a step of 32, index 5 lies 160 bytes after the heap start. The index must
// lie within the heap.
D3D12_CPU_DESCRIPTOR_HANDLE State::CpuHandle(ID3D12DescriptorHeap* heap, std::uint32_t index) const {
  const UINT increment = device->d3d12Device()->GetDescriptorHandleIncrementSize(heap->GetDesc().Type);
  return {heap->GetCPUDescriptorHandleForHeapStart().ptr + SIZE_T{index} * increment};
}

D3D12_GPU_DESCRIPTOR_HANDLE State::GpuHandle(ID3D12DescriptorHeap* heap, std::uint32_t index) const {
  const UINT increment = device->d3d12Device()->GetDescriptorHandleIncrementSize(heap->GetDesc().Type);
  return {heap->GetGPUDescriptorHandleForHeapStart().ptr + UINT64{index} * increment};
}

// Serialization comes first and touches only local blobs, so when it fails `out` keeps what it
// held. After that `out` is emptied, and a failed creation leaves no root signature behind.
HRESULT State::MakeRootSignature(const D3D12_ROOT_SIGNATURE_DESC& desc, Com<ID3D12RootSignature>& out) {
  Com<ID3DBlob> blob, error;
  if (const HRESULT hr = D3D12SerializeRootSignature(&desc, D3D_ROOT_SIGNATURE_VERSION_1, blob.Put(), error.Put());
      FAILED(hr)) {
    return hr;
  }
  out.Reset();
  return device->d3d12Device()->CreateRootSignature(0, blob->GetBufferPointer(), blob->GetBufferSize(),
                                                    IID_PPV_ARGS(out.Put()));
}

bool State::EnsureSwapChainViews(std::uint32_t& hresult) {
  hresult = 0;
  ID3D12Device* d3d = device->d3d12Device();
  // The heap is kept between calls, but Present resets it before resizing the swap chain, so a
  // null heap also means that the views must be written again.
  if (!swap_chain_views) {
    const D3D12_DESCRIPTOR_HEAP_DESC desc{D3D12_DESCRIPTOR_HEAP_TYPE_RTV, kSwapChainViews,
                                          D3D12_DESCRIPTOR_HEAP_FLAG_NONE, 0};
    if (const HRESULT hr = d3d->CreateDescriptorHeap(&desc, IID_PPV_ARGS(swap_chain_views.Put())); FAILED(hr)) {
      hresult = Unsigned(hr);
      return false;
    }
  }
  // The views are rewritten on every call, since the buffers behind them may have changed. The
  // second bound keeps the index within the heap's three descriptors.
  for (std::uint32_t i = 0; i < swap_buffers && i < kSwapChainViews; ++i) {
    ID3D12Resource* buffer = swap_chain ? swap_chain->getTexture(i) : nullptr;
    // No Direct3D call has failed here, so there is no code to pass on and the generic failure is
    // reported.
    if (buffer == nullptr) {
      hresult = kEFail;
      return false;
    }
    d3d->CreateRenderTargetView(buffer, nullptr, CpuHandle(swap_chain_views.Get(), i));
  }
  return true;
}

bool State::EnsureOutputTarget(std::uint32_t slot, std::uint32_t width, std::uint32_t height, DXGI_FORMAT format,
                               bool unordered, std::uint32_t& hresult) {
  hresult = 0;
  OutputTarget& target = output_targets[slot];
  // `unordered` is not part of the comparison, so a slot has to keep one kind of use. Present asks
  // for unordered access on slot 1 and for a render target on the others.
  if (target.texture && target.width == width && target.height == height && target.format == format) return true;
  // This drops the slot's reference to its old texture, so the GPU must be done with it. Present
  // waits for idle first whenever an existing target is about to change size or format.
  target = OutputTarget{};
  ID3D12Device* d3d = device->d3d12Device();
  const D3D12_HEAP_PROPERTIES heap{D3D12_HEAP_TYPE_DEFAULT, 0, 0, 1, 1};
  const D3D12_RESOURCE_DESC desc{
      D3D12_RESOURCE_DIMENSION_TEXTURE2D, 0, width, height, 1, 1, format, {1, 0}, D3D12_TEXTURE_LAYOUT_UNKNOWN,
      unordered ? D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS : D3D12_RESOURCE_FLAG_ALLOW_RENDER_TARGET};
  // The texture is created in the pixel shader resource state, so the state tracked in a fresh
  // OutputTarget has to agree or the first transition would name a wrong starting state.
  if (const HRESULT hr = d3d->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &desc,
                                                      D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE, nullptr,
                                                      IID_PPV_ARGS(target.texture.Put()));
      FAILED(hr)) {
    hresult = Unsigned(hr);
    return false;
  }
  target.width = width;
  target.height = height;
  target.format = format;
  D3D12_SHADER_RESOURCE_VIEW_DESC view{};
  view.Format = format;
  view.ViewDimension = D3D12_SRV_DIMENSION_TEXTURE2D;
  view.Shader4ComponentMapping = D3D12_DEFAULT_SHADER_4_COMPONENT_MAPPING;
  view.Texture2D = {0, 1, 0, 0.0f};
  // Descriptors 0 and 1 belong to the two staged slots, hence the offset of 2. Slot 1, for
  // example, is read through descriptor 4 and written through descriptor 5.
  d3d->CreateShaderResourceView(target.texture.Get(), &view, CpuHandle(present_heap.Get(), 2 * slot + 2));
  if (unordered) {
    D3D12_UNORDERED_ACCESS_VIEW_DESC access{};
    access.Format = format;
    access.ViewDimension = D3D12_UAV_DIMENSION_TEXTURE2D;
    d3d->CreateUnorderedAccessView(target.texture.Get(), nullptr, &access,
                                   CpuHandle(present_heap.Get(), 2 * slot + 3));
  } else {
    d3d->CreateRenderTargetView(target.texture.Get(), nullptr, CpuHandle(effect_rtv_heap.Get(), slot));
  }
  return true;
}

bool State::EnsureOutputRootSignatures(std::uint32_t& hresult) {
  hresult = 0;
  if (!output_root) {
    const D3D12_DESCRIPTOR_RANGE source{D3D12_DESCRIPTOR_RANGE_TYPE_SRV, 1, 0, 0, 0};
    D3D12_ROOT_PARAMETER parameters[3]{};
    // The parameter order is a contract with RecordEffects: 0 is the source texture, 1 the four
    // rectangle words of the vertex shader, 2 the eight words of the pixel shader.
    parameters[0].ParameterType = D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE;
    parameters[0].DescriptorTable = {1, &source};
    parameters[0].ShaderVisibility = D3D12_SHADER_VISIBILITY_PIXEL;
    // Both constant blocks sit at register 0 of space 0. Only their different shader visibility
    // keeps them from overlapping, which would make the root signature invalid.
    parameters[1].ParameterType = D3D12_ROOT_PARAMETER_TYPE_32BIT_CONSTANTS;
    parameters[1].Constants = {0, 0, 4};
    parameters[1].ShaderVisibility = D3D12_SHADER_VISIBILITY_VERTEX;
    parameters[2].ParameterType = D3D12_ROOT_PARAMETER_TYPE_32BIT_CONSTANTS;
    parameters[2].Constants = {0, 0, 8};
    parameters[2].ShaderVisibility = D3D12_SHADER_VISIBILITY_PIXEL;
    const D3D12_STATIC_SAMPLER_DESC sampler = LinearClamp(D3D12_SHADER_VISIBILITY_PIXEL);
    const D3D12_ROOT_SIGNATURE_DESC desc{3, parameters, 1, &sampler, D3D12_ROOT_SIGNATURE_FLAG_NONE};
    if (const HRESULT hr = MakeRootSignature(desc, output_root); FAILED(hr)) {
      hresult = Unsigned(hr);
      return false;
    }
  }
  if (!output_compute_root) {
    const D3D12_DESCRIPTOR_RANGE target{D3D12_DESCRIPTOR_RANGE_TYPE_UAV, 1, 0, 0, 0};
    const D3D12_DESCRIPTOR_RANGE source{D3D12_DESCRIPTOR_RANGE_TYPE_SRV, 1, 0, 0, 0};
    D3D12_ROOT_PARAMETER parameters[3]{};
    // Here the order is constants, target, source. Visibility stays zero, meaning all stages,
    // which is what a compute root signature needs.
    parameters[0].ParameterType = D3D12_ROOT_PARAMETER_TYPE_32BIT_CONSTANTS;
    parameters[0].Constants = {0, 0, 4};
    parameters[1].ParameterType = D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE;
    parameters[1].DescriptorTable = {1, &target};
    parameters[2].ParameterType = D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE;
    parameters[2].DescriptorTable = {1, &source};
    const D3D12_STATIC_SAMPLER_DESC sampler = LinearClamp(D3D12_SHADER_VISIBILITY_ALL);
    const D3D12_ROOT_SIGNATURE_DESC desc{3, parameters, 1, &sampler, D3D12_ROOT_SIGNATURE_FLAG_NONE};
    if (const HRESULT hr = MakeRootSignature(desc, output_compute_root); FAILED(hr)) {
      hresult = Unsigned(hr);
      return false;
    }
  }
  return true;
}

// Each slot falls back to an empty OutputTarget, so the next EnsureOutputTarget call builds its
// texture anew. Cached pipelines and root signatures stay. The GPU must have finished with the
// textures.
void State::ReleaseOutputTargets() { output_targets = {}; }

// A null `vertex` selects a compute pipeline, and `format` is then ignored.
ID3D12PipelineState* State::EffectPipeline(const char* vertex, const char* pixel_or_compute, DXGI_FORMAT format,
                                           std::uint32_t& hresult) {
  hresult = 0;
  const bool compute = vertex == nullptr;
  // The render target format is part of a graphics pipeline, so one shader pair drawn to two
  // formats takes two entries. Compute has no target and uses 0: "fxaa_cs" is stored under
  // "+fxaa_cs" and 0. The lookup inserts an empty entry when there is none, and creation fills it
  // in place.
  Com<ID3D12PipelineState>& entry =
      effect_pipelines[{std::string(compute ? "" : vertex) + "+" + pixel_or_compute,
                        compute ? 0u : static_cast<std::uint32_t>(format)}];
  if (entry) return entry.Get();
  ID3D12Device* d3d = device->d3d12Device();
  HRESULT hr = S_OK;
  if (compute) {
    D3D12_COMPUTE_PIPELINE_STATE_DESC desc{};
    desc.pRootSignature = output_compute_root.Get();
    desc.CS = Bytecode(BuiltinShader(pixel_or_compute));
    hr = d3d->CreateComputePipelineState(&desc, IID_PPV_ARGS(entry.Put()));
  } else {
    // The present pipeline's fixed settings, shared by every graphics pass.
    D3D12_GRAPHICS_PIPELINE_STATE_DESC desc{};
    // This choice must match the root signature that RecordEffects sets before the draw:
    // `present_root` for the gamma pass, `output_root` for the scaling passes.
    desc.pRootSignature = std::string_view(vertex) == "present_vs" ? present_root.Get() : output_root.Get();
    desc.VS = Bytecode(BuiltinShader(vertex));
    desc.PS = Bytecode(BuiltinShader(pixel_or_compute));
    // In a zeroed description the write mask and the sample mask would let nothing reach the
    // target, so both are set explicitly.
    desc.BlendState.RenderTarget[0].RenderTargetWriteMask = 0xF;
    desc.SampleMask = ~0u;
    desc.RasterizerState.FillMode = 3;
    desc.RasterizerState.CullMode = 1;
    desc.RasterizerState.DepthClipEnable = 1;
    desc.PrimitiveTopologyType = D3D12_PRIMITIVE_TOPOLOGY_TYPE_TRIANGLE;
    desc.NumRenderTargets = 1;
    desc.RTVFormats[0] = format;
    desc.SampleDesc = {1, 0};
    hr = d3d->CreateGraphicsPipelineState(&desc, IID_PPV_ARGS(entry.Put()));
  }
  if (FAILED(hr)) {
    // The entry stays in the cache but empty, so the next request tries the creation again.
    entry.Reset();
    hresult = Unsigned(hr);
    return nullptr;
  }
  return entry.Get();
}

}  // namespace gpu::d3d12
