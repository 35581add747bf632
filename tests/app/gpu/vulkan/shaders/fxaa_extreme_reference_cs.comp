#version 450
#include "fxaa_reference.glsl"
// A longer search with lower thresholds: more edges are treated, and further.
void main() {
  if (any(greaterThanEqual(gl_GlobalInvocationID.xy, fxaa.size))) return;
  imageStore(target_image, ivec2(gl_GlobalInvocationID.xy), Filter(24, 2.0, 0.063, 0.0312, 1.0));
}
