#version 450
#include "output_common.glsl"
layout(push_constant) uniform Bilinear {
  layout(offset = 16) ivec2 offset;
  vec2 inverse_output_size;
} pass;
void main() {
  vec2 uv = (gl_FragCoord.xy - vec2(pass.offset)) * pass.inverse_output_size;
  out_colour = Sample(uv);
}
