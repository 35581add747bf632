#version 450
#include "resolve_common.glsl"
layout(set = 0, binding = 0) uniform texture2DMS source_colour;
void main() { out_value = texelFetch(source_colour, ivec2(gl_FragCoord.xy), max(resolve.sample_index, 0)); }
