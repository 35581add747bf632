#version 450
#include "output_common.glsl"
// Robust contrast-adaptive sharpening: the largest negative lobe on the four
// direct neighbours that keeps the result inside their range, limited to
// 0.25 - 1/16 and scaled by the pushed 2^-reduction; the result is clamped
// to the neighbourhood so that it never rings.
layout(push_constant) uniform FsrRcas {
  layout(offset = 16) ivec2 offset;
  float sharpness;
} pass;
const float kLobeLimit = 0.25 - 1.0 / 16.0;
void main() {
  ivec2 p = ivec2(gl_FragCoord.xy) - pass.offset;
  vec3 b = Fetch(p + ivec2(0, -1)), d = Fetch(p + ivec2(-1, 0)), e = Fetch(p);
  vec3 f = Fetch(p + ivec2(1, 0)), h = Fetch(p + ivec2(0, 1));
  vec3 low = min(min(b, d), min(f, h));
  vec3 high = max(max(b, d), max(f, h));
  vec3 hit_low = low / max(4.0 * high, vec3(1.0 / 65536.0));
  vec3 hit_high = (1.0 - high) / min(4.0 * low - 4.0, vec3(-1.0 / 65536.0));
  vec3 lobes = max(-hit_low, hit_high);
  float lobe = max(-kLobeLimit, min(max(lobes.r, max(lobes.g, lobes.b)), 0.0)) * pass.sharpness;
  vec3 sharpened = (lobe * (b + d + f + h) + e) / (4.0 * lobe + 1.0);
  out_colour = vec4(clamp(sharpened, min(low, e), max(high, e)), 1.0);
}
