#version 450
#include "present_common.glsl"
layout(location = 0) out vec4 out_colour;
void main() {
  out_colour = vec4(ApplyRamp(texelFetch(slot_image, ivec2(gl_FragCoord.xy), 0).rgb), 1.0);
}
