/*
 * Turns root-signature descriptions into a byte blob and back into objects, and checks pipeline
 * descriptions before building pipeline objects from them. D3D12SerializeRootSignature writes the
 * blob that ParseRootSignature reads, so the order and width of the fields must change in both
 * together. The two pipeline makers need a live root signature and take the text out of each
 * shader container through ShaderText. They return null with a reason in `why` when a check fails,
 * and PipelineShaderTexts later hands out the stored texts.
 */
#include "software/pipeline.h"

#include <cstring>

#include "software/formats.h"
#include "software/system.h"

namespace d3d12::software {
namespace {

constexpr char kRootMagic[4] = {'Q', 'K', 'R', 'S'};

void Put(std::vector<std::uint8_t>& out, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  out.insert(out.end(), bytes, bytes + size);
}

// Writes the value in the machine's own byte order, which Reader::Take32 expects in return.
void Put32(std::vector<std::uint8_t>& out, std::uint32_t value) { Put(out, &value, 4); }

// A cursor over a blob that checks every read against the bytes left. A failed Take moves nothing
// and leaves the output unwritten, so callers must test the result before using the value.
struct Reader {
  const std::uint8_t* at;
  std::size_t left;
  bool Take(void* out, std::size_t size) {
    if (size > left) return false;
    // An empty vector may give a null data pointer, which memcpy does not permit even for zero
    // bytes. Parameters without ranges and signatures without samplers take this path.
    if (size == 0) return true;
    std::memcpy(out, at, size);
    at += size;
    left -= size;
    return true;
  }
  bool Take32(std::uint32_t& value) { return Take(&value, 4); }
};

bool VisibilityValid(UINT visibility) { return visibility <= 7; }

// The text of the "QKSN" chunk of a stand-in module; false for anything else.
bool ShaderText(const D3D12_SHADER_BYTECODE& code, std::string& text) {
  const auto* bytes = static_cast<const std::uint8_t*>(code.pShaderBytecode);
  // 36 bytes hold the 32-byte header and one chunk offset, the least a container with a chunk can
  // have. This keeps the fixed reads at 24 and 28 in bounds.
  if (bytes == nullptr || code.BytecodeLength < 36 || std::memcmp(bytes, "DXBC", 4) != 0) return false;
  std::uint32_t total = 0, chunks = 0;
  std::memcpy(&total, bytes + 24, 4);
  std::memcpy(&chunks, bytes + 28, 4);
  // Since the stated total must equal the real length, the later checks against total also bound
  // the buffer itself.
  if (total != code.BytecodeLength || chunks == 0 || 32 + std::size_t{chunks} * 4 > total) return false;
  for (std::uint32_t i = 0; i < chunks; ++i) {
    std::uint32_t offset = 0, size = 0;
    std::memcpy(&offset, bytes + 32 + i * 4, 4);
    // A chunk starts with a four-byte tag and a four-byte size, so those 8 bytes must fit before
    // the size is read. The offset is widened to size_t so that, where that type has 64 bits, the
    // sum cannot wrap.
    if (std::size_t{offset} + 8 > total) return false;
    std::memcpy(&size, bytes + offset + 4, 4);
    if (std::size_t{offset} + 8 + size > total) return false;
    if (std::memcmp(bytes + offset, "QKSN", 4) != 0) continue;
    text.assign(reinterpret_cast<const char*>(bytes + offset + 8), size);
    // Drops trailing NUL padding. If the text is all NULs or empty, the search gives npos, and
    // npos + 1 wraps to 0, so the whole string is erased.
    text.erase(text.find_last_not_of('\0') + 1);
    return true;
  }
  return false;
}

bool ColourTarget(DXGI_FORMAT format) {
  const FormatLayout layout = LayoutOf(format);
  return layout.block_bytes != 0 && layout.block_size == 1 && !layout.depth;
}

bool BlendValid(const D3D12_RENDER_TARGET_BLEND_DESC& blend) {
  // Factors and operations count only while blending is on, so a zero-filled description passes
  // here but fails once BlendEnable is set.
  if (!blend.BlendEnable) return true;
  if (blend.LogicOpEnable) return false;
  const auto factor = [](UINT value) { return value >= 1 && value <= 19; };
  const auto op = [](UINT value) { return value >= 1 && value <= 5; };
  return factor(blend.SrcBlend) && factor(blend.DestBlend) && op(blend.BlendOp) && factor(blend.SrcBlendAlpha) &&
         factor(blend.DestBlendAlpha) && op(blend.BlendOpAlpha);
}

std::shared_ptr<RootSignatureObject> Root(ID3D12RootSignature* root) {
  // Hold alone is not enough: a released object can still be kept alive by queue work, so the
  // released flag is checked too. The shared pointer then keeps the signature alive for the
  // pipeline.
  auto held = Hold(static_cast<RootSignatureObject*>(root));
  return held && !held->released() ? held : nullptr;
}

}  // namespace

std::shared_ptr<RootSignatureObject> ParseRootSignature(const void* blob, SIZE_T size) {
  Reader in{static_cast<const std::uint8_t*>(blob), size};
  char magic[4];
  std::uint32_t count = 0;
  auto root = std::make_shared<RootSignatureObject>();
  // The null test comes first, so Reader never touches a null blob. Limiting the count to 64
  // before the loop keeps a damaged blob from driving a huge allocation; the range and sampler
  // counts are limited likewise.
  if (blob == nullptr || !in.Take(magic, 4) || std::memcmp(magic, kRootMagic, 4) != 0 || !in.Take32(root->flags) ||
      !in.Take32(count) || count > 64) {
    return nullptr;
  }
  for (std::uint32_t i = 0; i < count; ++i) {
    RootParameter parameter;
    std::uint32_t type = 0, visibility = 0, ranges = 0;
    // Each parameter is six 32-bit words, 24 bytes, followed by its ranges.
    if (!in.Take32(type) || !in.Take32(visibility) || !in.Take32(parameter.shader_register) ||
        !in.Take32(parameter.space) || !in.Take32(parameter.values) || !in.Take32(ranges) || ranges > 64) {
      return nullptr;
    }
    parameter.type = static_cast<D3D12_ROOT_PARAMETER_TYPE>(type);
    parameter.visibility = static_cast<D3D12_SHADER_VISIBILITY>(visibility);
    parameter.ranges.resize(ranges);
    if (!in.Take(parameter.ranges.data(), ranges * sizeof(D3D12_DESCRIPTOR_RANGE))) return nullptr;
    root->parameters.push_back(std::move(parameter));
  }
  if (!in.Take32(count) || count > 64) return nullptr;
  root->samplers.resize(count);
  // Leftover bytes are refused as well as missing ones. The smallest accepted blob is 16 bytes:
  // magic, flags and two zero counts.
  if (!in.Take(root->samplers.data(), count * sizeof(D3D12_STATIC_SAMPLER_DESC)) || in.left != 0) return nullptr;
  return root;
}

// Each refusal uses the comma operator to set `why` and then return null, which drops the
// half-built pipeline. On success `why` is left as it was.
std::shared_ptr<PipelineStateObject> MakeGraphicsPipeline(const D3D12_GRAPHICS_PIPELINE_STATE_DESC& desc,
                                                          std::string& why) {
  auto pipeline = std::make_shared<PipelineStateObject>();
  pipeline->root_signature = Root(desc.pRootSignature);
  if (!pipeline->root_signature) return why = "no live root signature", nullptr;
  std::string text;
  if (!ShaderText(desc.VS, text)) return why = "the vertex shader is not a stand-in module", nullptr;
  pipeline->shader_texts.push_back(text);
  // The pixel shader is optional, so shader_texts holds the vertex text first and the pixel text
  // second only if there is one.
  if (desc.PS.pShaderBytecode != nullptr) {
    if (!ShaderText(desc.PS, text)) return why = "the pixel shader is not a stand-in module", nullptr;
    pipeline->shader_texts.push_back(text);
  }
  if (desc.PrimitiveTopologyType < D3D12_PRIMITIVE_TOPOLOGY_TYPE_POINT ||
      desc.PrimitiveTopologyType > D3D12_PRIMITIVE_TOPOLOGY_TYPE_TRIANGLE) {
    return why = "no primitive topology type", nullptr;
  }
  if (desc.NumRenderTargets > 8) return why = "more than 8 render targets", nullptr;
  // All eight slots are visited because those past NumRenderTargets must be DXGI_FORMAT_UNKNOWN.
  // With two targets, a format left in slot 2 is refused.
  for (UINT i = 0; i < 8; ++i) {
    const bool used = i < desc.NumRenderTargets;
    if (used ? !ColourTarget(desc.RTVFormats[i]) : desc.RTVFormats[i] != DXGI_FORMAT_UNKNOWN) {
      return why = "render-target format " + std::to_string(desc.RTVFormats[i]) + " at " + std::to_string(i), nullptr;
    }
    if (used) pipeline->targets.push_back(desc.RTVFormats[i]);
    // Without independent blending, target 0 describes the blending of all targets, so the other
    // entries are not checked.
    if ((used && (i == 0 || desc.BlendState.IndependentBlendEnable)) && !BlendValid(desc.BlendState.RenderTarget[i])) {
      return why = "blend state of target " + std::to_string(i), nullptr;
    }
  }
  // An unknown depth format is fine by itself and is refused only when the depth or stencil test
  // is enabled.
  const bool depth_format = desc.DSVFormat == DXGI_FORMAT_UNKNOWN || LayoutOf(desc.DSVFormat).depth;
  const bool depth_used = desc.DepthStencilState.DepthEnable || desc.DepthStencilState.StencilEnable;
  if (!depth_format || (depth_used && desc.DSVFormat == DXGI_FORMAT_UNKNOWN)) {
    return why = "depth-stencil format " + std::to_string(desc.DSVFormat), nullptr;
  }
  if (desc.DepthStencilState.DepthEnable &&
      (desc.DepthStencilState.DepthFunc < 1 || desc.DepthStencilState.DepthFunc > 8 ||
       desc.DepthStencilState.DepthWriteMask > 1)) {
    return why = "depth test", nullptr;
  }
  const UINT samples = desc.SampleDesc.Count;
  if (samples != 1 && samples != 2 && samples != 4 && samples != 8) return why = "sample count", nullptr;
  if (desc.InputLayout.NumElements > 0) {
    // The root signature must opt in to vertex input, so the flag is tested before any element is
    // read.
    if ((pipeline->root_signature->flags & D3D12_ROOT_SIGNATURE_FLAG_ALLOW_INPUT_ASSEMBLER_INPUT_LAYOUT) == 0) {
      return why = "an input layout on a root signature without input-assembler input", nullptr;
    }
    for (UINT i = 0; i < desc.InputLayout.NumElements; ++i) {
      const D3D12_INPUT_ELEMENT_DESC& element = desc.InputLayout.pInputElementDescs[i];
      if (element.SemanticName == nullptr || element.Format == DXGI_FORMAT_UNKNOWN || element.Format > 132 ||
          element.InputSlot > 15) {
        return why = "input element " + std::to_string(i), nullptr;
      }
    }
  }
  pipeline->topology = desc.PrimitiveTopologyType;
  pipeline->depth_format = desc.DSVFormat;
  pipeline->samples = samples;
  return pipeline;
}

// Needs only a live root signature and a compute shader; the `compute` flag marks the result as a
// compute pipeline.
std::shared_ptr<PipelineStateObject> MakeComputePipeline(const D3D12_COMPUTE_PIPELINE_STATE_DESC& desc,
                                                         std::string& why) {
  auto pipeline = std::make_shared<PipelineStateObject>();
  pipeline->compute = true;
  pipeline->root_signature = Root(desc.pRootSignature);
  if (!pipeline->root_signature) return why = "no live root signature", nullptr;
  std::string text;
  if (!ShaderText(desc.CS, text)) return why = "the compute shader is not a stand-in module", nullptr;
  pipeline->shader_texts.push_back(text);
  return pipeline;
}

std::vector<std::string> PipelineShaderTexts(ID3D12PipelineState* pipeline) {
  auto held = Hold(static_cast<PipelineStateObject*>(pipeline));
  // Returns a copy, so the caller's list does not depend on the pipeline's lifetime. A null
  // pipeline gives an empty list.
  return held ? held->shader_texts : std::vector<std::string>{};
}

}  // namespace d3d12::software

using namespace d3d12::software;

HRESULT D3D12SerializeRootSignature(const D3D12_ROOT_SIGNATURE_DESC* desc, D3D_ROOT_SIGNATURE_VERSION version,
                                    ID3DBlob** blob, ID3DBlob** error) {
  // Both outputs are cleared before anything can fail, so the caller never sees a stale pointer
  // after an error.
  if (blob != nullptr) *blob = nullptr;
  if (error != nullptr) *error = nullptr;
  const auto refuse = [&](const char* text) {
    if (error != nullptr) {
      // The message is stored with its closing NUL, so the caller can read the blob as a C string.
      // The blob starts with a reference count of one, which the caller must release.
      auto message = std::make_shared<BlobObject>(std::vector<std::uint8_t>(text, text + std::strlen(text) + 1));
      *error = Tracked::Publish(message);
    }
    return E_INVALIDARG;
  };
  // A planned failure is returned ahead of the argument checks and produces no error blob.
  if (const HRESULT planned = PlannedResult("D3D12SerializeRootSignature"); FAILED(planned)) return planned;
  if (desc == nullptr || blob == nullptr || version != D3D_ROOT_SIGNATURE_VERSION_1) return refuse("no description");
  std::vector<std::uint8_t> out;
  Put(out, kRootMagic, 4);
  Put32(out, desc->Flags);
  Put32(out, desc->NumParameters);
  for (UINT i = 0; i < desc->NumParameters; ++i) {
    const D3D12_ROOT_PARAMETER& p = desc->pParameters[i];
    if (!VisibilityValid(p.ShaderVisibility) || p.ParameterType > D3D12_ROOT_PARAMETER_TYPE_UAV) {
      return refuse("a root parameter of an unknown type or visibility");
    }
    Put32(out, p.ParameterType);
    Put32(out, p.ShaderVisibility);
    const bool table = p.ParameterType == D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE;
    const bool constants = p.ParameterType == D3D12_ROOT_PARAMETER_TYPE_32BIT_CONSTANTS;
    // A table has no register of its own, so zeros fill its words and every record keeps the same
    // six-word shape. Four constants at register 2, space 0, store 2, 0, 4 and 0 after the type
    // and visibility.
    Put32(out, table ? 0 : constants ? p.Constants.ShaderRegister : p.Descriptor.ShaderRegister);
    Put32(out, table ? 0 : constants ? p.Constants.RegisterSpace : p.Descriptor.RegisterSpace);
    Put32(out, constants ? p.Constants.Num32BitValues : 0);
    // Refusing after some words were written is harmless, because `out` is local and *blob is set
    // only at the end.
    if (constants && (p.Constants.Num32BitValues == 0 || p.Constants.Num32BitValues > 64)) {
      return refuse("root constants of no or too many values");
    }
    const UINT ranges = table ? p.DescriptorTable.NumDescriptorRanges : 0;
    if (table && (ranges == 0 || p.DescriptorTable.pDescriptorRanges == nullptr)) return refuse("an empty table");
    Put32(out, ranges);
    for (UINT r = 0; r < ranges; ++r) {
      const D3D12_DESCRIPTOR_RANGE& range = p.DescriptorTable.pDescriptorRanges[r];
      if (range.NumDescriptors == 0 || range.RangeType > D3D12_DESCRIPTOR_RANGE_TYPE_SAMPLER) {
        return refuse("a descriptor range of no descriptors or an unknown type");
      }
      // The range is stored as raw struct bytes, and ParseRootSignature copies it back with the
      // same sizeof, so a change to the struct changes the blob format. Static samplers work the
      // same way.
      Put(out, &range, sizeof(range));
    }
  }
  Put32(out, desc->NumStaticSamplers);
  for (UINT i = 0; i < desc->NumStaticSamplers; ++i) Put(out, &desc->pStaticSamplers[i], sizeof(D3D12_STATIC_SAMPLER_DESC));
  *blob = Tracked::Publish(std::make_shared<BlobObject>(std::move(out)));
  return S_OK;
}
