#version 450
#include "output_common.glsl"
layout(push_constant) uniform CasResample {
  layout(offset = 16) ivec2 offset;
  vec2 input_over_output;
  float sharpness;
} pass;
void main() {
  ivec2 size = textureSize(sampler2D(input_image, input_sampler), 0);
  vec2 texel = 1.0 / vec2(size);
  vec2 uv = (gl_FragCoord.xy - vec2(pass.offset)) * pass.input_over_output * texel;
  vec3 c = Sample(uv).rgb;
  vec3 ring = Sample(uv + vec2(texel.x, 0.0)).rgb + Sample(uv - vec2(texel.x, 0.0)).rgb +
              Sample(uv + vec2(0.0, texel.y)).rgb + Sample(uv - vec2(0.0, texel.y)).rgb;
  float w = pass.sharpness;
  out_colour = vec4(clamp((c + ring * w) / (1.0 + 4.0 * w), 0.0, 1.0), 1.0);
}
