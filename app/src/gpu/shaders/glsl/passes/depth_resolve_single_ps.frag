#version 450
#include "resolve_common.glsl"
layout(set = 0, binding = 0) uniform texture2D source_depth;
void main() { out_value = vec4(texelFetch(source_depth, ivec2(gl_FragCoord.xy), 0).r, 0.0, 0.0, 1.0); }
