#version 450
// The stand-in title's vertex shader: POSITION0 (three 32-bit words of floats)
// and TEXCOORD0 (two 32-bit words of floats) from stream 0, bit-cast to float.
// Its microcode exports the position as it was fetched, so the viewport
// transform alone places it; y is negated because the host viewport's height
// is positive, with y growing downwards.
layout(location = 0) in uvec3 in_position;
layout(location = 2) in uvec2 in_uv;
layout(location = 0) out vec4 out_colour;
layout(location = 1) out vec2 out_uv;
void main() {
  const vec3 position = uintBitsToFloat(in_position);
  out_colour = vec4(1.0);
  out_uv = uintBitsToFloat(in_uv);
  gl_Position = vec4(position.x, -position.y, position.z, 1.0);
}
