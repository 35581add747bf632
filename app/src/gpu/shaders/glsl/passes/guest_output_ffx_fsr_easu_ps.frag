#version 450
#include "output_common.glsl"
layout(push_constant) uniform FsrEasu {
  layout(offset = 16) vec2 input_over_output;
  vec2 inverse_input_size;
} pass;
void main() {
  vec2 uv = (gl_FragCoord.xy * pass.input_over_output) * pass.inverse_input_size;
  out_colour = Sample(uv);
}
