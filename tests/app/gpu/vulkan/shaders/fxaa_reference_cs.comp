#version 450
#include "fxaa_reference.glsl"
void main() {
  if (any(greaterThanEqual(gl_GlobalInvocationID.xy, fxaa.size))) return;
  imageStore(target_image, ivec2(gl_GlobalInvocationID.xy), Filter(10, 1.5, 0.166, 0.0833, 0.75));
}
