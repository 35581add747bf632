#version 450
#include "output_common.glsl"
#include "cas_common.glsl"
// Sharpening while scaling: the four input texels around the pixel's
// position are sharpened each and mixed bilinearly.
layout(push_constant) uniform CasResample {
  layout(offset = 16) ivec2 offset;
  vec2 input_over_output;
  float peak;
} pass;
void main() {
  vec2 position = (gl_FragCoord.xy - vec2(pass.offset)) * pass.input_over_output - 0.5;
  vec2 base = floor(position);
  vec2 f = position - base;
  ivec2 p = ivec2(base);
  vec3 a = CasPixel(p, pass.peak), b = CasPixel(p + ivec2(1, 0), pass.peak);
  vec3 c = CasPixel(p + ivec2(0, 1), pass.peak), d = CasPixel(p + ivec2(1, 1), pass.peak);
  out_colour = vec4(mix(mix(a, b, f.x), mix(c, d, f.x), f.y), 1.0);
}
