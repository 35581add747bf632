#version 460
// Writes binding-block word x as the colour bytes of pixel column x.
#extension GL_EXT_buffer_reference : require

layout(buffer_reference, std430, buffer_reference_align = 16) readonly buffer Constants { vec4 c[256]; };
layout(buffer_reference, std430, buffer_reference_align = 16) readonly buffer Block { uint words[128]; };
layout(push_constant) uniform Push {
  Constants vs;
  Constants ps;
  Block block;
} push;

layout(location = 0) in vec4 v_color;
layout(location = 1) in vec2 v_uv;
layout(location = 0) out vec4 out_color;

void main() {
  out_color = unpackUnorm4x8(push.block.words[min(uint(gl_FragCoord.x), 127u)]);
}
