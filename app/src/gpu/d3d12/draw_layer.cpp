// The draw layer: the draw root signature, the shader-visible view and sampler
// heaps with their null views, and graphics pipeline states made from a
// render-state block (the pipeline set's factory).

#include <bit>
#include <limits>
#include <optional>

#include "gpu/d3d12/refusal.h"
#include "gpu/d3d12/state.h"

namespace gpu::d3d12 {
namespace {

// Returned before any device call is made, so it carries a fixed E_FAIL instead of an HRESULT from
// Direct3D.
constexpr NativeResult kBlendUncovered{0, "native-draw-blend-uncovered", static_cast<std::int64_t>(kEFail)};

// The title's blend factor code as a Direct3D 12 blend; none when not covered.
std::optional<UINT> BlendFactor(std::uint32_t code) {
  // The results are D3D12_BLEND numbers, whose order differs from the title's codes. Codes 2, 3
  // and those above 16 have no entry and give nullopt, which CreateSetPipeline turns into a
  // refusal.
  switch (code) {
    case 0: return 1;                     // ZERO
    case 1: return 2;                     // ONE
    case 4: return 3;                     // SRC_COLOR
    case 5: return 4;                     // INV_SRC_COLOR
    case 6: return 5;                     // SRC_ALPHA
    case 7: return 6;                     // INV_SRC_ALPHA
    case 8: return 9;                     // DEST_COLOR
    case 9: return 10;                    // INV_DEST_COLOR
    case 10: return 7;                    // DEST_ALPHA
    case 11: return 8;                    // INV_DEST_ALPHA
    case 12: case 14: return 14;          // BLEND_FACTOR
    case 13: case 15: return 15;          // INV_BLEND_FACTOR
    case 16: return 11;                   // SRC_ALPHA_SAT
    default: return std::nullopt;
  }
}

// A table is needed because the two orders differ: code 2 is MIN (4) and code 4 is REV_SUBTRACT
// (3). The caller passes a three-bit field, so 5 to 7 are the values that end in nullopt.
std::optional<UINT> BlendOp(std::uint32_t code) {
  switch (code) {
    case 0: return 1;  // ADD
    case 1: return 2;  // SUBTRACT
    case 2: return 4;  // MIN
    case 3: return 5;  // MAX
    case 4: return 3;  // REV_SUBTRACT
    default: return std::nullopt;
  }
}

// Alpha takes the alpha form of a colour factor.
UINT AlphaFactor(UINT blend) {
  // Direct3D 12 rejects colour factors in the alpha blend fields. Title code 4, for example,
  // becomes 3 (SRC_COLOR) in BlendFactor and 5 (SRC_ALPHA) here.
  switch (blend) {
    case 3: return 5;
    case 4: return 6;
    case 9: return 7;
    case 10: return 8;
    default: return blend;
  }
}

// The element's number is already a DXGI_FORMAT value, so this is an allow-list and not a
// translation. An unlisted number goes into the input layout as UNKNOWN, with no refusal of its
// own.
DXGI_FORMAT VertexFormat(std::uint32_t format) {
  switch (format) {
    case 2: case 3: case 6: case 7: case 10: case 11: case 12: case 13: case 14: case 16: case 17: case 28:
    case 30: case 31: case 32: case 34: case 35: case 36: case 37: case 38: case 41: case 42:
      return static_cast<DXGI_FORMAT>(format);
    default:
      return DXGI_FORMAT_UNKNOWN;
  }
}

// Unpacks four three-bit fields in the order of the struct: fail, depth fail, pass, compare.
// Direct3D counts these enums from 1, hence each + 1. Word 0x87 gives compare 8 (ALWAYS), pass 3
// (REPLACE), and 1 (KEEP) for both fail operations.
D3D12_DEPTH_STENCILOP_DESC StencilFace(std::uint32_t word) {
  return {((word >> 3) & 7) + 1, ((word >> 9) & 7) + 1, ((word >> 6) & 7) + 1, (word & 7) + 1};
}

}  // namespace

NativeResult CreateSetPipeline(ID3D12Device* device, ID3D12RootSignature* root, const PipelineStateBlock& block,
                               const std::vector<VertexElement>& elements, const std::vector<std::uint8_t>& vertex,
                               const std::vector<std::uint8_t>* pixel, PipelineObject& pipeline) {
  // The low half holds the colour blend and the high half the alpha blend, laid out alike: source
  // factor in bits 0 to 4, operation in 5 to 7, destination factor in 8 to 12.
  const std::uint32_t word = block.blend_control;
  const auto src = BlendFactor(word & 0x1F), dst = BlendFactor((word >> 8) & 0x1F), op = BlendOp((word >> 5) & 7);
  const auto src_alpha = BlendFactor((word >> 16) & 0x1F), dst_alpha = BlendFactor((word >> 24) & 0x1F);
  const auto op_alpha = BlendOp((word >> 21) & 7);
  // This check must come before the optionals are dereferenced below. It also applies when
  // blending ends up disabled, so an uncovered code refuses a depth-only block too.
  if (!src || !dst || !op || !src_alpha || !dst_alpha || !op_alpha) return kBlendUncovered;
  const bool depth_only = block.no_pixel_shader != 0;

  D3D12_GRAPHICS_PIPELINE_STATE_DESC desc{};
  desc.pRootSignature = root;
  desc.VS = {vertex.data(), vertex.size()};
  // A depth-only block drops the pixel shader even when the caller passes a module.
  if (pixel != nullptr && !depth_only) desc.PS = {pixel->data(), pixel->size()};
  desc.BlendState.AlphaToCoverageEnable = block.alpha_to_coverage != 0;
  D3D12_RENDER_TARGET_BLEND_DESC& blend = desc.BlendState.RenderTarget[0];
  // Word 0x00010001 decodes to ONE, ZERO, ADD in both halves, which just writes the source, so
  // blending can stay off.
  blend.BlendEnable = word != 0x00010001 && !depth_only;
  blend.SrcBlend = *src;
  blend.DestBlend = *dst;
  blend.BlendOp = *op;
  blend.SrcBlendAlpha = AlphaFactor(*src_alpha);
  blend.DestBlendAlpha = AlphaFactor(*dst_alpha);
  blend.BlendOpAlpha = *op_alpha;
  blend.RenderTargetWriteMask = depth_only ? 0 : static_cast<UINT8>(block.color_write_mask & 0xF);
  // The zeroed description would leave a mask of 0, which discards every sample.
  desc.SampleMask = 0xFFFFFFFFu;
  D3D12_RASTERIZER_DESC& raster = desc.RasterizerState;
  raster.FillMode = 3;
  // 1 is no culling, 2 culls front faces and 3 culls back faces.
  raster.CullMode = block.cull_front && !block.cull_back ? 2 : block.cull_back && !block.cull_front ? 3 : 1;
  raster.FrontCounterClockwise = block.front_counter_clockwise != 0;
  raster.DepthBias = static_cast<INT>(block.depth_bias);
  // The block stores the raw bits of a float. Bits 0x3F800000 must become 1.0; a numeric
  // conversion would give about 1.07 billion.
  raster.SlopeScaledDepthBias = std::bit_cast<float>(block.slope_scaled_depth_bias);
  raster.DepthClipEnable = TRUE;
  D3D12_DEPTH_STENCIL_DESC& depth = desc.DepthStencilState;
  depth.DepthEnable = block.depth_enable != 0;
  depth.DepthWriteMask = block.depth_write != 0 ? 1 : 0;
  // Codes 0 to 7 map to NEVER through ALWAYS, which Direct3D numbers 1 to 8; code 3 becomes 4,
  // LESS_EQUAL.
  depth.DepthFunc = (block.depth_function & 7) + 1;
  depth.StencilEnable = block.stencil_enable != 0;
  depth.StencilReadMask = static_cast<UINT8>(block.stencil_read_mask);
  depth.StencilWriteMask = static_cast<UINT8>(block.stencil_write_mask);
  depth.FrontFace = StencilFace(block.stencil_front_ops);
  depth.BackFace = StencilFace(block.stencil_back_ops);
  // The description only points into this vector, so it must stay alive and unchanged until the
  // pipeline has been created.
  std::vector<D3D12_INPUT_ELEMENT_DESC> layout;
  layout.reserve(elements.size());
  for (const VertexElement& element : elements) {
    layout.push_back({element.semantic_name, element.semantic_index, VertexFormat(element.format), element.stream,
                      element.offset, 0, 0});
  }
  desc.InputLayout = {layout.data(), static_cast<UINT>(layout.size())};
  desc.PrimitiveTopologyType =
      block.topology_type == 3 ? D3D12_PRIMITIVE_TOPOLOGY_TYPE_TRIANGLE : D3D12_PRIMITIVE_TOPOLOGY_TYPE_UNDEFINED;
  // Without a colour target the zeroed description already says no render targets and an UNKNOWN
  // format. The formats and sample count set here must match the targets bound when the pipeline
  // draws.
  if (block.color_target != 0) {
    desc.NumRenderTargets = 1;
    desc.RTVFormats[0] = DXGI_FORMAT_R8G8B8A8_UNORM;
  }
  desc.DSVFormat = block.depth_target != 0 ? DXGI_FORMAT_D32_FLOAT_S8X24_UINT : DXGI_FORMAT_UNKNOWN;
  desc.SampleDesc = {block.sample_count, 0};
  ID3D12PipelineState* made = nullptr;
  if (const HRESULT hr = device->CreateGraphicsPipelineState(&desc, IID_PPV_ARGS(&made)); FAILED(hr)) {
    return {0, "native-draw-pipeline", static_cast<std::int64_t>(Unsigned(hr))};
  }
  // The wrapper takes over the reference that creation returned, and its deleter releases it. The
  // output is assigned only here, so a failed call leaves the caller's object as it was.
  pipeline = PipelineObject(made, [](void* object) { static_cast<ID3D12PipelineState*>(object)->Release(); });
  return {1, "", 0};
}

bool State::EnsureDrawLayer(const char*& reason, std::uint32_t& hresult) {
  hresult = 0;
  // The root signature doubles as the mark that the layer is built, so later calls return at once
  // and leave the reason untouched.
  if (draw_root) return true;
  ID3D12Device* d3d = device->d3d12Device();
  // ~0u makes a range unbounded, so it claims all registers from 0 up in its space. The SRV ranges
  // therefore need separate spaces to avoid overlapping.
  D3D12_DESCRIPTOR_RANGE ranges[4] = {
      {D3D12_DESCRIPTOR_RANGE_TYPE_SRV, ~0u, 0, 0, 0},
      {D3D12_DESCRIPTOR_RANGE_TYPE_SRV, ~0u, 0, 1, 0},
      {D3D12_DESCRIPTOR_RANGE_TYPE_SRV, ~0u, 0, 2, 0},
      {D3D12_DESCRIPTOR_RANGE_TYPE_SAMPLER, ~0u, 0, 3, 0},
  };
  // These indices are a contract with the code that binds draws: 0 to 2 are view tables, 3 is the
  // sampler table, and 4 to 6 are root constant buffers b0 to b2 in space 4.
  D3D12_ROOT_PARAMETER parameters[7]{};
  for (int i = 0; i < 4; ++i) {
    parameters[i].ParameterType = D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE;
    parameters[i].DescriptorTable = {1, &ranges[i]};
  }
  for (int i = 0; i < 3; ++i) {
    parameters[4 + i].ParameterType = D3D12_ROOT_PARAMETER_TYPE_CBV;
    parameters[4 + i].Descriptor = {static_cast<UINT>(i), 4};
  }
  const D3D12_ROOT_SIGNATURE_DESC desc{7, parameters, 0, nullptr,
                                       D3D12_ROOT_SIGNATURE_FLAG_ALLOW_INPUT_ASSEMBLER_INPUT_LAYOUT};
  Com<ID3DBlob> blob, error;
  if (const HRESULT hr = D3D12SerializeRootSignature(&desc, D3D_ROOT_SIGNATURE_VERSION_1, blob.Put(), error.Put());
      FAILED(hr)) {
    reason = "native-draw-root-serialize";
    hresult = Unsigned(hr);
    return false;
  }
  if (const HRESULT hr = d3d->CreateRootSignature(0, blob->GetBufferPointer(), blob->GetBufferSize(),
                                                  IID_PPV_ARGS(draw_root.Put()));
      FAILED(hr)) {
    reason = "native-draw-root-create";
    hresult = Unsigned(hr);
    return false;
  }
  const D3D12_DESCRIPTOR_HEAP_DESC views{D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV, kDrawViews,
                                         D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE, 0};
  const D3D12_DESCRIPTOR_HEAP_DESC samplers{D3D12_DESCRIPTOR_HEAP_TYPE_SAMPLER, kDrawSamplers,
                                            D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE, 0};
  HRESULT hr = d3d->CreateDescriptorHeap(&views, IID_PPV_ARGS(view_heap.Put()));
  if (SUCCEEDED(hr)) hr = d3d->CreateDescriptorHeap(&samplers, IID_PPV_ARGS(sampler_heap.Put()));
  if (FAILED(hr)) {
    // Clears the mark tested on entry; otherwise the next call would report success without both
    // heaps.
    draw_root.Reset();
    reason = "native-draw-heaps";
    hresult = Unsigned(hr);
    return false;
  }
  // The distance between descriptors depends on the device, so it has to be queried before any
  // slot address is computed.
  view_increment = d3d->GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV);
  sampler_increment = d3d->GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE_SAMPLER);
  // With no resource to infer them from, a null view must state its format and dimension. Filling
  // the whole heap gives an unassigned slot a defined descriptor for the unbounded tables to
  // reach.
  D3D12_SHADER_RESOURCE_VIEW_DESC null_view{};
  null_view.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
  null_view.ViewDimension = D3D12_SRV_DIMENSION_TEXTURE2D;
  null_view.Shader4ComponentMapping = D3D12_DEFAULT_SHADER_4_COMPONENT_MAPPING;
  null_view.Texture2D = {0, 1, 0, 0.0f};
  const SIZE_T view_base = view_heap->GetCPUDescriptorHandleForHeapStart().ptr;
  for (std::uint32_t i = 0; i < kDrawViews; ++i) {
    d3d->CreateShaderResourceView(nullptr, &null_view, {view_base + SIZE_T{i} * view_increment});
  }
  D3D12_SAMPLER_DESC point{};
  point.AddressU = point.AddressV = point.AddressW = 3;  // clamp
  // A zeroed MaxLOD would pin sampling to the most detailed mip.
  point.MaxLOD = std::numeric_limits<float>::max();
  const SIZE_T sampler_base = sampler_heap->GetCPUDescriptorHandleForHeapStart().ptr;
  for (std::uint32_t i = 0; i < kDrawSamplers; ++i) {
    d3d->CreateSampler(&point, {sampler_base + SIZE_T{i} * sampler_increment});
  }
  // The factory captures raw pointers and takes no references, so the device and the root
  // signature must outlive its use.
  ID3D12Device* factory_device = d3d;
  ID3D12RootSignature* factory_root = draw_root.Get();
  pipelines->Configure([factory_device, factory_root](const PipelineDesc& description, PipelineObject& pipeline) {
    const std::vector<VertexElement> none;
    const std::vector<std::uint8_t> no_module;
    const auto& elements = description.vertex_elements ? *description.vertex_elements : none;
    const auto& vertex = description.vertex_shader.module ? *description.vertex_shader.module : no_module;
    return CreateSetPipeline(factory_device, factory_root, description.state, elements, vertex,
                             description.pixel_shader.module.get(), pipeline);
  });
  hresult = Unsigned(hr);
  return true;
}

}  // namespace gpu::d3d12
