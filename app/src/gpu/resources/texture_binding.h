#pragma once
// The binding of a sampled fetch constant for a translated draw: a per-constant
// cache and a process-wide memo keep the layout work off the common path, the
// texture registry gives every guest texture one host texture, and the write
// tracking decides when that host texture needs the guest bytes again.

#include <cstdint>
#include <string>

#include "gpu/host/draw_request.h"

namespace gpu {

struct ShaderMicrocode;

// Vertex-stage textures use constants 16 to 19, pixel samplers 0 to 15.
// `missed`: the title changed the constant without marking it (verification).
bool TranslateTextureBinding(std::uint8_t* base, std::uint32_t index, bool vertex, bool missed, TextureBinding& out,
                             std::string& reason);
// Fetch constant `index` as bound now, as JSON members.
std::string DescribeTextureBinding(std::uint8_t* base, std::uint32_t index, bool vertex);
// Both shaders' sampler tables against the fetch shadow, as JSON members.
std::string DescribeTextureBindings(std::uint8_t* base, const ShaderMicrocode& vertex_shader,
                                    const ShaderMicrocode& pixel_shader);

}  // namespace gpu
