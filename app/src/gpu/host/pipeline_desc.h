#pragma once
// The description of one graphics pipeline: the shader pair, the vertex
// elements, the layout value and the 21-word render-state block. Shared by the
// draw request, the pipeline set, the built-in pipeline list and both backends;
// the pipeline key hashes exactly these facts (pipeline_keys.h).

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace gpu {

// One stage of a description.
struct PipelineShader {
  std::string name;               // package entry name ("vs-000531B5", "ps-002FB46D+spec2"); "depth-only" without pixel shader
  std::uint8_t marker = 0;        // set by draw translation; 0 in descriptions of the built-in list
  std::uint8_t package_kind = 0;  // 0 the DXIL package (Direct3D 12), 1 the SPIR-V package (Vulkan)
  std::shared_ptr<const std::vector<std::uint8_t>> module;  // absent for "depth-only"
  std::uint32_t entry_flags = 0;  // the package entry's mask of the variants it offers
  std::uint32_t variant = 0;      // specialisation number of the pixel shader variant in use
};

// One host vertex element. The pipeline key hashes exactly these fields, in
// this order.
struct VertexElement {
  const char* semantic_name = "";
  std::uint32_t semantic_index = 0;
  std::uint32_t format = 0;  // the title's vertex format code
  std::uint32_t stream = 0;
  std::uint32_t offset = 0;
};

using VertexElementList = std::shared_ptr<const std::vector<VertexElement>>;

// 21 unsigned 32-bit words, zero-filled before they are written; the key
// hashes all 84 bytes in this order.
struct PipelineStateBlock {
  std::uint32_t blend_control = 0;  // 0x00010001: no blending
  std::uint32_t color_write_mask = 0;
  std::uint32_t depth_enable = 0;
  std::uint32_t depth_write = 0;
  std::uint32_t depth_function = 0;  // guest compare code 0-7
  std::uint32_t cull_front = 0;
  std::uint32_t cull_back = 0;
  std::uint32_t front_counter_clockwise = 0;
  std::uint32_t sample_count = 0;
  std::uint32_t depth_target = 0;
  std::uint32_t topology_type = 0;  // 3 triangles, else 0
  std::uint32_t alpha_to_coverage = 0;
  std::uint32_t stencil_enable = 0;
  std::uint32_t stencil_front_ops = 0;
  std::uint32_t stencil_back_ops = 0;
  std::uint32_t stencil_read_mask = 0;
  std::uint32_t stencil_write_mask = 0;
  std::uint32_t no_pixel_shader = 0;
  std::uint32_t color_target = 0;
  std::uint32_t depth_bias = 0;               // signed
  std::uint32_t slope_scaled_depth_bias = 0;  // the bits of a 32-bit float

  static constexpr std::size_t kWords = 21;
  std::array<std::uint32_t, kWords> Words() const;
  static PipelineStateBlock FromWords(const std::array<std::uint32_t, kWords>& words);
};
static_assert(sizeof(PipelineStateBlock) == 84);

struct PipelineDesc {
  PipelineShader vertex_shader;
  PipelineShader pixel_shader;
  VertexElementList vertex_elements;
  std::uint64_t layout = 0;  // HashVertexElements of the element list
  PipelineStateBlock state;
};

inline std::array<std::uint32_t, PipelineStateBlock::kWords> PipelineStateBlock::Words() const {
  return {blend_control,     color_write_mask,  depth_enable,       depth_write,      depth_function,
          cull_front,        cull_back,         front_counter_clockwise, sample_count, depth_target,
          topology_type,     alpha_to_coverage, stencil_enable,     stencil_front_ops, stencil_back_ops,
          stencil_read_mask, stencil_write_mask, no_pixel_shader,   color_target,     depth_bias,
          slope_scaled_depth_bias};
}

inline PipelineStateBlock PipelineStateBlock::FromWords(const std::array<std::uint32_t, kWords>& w) {
  return {w[0],  w[1],  w[2],  w[3],  w[4],  w[5],  w[6],  w[7],  w[8],  w[9], w[10],
          w[11], w[12], w[13], w[14], w[15], w[16], w[17], w[18], w[19], w[20]};
}

}  // namespace gpu
