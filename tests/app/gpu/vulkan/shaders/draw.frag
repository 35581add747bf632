#version 460
// The test draws' pixel shader: texture register 0 (element 1 of sets 0 and 3)
// times the vertex colour times pixel c0; with variant bit 1 set, alpha below
// pixel c1.x is discarded.
#extension GL_EXT_buffer_reference : require

layout(buffer_reference, std430, buffer_reference_align = 16) readonly buffer Constants { vec4 c[256]; };
layout(buffer_reference, std430, buffer_reference_align = 16) readonly buffer Block { uint words[128]; };
layout(push_constant) uniform Push {
  Constants vs;
  Constants ps;
  Block block;
} push;

layout(set = 0, binding = 0) uniform texture2D textures_2d[32];
layout(set = 3, binding = 0) uniform sampler samplers[32];
layout(constant_id = 0) const uint variant = 0;

layout(location = 0) in vec4 v_color;
layout(location = 1) in vec2 v_uv;
layout(location = 0) out vec4 out_color;

void main() {
  vec4 result = texture(sampler2D(textures_2d[1], samplers[1]), v_uv) * v_color * push.ps.c[0];
  if ((variant & 2u) != 0u && result.a < push.ps.c[1].x) discard;
  out_color = result;
}
