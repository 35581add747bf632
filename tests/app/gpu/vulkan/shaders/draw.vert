#version 460
// The test draws' vertex shader: POSITION0, COLOR0 and TEXCOORD0 at the
// package's locations; vertex constants c0-c3 are a row-major matrix. Y is
// negated so that positive y is up with a positive viewport height.
#extension GL_EXT_buffer_reference : require

layout(buffer_reference, std430, buffer_reference_align = 16) readonly buffer Constants { vec4 c[256]; };
layout(buffer_reference, std430, buffer_reference_align = 16) readonly buffer Block { uint words[128]; };
layout(push_constant) uniform Push {
  Constants vs;
  Constants ps;
  Block block;
} push;

layout(location = 0) in vec3 position;
layout(location = 1) in vec4 color;
layout(location = 2) in vec2 uv;
layout(location = 0) out vec4 v_color;
layout(location = 1) out vec2 v_uv;

void main() {
  vec4 p = vec4(position, 1.0);
  gl_Position = vec4(dot(push.vs.c[0], p), -dot(push.vs.c[1], p), dot(push.vs.c[2], p), dot(push.vs.c[3], p));
  v_color = color;
  v_uv = uv;
}
