#pragma once
// Root signatures and pipeline states of the software device: validated and
// kept as descriptions (no shader runs here).

#include <string>
#include <vector>

#include "software/objects.h"

namespace d3d12::software {

class BlobObject final : public ID3DBlob, public Tracked {
 public:
  explicit BlobObject(std::vector<std::uint8_t> bytes) : Tracked("blob"), bytes_(std::move(bytes)) {}
  QK_SOFTWARE_UNKNOWN(ID3DBlob)
  void* GetBufferPointer() override { return bytes_.data(); }
  SIZE_T GetBufferSize() override { return bytes_.size(); }

 private:
  std::vector<std::uint8_t> bytes_;
};

struct RootParameter {
  D3D12_ROOT_PARAMETER_TYPE type = D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE;
  D3D12_SHADER_VISIBILITY visibility = D3D12_SHADER_VISIBILITY_ALL;
  std::vector<D3D12_DESCRIPTOR_RANGE> ranges;  // tables
  UINT shader_register = 0, space = 0, values = 0;  // constants and root descriptors
};

class RootSignatureObject final : public ID3D12RootSignature, public Tracked {
 public:
  RootSignatureObject() : Tracked("root-signature") {}
  QK_SOFTWARE_UNKNOWN(ID3D12RootSignature)
  std::vector<RootParameter> parameters;
  std::vector<D3D12_STATIC_SAMPLER_DESC> samplers;
  UINT flags = 0;
};

class PipelineStateObject final : public ID3D12PipelineState, public Tracked {
 public:
  PipelineStateObject() : Tracked("pipeline-state") {}
  QK_SOFTWARE_UNKNOWN(ID3D12PipelineState)
  bool compute = false;
  std::shared_ptr<RootSignatureObject> root_signature;
  std::vector<std::string> shader_texts;  // the stand-in modules' texts, by stage (VS, PS or CS)
  D3D12_PRIMITIVE_TOPOLOGY_TYPE topology = D3D12_PRIMITIVE_TOPOLOGY_TYPE_UNDEFINED;
  std::vector<DXGI_FORMAT> targets;
  DXGI_FORMAT depth_format = DXGI_FORMAT_UNKNOWN;
  UINT samples = 1;
};

// The root signature a blob describes; null with E_INVALIDARG for anything else.
std::shared_ptr<RootSignatureObject> ParseRootSignature(const void* blob, SIZE_T size);
// A graphics or compute pipeline state, or null with the reason written to `why`.
std::shared_ptr<PipelineStateObject> MakeGraphicsPipeline(const D3D12_GRAPHICS_PIPELINE_STATE_DESC& desc,
                                                          std::string& why);
std::shared_ptr<PipelineStateObject> MakeComputePipeline(const D3D12_COMPUTE_PIPELINE_STATE_DESC& desc,
                                                         std::string& why);

}  // namespace d3d12::software
