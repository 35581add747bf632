#version 450
// The stand-in title's tour vertex shader with a one-dimensional vertex
// texture: the scene's POSITION0 and TEXCOORD0, and a texel of the texture on
// fetch constant 17 (element 18 of the draw's texture and sampler arrays,
// one texel high) read at the vertex's first coordinate: its red and green,
// times 0.4, move the vertex right and up.
layout(set = 0, binding = 0) uniform texture2D t2d[32];
layout(set = 3, binding = 0) uniform sampler smp[32];
layout(location = 0) in uvec3 in_position;
layout(location = 2) in uvec2 in_uv;
layout(location = 0) out vec4 out_colour;
layout(location = 1) out vec2 out_uv;
void main() {
  const vec3 position = uintBitsToFloat(in_position);
  const vec2 uv = uintBitsToFloat(in_uv);
  const vec2 offset = textureLod(sampler2D(t2d[18], smp[18]), vec2(uv.x, 0.5), 0.0).rg * 0.4;
  out_colour = vec4(1.0);
  out_uv = uv;
  gl_Position = vec4(position.x + offset.x, -(position.y + offset.y), position.z, 1.0);
}
