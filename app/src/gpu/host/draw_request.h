#pragma once
// One host draw, built by draw translation from a captured draw and executed
// by a backend. Requests are moved; only Copy makes a second one. The four
// shader-constant arrays live in draw storage and go back to it when the
// request is destroyed.
//
// The swap mask, the viewport reciprocal, the alpha reference, the element
// descriptors and the clip planes travel in the 512-byte binding block the
// backends upload as it is: words 64 to 119 (little-endian, host order). Words
// 0-63 and 68-79 are the backends' own and stay 0 here.

#include <array>
#include <cstring>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "gpu/host/draw_storage.h"
#include "gpu/host/pipeline_desc.h"

namespace gpu {

using StorageBytes = std::vector<std::uint8_t, DrawStorageAllocator<std::uint8_t>>;

struct DrawStream {
  std::vector<std::uint8_t> inline_bytes;  // used when buffer_key is 0
  std::uint32_t stride = 0;
  std::uint64_t buffer_key = 0;
  std::uint32_t offset = 0;
  std::uint32_t length = 0;
};

// One texture of a draw. A new item samples one level with the identity
// swizzle and no anisotropy beyond 1x until the binder fills it.
struct TextureBinding {
  std::uint32_t texture_register = 0;
  std::uint32_t key = 0;
  std::uint8_t resolved = 0;
  std::uint8_t cube = 0;
  std::uint32_t format = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t levels = 1;
  std::uint64_t layout_fingerprint = 0;
  std::uint64_t version = 0;
  std::vector<std::vector<std::uint8_t>> subresources;
  std::array<std::uint8_t, 4> swizzle{0, 1, 2, 3};
  std::uint8_t min_filter = 0;
  std::uint8_t mag_filter = 0;
  std::uint8_t mip_filter = 0;
  std::uint8_t anisotropic = 0;
  std::uint32_t max_anisotropy = 1;
  std::array<std::uint8_t, 3> address{};
  float mip_lod_bias = 0.0f;
  float min_lod = 0.0f;
  float max_lod = 0.0f;
  std::array<float, 4> border_color{};
};

using DrawTexture = TextureBinding;

// A request's pixel stage: marked 1 (the vertex stage is 0).
inline PipelineShader PixelStage() {
  PipelineShader shader;
  shader.marker = 1;
  return shader;
}

// Word positions in the binding block.
inline constexpr std::size_t kBlockSwapMask = 64;
inline constexpr std::size_t kBlockViewportReciprocal = 65;  // two floats
inline constexpr std::size_t kBlockAlphaReference = 67;
inline constexpr std::size_t kBlockElementDescriptors = 80;  // sixteen words
inline constexpr std::size_t kBlockClipPlanes = 96;          // six planes of x, y, z, w
inline constexpr std::size_t kBlockEnd = 120;

struct DrawRequest {
  DrawRequest() = default;
  DrawRequest(DrawRequest&&) noexcept = default;
  DrawRequest& operator=(DrawRequest&&) noexcept = default;
  DrawRequest& operator=(const DrawRequest&) = delete;
  ~DrawRequest() = default;
  // The one copy: every member copied, the compiled shader modules shared.
  DrawRequest Copy() const { return DrawRequest(*this); }

  PipelineShader vertex_shader;
  PipelineShader pixel_shader = PixelStage();
  std::vector<DrawTexture> textures;
  VertexElementList vertex_elements;
  std::uint64_t layout = 0;  // 0: not computed yet
  std::vector<DrawStream> streams;
  std::vector<std::uint8_t> inline_indices;
  std::uint8_t index_format = 0;  // 0 16-bit, 1 32-bit
  std::uint64_t index_buffer_key = 0;
  std::uint32_t index_offset = 0;
  std::uint32_t index_count = 0;
  std::uint8_t primitive_type = 0;  // primitive class: 0 triangle list, 1 triangle strip; 2 and above are not triangles
  std::int32_t base_vertex = 0;
  // Shader constants: a whole base (0 or 4096 bytes) and runs of deltas, in draw storage.
  StorageBytes vertex_constants;
  StorageBytes pixel_constants;
  StorageBytes vertex_constant_deltas;
  StorageBytes pixel_constant_deltas;
  std::uint64_t vertex_constant_version = 0;
  std::uint64_t pixel_constant_version = 0;
  std::array<std::uint8_t, 512> binding_block{};
  std::uint8_t report = 1;  // detailed: run synchronously and keep the engine's result
  std::uint8_t pipeline_mode = 0;  // pipeline acquire mode 0, 1 or 2
  std::uint32_t color_surface_key = 0;
  std::uint32_t depth_surface_key = 0;
  std::uint8_t depth_only = 0;
  std::uint32_t blend_control = 0x00010001;  // one, zero, add: no blending
  std::uint32_t color_write_mask = 0xF;
  std::uint8_t alpha_to_coverage = 0;
  std::array<float, 4> blend_factor{};
  std::uint8_t depth_enable = 0;
  std::uint8_t depth_write = 0;
  std::uint32_t depth_function = 7;  // always
  std::uint8_t stencil_enable = 0;
  std::uint32_t front_stencil = 7;
  std::uint32_t back_stencil = 7;
  std::uint32_t stencil_reference = 0;
  std::uint32_t stencil_read_mask = 0xFF;
  std::uint32_t stencil_write_mask = 0xFF;
  std::uint8_t cull_front = 0;
  std::uint8_t cull_back = 0;
  std::uint8_t front_counter_clockwise = 1;
  std::int32_t depth_bias = 0;
  float slope_scaled_depth_bias = 0.0f;
  std::array<float, 6> viewport{};  // x, y, width, height, min depth, max depth
  std::array<std::int32_t, 4> scissor{};

  // The binding block's words, in host order.
  std::uint32_t BlockWord(std::size_t word) const {
    std::uint32_t value;
    std::memcpy(&value, binding_block.data() + 4 * word, 4);
    return value;
  }
  void SetBlockWord(std::size_t word, std::uint32_t value) { std::memcpy(binding_block.data() + 4 * word, &value, 4); }
  float BlockFloat(std::size_t word) const {
    float value;
    std::memcpy(&value, binding_block.data() + 4 * word, 4);
    return value;
  }
  void SetBlockFloat(std::size_t word, float value) { std::memcpy(binding_block.data() + 4 * word, &value, 4); }

 private:
  DrawRequest(const DrawRequest&) = default;
};

// The result of one translation: the request (moved out by whoever posts it)
// and what the draw entry puts into its records.
struct DrawTranslation {
  DrawRequest request;
  std::uint64_t draw_number = 0;
  std::uint64_t engine_result = 0;
  std::string failure;
  std::string policy = "null";
  std::uint32_t max_index = 0;
  std::uint32_t index_buffer_header = 0;
  std::uint32_t index_address = 0;
  std::uint32_t index_endian = 0;
  std::uint32_t stream0_address = 0;
  std::uint32_t stream0_size = 0;
  std::uint32_t stream0_endian = 0;
  std::uint32_t depthcontrol = 0;
  std::uint32_t blendcontrol0 = 0;
  std::uint32_t colorcontrol = 0;
  std::uint32_t mode_cntl = 0;
  std::uint32_t vte_cntl = 0;
  std::uint32_t color_mask = 0;
  std::string capture_text;
  std::string render_state_text;
  std::string textures_text;
  std::string indices_text;
  std::string streams_text;
  std::string stream0_floats;
  std::int32_t inline_stream = -1;
  std::string quad_text;
};

}  // namespace gpu
