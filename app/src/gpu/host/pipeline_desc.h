#pragma once
// The description of one graphics pipeline: the shader pair, the vertex
// elements, the layout value and the 21-word render-state block. Shared by the
// pipeline set, the built-in pipeline list and both backends.

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "gpu/host/draw_request.h"

namespace gpu {

struct RenderStateBlock {
  std::array<std::uint32_t, 21> words{};
};

struct PipelineDesc {
  DrawRequestShader vertex_shader;
  DrawRequestShader pixel_shader;
  std::shared_ptr<const std::vector<VertexElement>> vertex_elements;
  std::uint64_t layout = 0;
  RenderStateBlock state;
};

}  // namespace gpu
