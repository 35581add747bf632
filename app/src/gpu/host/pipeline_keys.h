#pragma once
// The pipeline keys: 64-bit FNV-1a over a description's facts in one fixed
// byte order, and the render-state block filled from a draw request. The
// built-in pipeline list stores keys made with exactly these functions, so
// they are a stored format: every byte order below is reproduced bit for bit.

#include <cstdint>
#include <string_view>
#include <vector>

#include "gpu/host/fnv1a.h"
#include "gpu/host/pipeline_desc.h"

namespace gpu {

struct DrawRequest;

// The layout value: for each element, its semantic name's bytes, then semantic
// index, format, stream and offset as 4 little-endian bytes each. An empty
// list yields the offset basis.
std::uint64_t HashVertexElements(const std::vector<VertexElement>& elements);
std::uint64_t HashVertexElements(const VertexElement* elements, std::size_t count);

// The pair key: vertex shader name, "|", pixel shader name as stored ("+spec"
// suffix included, "depth-only" without pixel shader), the layout value's 8
// little-endian bytes.
std::uint64_t HashShaderPair(std::string_view vertex_shader, std::string_view pixel_shader, std::uint64_t layout);
std::uint64_t HashShaderPair(const PipelineDesc& description);

// The pipeline key: the pair key's hash continued over the block's 21 words,
// each little-endian.
std::uint64_t HashPipelineDesc(std::string_view vertex_shader, std::string_view pixel_shader, std::uint64_t layout,
                               const PipelineStateBlock& block);
std::uint64_t HashPipelineDesc(const PipelineDesc& description);

// Zeroes the block and copies the request's state into it, with the target's
// sample count and whether a depth and a colour target are bound. True when
// the request draws triangles (primitive class below 2); a backend refuses a
// draw for which it is false.
bool FillPipelineState(const DrawRequest& request, std::uint32_t sample_count, std::uint8_t depth_target,
                       std::uint8_t color_target, PipelineStateBlock& block);

}  // namespace gpu
