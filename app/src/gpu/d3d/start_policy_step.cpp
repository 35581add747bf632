#include "gpu/d3d/start_policy_step.h"

#include <fmt/format.h>

#include "digest/sha256.h"
#include "gpu/host/journal.h"

namespace gpu {
namespace {

std::string Digest(const std::vector<std::uint8_t>& bytes) { return Sha256Hex(bytes.data(), bytes.size()); }

std::string PhysicalDigest(const std::uint8_t* base, const ShaderMicrocode& microcode) {
  return Digest(CopyGuestRange(base, microcode.microcode_address, microcode.microcode_size));
}

PipelineShader PolicyStage(const StartPolicy& policy, std::string_view entry, std::uint8_t marker,
                           const std::shared_ptr<const std::vector<std::uint8_t>>& module) {
  PipelineShader shader;
  shader.name = fmt::format("{}:{}", policy.name, entry);
  shader.marker = marker;
  shader.package_kind = 0;
  shader.module = module;
  return shader;
}

}  // namespace

std::optional<DrawRefusal> ApplyStartPolicy(const StartPolicyDraw& draw, DrawRequest& request,
                                            std::string& policy_text) {
  const StartPolicy& policy = *draw.policy;
  if (!policy.loaded || draw.vertex_entry != policy.vertex_entry || draw.pixel_entry != policy.pixel_entry)
    return std::nullopt;
  if (!policy.usable) return DrawRefusal{"start-policy-unavailable", "\"policy\":" + StartPolicyJson()};

  const std::vector<std::uint32_t>& patched = draw.layout->patched_microcode;
  const std::string vertex_patched = Digest(WordsToBytes(patched.data(), patched.size()));
  const std::string vertex_physical = PhysicalDigest(draw.base, *draw.vertex_microcode);
  const std::string pixel_physical = PhysicalDigest(draw.base, *draw.pixel_microcode);
  const bool selected = draw.pixel_variant == 0 && vertex_patched == policy.vertex_sha256 &&
                        vertex_physical == policy.vertex_sha256 && pixel_physical == policy.pixel_sha256;
  policy_text = fmt::format(
      "{{\"policy\":{},\"policy_file_sha256\":\"{}\",\"selected\":{},\"vs_patched_sha256\":\"{}\","
      "\"vs_physical_sha256\":\"{}\",\"ps_physical_sha256\":\"{}\",\"ps_spec\":{},\"vs_dxil_sha256\":\"{}\","
      "\"ps_dxil_sha256\":\"{}\"}}",
      host::JsonString(policy.name), policy.file_sha256, selected, vertex_patched, vertex_physical, pixel_physical,
      draw.pixel_variant, policy.vertex_module_sha256, policy.pixel_module_sha256);
  if (!selected) return DrawRefusal{"start-policy-microcode-differs", "\"policy\":" + policy_text};

  request.vertex_shader = PolicyStage(policy, draw.vertex_entry, 0, policy.vertex_module);
  request.pixel_shader = PolicyStage(policy, draw.pixel_entry, 1, policy.pixel_module);
  if (!draw.layout->legacy_complete)
    return DrawRefusal{"start-policy-vertex-format-uncovered",
                       fmt::format("\"elements\":[{}]", draw.layout->elements_json)};
  request.vertex_elements = draw.layout->shared_legacy_elements;
  request.layout = draw.layout->legacy_elements_hash;
  if (NoteStartPolicySelection() == 0) {
    host::RecordJournal("native-d3d-start-policy-selected",
                        fmt::format("\"lr\":{},\"guest_thread\":{},\"selection\":{},\"policy\":{}", draw.lr,
                                    draw.guest_thread, StartPolicyJson(), policy_text));
  }
  return std::nullopt;
}

}  // namespace gpu
