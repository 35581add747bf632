#version 450
#include "present_common.glsl"
// Every pixel of the target: black outside the fitted rectangle; inside, the
// four slot texels around the pixel's position, each through the ramp, mixed
// bilinearly (exact at 1:1, where the position falls on a texel).
layout(location = 0) out vec4 out_colour;
void main() {
  vec2 local = gl_FragCoord.xy - present.origin;
  if (any(lessThan(local, vec2(0.0))) || any(greaterThanEqual(local, present.image_size))) {
    out_colour = vec4(0.0, 0.0, 0.0, 1.0);
    return;
  }
  ivec2 last = ivec2(present.slot_size) - 1;
  vec2 position = local * present.scale - 0.5;
  vec2 base = floor(position);
  vec2 f = position - base;
  ivec2 p0 = clamp(ivec2(base), ivec2(0), last);
  ivec2 p1 = clamp(ivec2(base) + 1, ivec2(0), last);
  vec3 a = RampValues(texelFetch(slot_image, ivec2(p0.x, p0.y), 0).rgb);
  vec3 b = RampValues(texelFetch(slot_image, ivec2(p1.x, p0.y), 0).rgb);
  vec3 c = RampValues(texelFetch(slot_image, ivec2(p0.x, p1.y), 0).rgb);
  vec3 d = RampValues(texelFetch(slot_image, ivec2(p1.x, p1.y), 0).rgb);
  vec3 mixed = mix(mix(a, b, f.x), mix(c, d, f.x), f.y);
  out_colour = vec4(mixed / 1023.0, 1.0);
}
