#version 450
#include "resolve_common.glsl"
layout(set = 0, binding = 0) uniform texture2DMS source_colour;
// An index past the last sample reads the last one: always one of the pixel's samples.
void main() {
  int sample_index = clamp(resolve.sample_index, 0, max(resolve.sample_count - 1, 0));
  out_value = texelFetch(source_colour, ivec2(gl_FragCoord.xy), sample_index);
}
