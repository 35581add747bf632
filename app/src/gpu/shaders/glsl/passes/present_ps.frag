#version 450
#include "present_common.glsl"
layout(location = 0) out vec4 out_colour;
void main() {
  vec2 local = gl_FragCoord.xy - present.origin;
  if (any(lessThan(local, vec2(0.0))) || any(greaterThanEqual(local, present.image_size))) {
    out_colour = vec4(0.0, 0.0, 0.0, 1.0);
    return;
  }
  ivec2 texel = min(ivec2(local * present.scale), ivec2(present.slot_size) - 1);
  out_colour = vec4(ApplyRamp(texelFetch(slot_image, texel, 0).rgb), 1.0);
}
