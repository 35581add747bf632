#pragma once
// The backend's own compiled shaders (present, effects, output passes, UI and
// resolve passes), built into the program; they do not come from the shader
// package.

#include <cstdint>
#include <string_view>
#include <vector>

namespace gpu::d3d12 {

// The module of that name; empty for an unknown name.
const std::vector<std::uint8_t>& BuiltinShader(std::string_view name);

}  // namespace gpu::d3d12
