#version 450
#include "resolve_common.glsl"
layout(set = 0, binding = 0) uniform texture2DMS source_depth;
void main() {
  ivec2 pixel = ivec2(gl_FragCoord.xy);
  float depth;
  if (resolve.sample_index < 0) {
    depth = 1.0;
    for (int s = 0; s < resolve.sample_count; ++s) depth = min(depth, texelFetch(source_depth, pixel, s).r);
  } else {
    depth = texelFetch(source_depth, pixel, clamp(resolve.sample_index, 0, max(resolve.sample_count - 1, 0))).r;
  }
  out_value = vec4(depth, 0.0, 0.0, 1.0);
}
