#version 450
// The stand-in title's start-screen vertex shader: POSITION0 and TEXCOORD0
// (two 32-bit words of floats each) from stream 0, bit-cast to float; the
// position is exported as fetched, y negated as for the scene's shader.
layout(location = 0) in uvec2 in_position;
layout(location = 2) in uvec2 in_uv;
layout(location = 0) out vec4 out_colour;
layout(location = 1) out vec2 out_uv;
void main() {
  const vec2 position = uintBitsToFloat(in_position);
  out_colour = vec4(1.0);
  out_uv = uintBitsToFloat(in_uv);
  gl_Position = vec4(position.x, -position.y, 0.5, 1.0);
}
