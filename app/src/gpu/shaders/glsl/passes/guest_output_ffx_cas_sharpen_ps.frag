#version 450
#include "output_common.glsl"
#include "cas_common.glsl"
layout(push_constant) uniform CasSharpen {
  layout(offset = 16) ivec2 offset;
  float peak;
} pass;
void main() {
  ivec2 p = ivec2(gl_FragCoord.xy) - pass.offset;
  out_colour = vec4(CasPixel(p, pass.peak), 1.0);
}
