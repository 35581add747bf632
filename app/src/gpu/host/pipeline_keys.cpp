/*
 * Turns a pipeline's facts into 64-bit keys, and a draw request into the state block that goes
 * into them. One running FNV-1a hash takes the vertex shader, pixel shader and layout value, which
 * gives the pair key; the pipeline key continues that same hash over the state words. The
 * overloads that take a vector or a description only unpack it, so both routes give equal keys.
 */
#include "gpu/host/pipeline_keys.h"

#include <bit>

#include "gpu/host/draw_request.h"

namespace gpu {
namespace {

struct Fnv {
  std::uint64_t hash = kFnvOffsetBasis;
  void Bytes(std::string_view bytes) { hash = Fnv1a64(hash, bytes.data(), bytes.size()); }
  void Word(std::uint32_t value) { hash = Fnv1a64Word(hash, value); }
  void Long(std::uint64_t value) { hash = Fnv1a64Long(hash, value); }
};

Fnv PairHash(std::string_view vertex_shader, std::string_view pixel_shader, std::uint64_t layout) {
  Fnv fnv;
  fnv.Bytes(vertex_shader);
  // Keeps the two names apart: without it, "ab" with "c" and "a" with "bc" would feed the same
  // bytes.
  fnv.Bytes("|");
  fnv.Bytes(pixel_shader);
  fnv.Long(layout);
  return fnv;
}

}  // namespace

std::uint64_t HashVertexElements(const VertexElement* elements, std::size_t count) {
  Fnv fnv;
  for (std::size_t i = 0; i < count; ++i) {
    const VertexElement& e = elements[i];
    // A null semantic name adds no bytes and so hashes like an empty one.
    fnv.Bytes(e.semantic_name != nullptr ? std::string_view(e.semantic_name) : std::string_view());
    fnv.Word(e.semantic_index);
    fnv.Word(e.format);
    fnv.Word(e.stream);
    fnv.Word(e.offset);
  }
  return fnv.hash;
}

std::uint64_t HashVertexElements(const std::vector<VertexElement>& elements) {
  return HashVertexElements(elements.data(), elements.size());
}

std::uint64_t HashShaderPair(std::string_view vertex_shader, std::string_view pixel_shader, std::uint64_t layout) {
  return PairHash(vertex_shader, pixel_shader, layout).hash;
}

std::uint64_t HashShaderPair(const PipelineDesc& d) {
  return HashShaderPair(d.vertex_shader.name, d.pixel_shader.name, d.layout);
}

std::uint64_t HashPipelineDesc(std::string_view vertex_shader, std::string_view pixel_shader, std::uint64_t layout,
                               const PipelineStateBlock& block) {
  Fnv fnv = PairHash(vertex_shader, pixel_shader, layout);
  for (const std::uint32_t word : block.Words()) fnv.Word(word);
  return fnv.hash;
}

std::uint64_t HashPipelineDesc(const PipelineDesc& d) {
  return HashPipelineDesc(d.vertex_shader.name, d.pixel_shader.name, d.layout, d.state);
}

bool FillPipelineState(const DrawRequest& r, std::uint32_t sample_count, std::uint8_t depth_target,
                       std::uint8_t color_target, PipelineStateBlock& b) {
  // Zeroing comes first because a reused block's old values would otherwise end up in the key.
  b = PipelineStateBlock{};
  const bool triangles = r.primitive_type < 2;
  b.blend_control = r.blend_control;
  b.color_write_mask = r.color_write_mask;
  b.depth_enable = r.depth_enable & 1u;
  b.depth_write = r.depth_write & 1u;
  b.depth_function = r.depth_function;
  b.cull_front = r.cull_front & 1u;
  b.cull_back = r.cull_back & 1u;
  b.front_counter_clockwise = r.front_counter_clockwise;
  b.sample_count = sample_count;
  b.depth_target = depth_target;
  // Primitive type 1 gives 3 here and a true result; type 2 gives 0 and false, with the rest of
  // the block still filled.
  b.topology_type = triangles ? 3u : 0u;
  b.alpha_to_coverage = r.alpha_to_coverage;
  b.stencil_enable = r.stencil_enable;
  b.stencil_front_ops = r.front_stencil;
  b.stencil_back_ops = r.back_stencil;
  b.stencil_read_mask = r.stencil_read_mask;
  b.stencil_write_mask = r.stencil_write_mask;
  b.no_pixel_shader = r.depth_only;
  b.color_target = color_target;
  b.depth_bias = static_cast<std::uint32_t>(r.depth_bias);
  // Keeps the exact bits instead of converting the number, so slopes that differ only in their
  // fraction get different keys; 1.0f is stored as 0x3F800000.
  b.slope_scaled_depth_bias = std::bit_cast<std::uint32_t>(r.slope_scaled_depth_bias);
  return triangles;
}

}  // namespace gpu
