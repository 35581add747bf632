#version 450
#include "present_common.glsl"
layout(location = 0) out vec4 out_colour;
void main() {
  vec3 colour = ApplyRamp(texelFetch(slot_image, ivec2(gl_FragCoord.xy), 0).rgb);
  out_colour = vec4(colour, dot(colour, vec3(0.299, 0.587, 0.114)));
}
