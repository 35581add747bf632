// The FXAA filter as first shipped, kept unchanged as the reference the
// output pass's FXAA is checked against (within one 10-bit step per channel).
// Fast approximate anti-aliasing over 16 x 8 thread groups. The gamma target
// carries each pixel's luma in alpha. A pixel whose neighbourhood contrast is
// below the thresholds is kept; otherwise the edge through it is classified
// as horizontal or vertical, followed both ways until its luma gradient
// ends, and the pixel is re-sampled across the edge by how close it is to
// the nearer end, blended with a sub-pixel estimate of the neighbourhood.
layout(local_size_x = 16, local_size_y = 8, local_size_z = 1) in;
layout(set = 0, binding = 0, rgb10_a2) uniform writeonly image2D target_image;
layout(set = 0, binding = 1) uniform texture2D source_image;
layout(set = 0, binding = 2) uniform sampler linear_clamp;
layout(push_constant) uniform Fxaa {
  uvec2 size;
  vec2 inverse_size;
} fxaa;

vec4 Tap(vec2 uv) { return textureLod(sampler2D(source_image, linear_clamp), uv, 0.0); }
float Luma(vec2 uv) { return Tap(uv).a; }
float LumaAt(vec2 uv, vec2 offset) { return Tap(uv + offset * fxaa.inverse_size).a; }

// steps: search steps per direction; step_scale: texels per later step;
// threshold and threshold_min: the contrast below which a pixel is kept;
// subpixel: the weight of the sub-pixel blend.
vec4 Filter(int steps, float step_scale, float threshold, float threshold_min, float subpixel) {
  vec2 uv = (vec2(gl_GlobalInvocationID.xy) + 0.5) * fxaa.inverse_size;
  vec4 centre = Tap(uv);
  float m = centre.a;
  float n = LumaAt(uv, vec2(0, -1)), s = LumaAt(uv, vec2(0, 1));
  float w = LumaAt(uv, vec2(-1, 0)), e = LumaAt(uv, vec2(1, 0));
  float highest = max(max(max(n, s), max(w, e)), m);
  float lowest = min(min(min(n, s), min(w, e)), m);
  float contrast = highest - lowest;
  if (contrast < max(threshold_min, highest * threshold)) return vec4(centre.rgb, 1.0);

  float nw = LumaAt(uv, vec2(-1, -1)), ne = LumaAt(uv, vec2(1, -1));
  float sw = LumaAt(uv, vec2(-1, 1)), se = LumaAt(uv, vec2(1, 1));
  float horizontal = abs(nw + ne - 2.0 * n) + 2.0 * abs(w + e - 2.0 * m) + abs(sw + se - 2.0 * s);
  float vertical = abs(nw + sw - 2.0 * w) + 2.0 * abs(n + s - 2.0 * m) + abs(ne + se - 2.0 * e);
  bool is_horizontal = horizontal >= vertical;

  // The neighbour across the edge with the steeper gradient.
  float positive = is_horizontal ? s : e;
  float negative = is_horizontal ? n : w;
  float gradient_positive = abs(positive - m), gradient_negative = abs(negative - m);
  float step_length = is_horizontal ? fxaa.inverse_size.y : fxaa.inverse_size.x;
  float opposite = positive;
  float gradient = gradient_positive;
  if (gradient_negative > gradient_positive) {
    step_length = -step_length;
    opposite = negative;
    gradient = gradient_negative;
  }

  // Walk along the edge, half a texel towards the opposite side.
  vec2 edge_uv = uv;
  if (is_horizontal) edge_uv.y += 0.5 * step_length; else edge_uv.x += 0.5 * step_length;
  vec2 along = is_horizontal ? vec2(fxaa.inverse_size.x, 0.0) : vec2(0.0, fxaa.inverse_size.y);
  float edge_luma = 0.5 * (m + opposite);
  float gradient_threshold = 0.25 * gradient;
  vec2 uv_p = edge_uv + along, uv_n = edge_uv - along;
  float delta_p = Luma(uv_p) - edge_luma, delta_n = Luma(uv_n) - edge_luma;
  bool done_p = abs(delta_p) >= gradient_threshold, done_n = abs(delta_n) >= gradient_threshold;
  for (int i = 1; i < steps && !(done_p && done_n); ++i) {
    float stride = i < 2 ? 1.0 : step_scale;
    if (!done_p) {
      uv_p += along * stride;
      delta_p = Luma(uv_p) - edge_luma;
      done_p = abs(delta_p) >= gradient_threshold;
    }
    if (!done_n) {
      uv_n -= along * stride;
      delta_n = Luma(uv_n) - edge_luma;
      done_n = abs(delta_n) >= gradient_threshold;
    }
  }
  float distance_p = is_horizontal ? uv_p.x - uv.x : uv_p.y - uv.y;
  float distance_n = is_horizontal ? uv.x - uv_n.x : uv.y - uv_n.y;
  bool nearer_p = distance_p <= distance_n;
  float nearest = min(distance_p, distance_n);
  float span = distance_p + distance_n;
  // Only the end whose luma moves away from the centre's side bends the pixel.
  bool centre_smaller = m - edge_luma < 0.0;
  bool good_span = ((nearer_p ? delta_p : delta_n) < 0.0) != centre_smaller;
  float edge_offset = good_span ? 0.5 - nearest / span : 0.0;

  float average = (2.0 * (n + s + w + e) + (nw + ne + sw + se)) / 12.0;
  float blend = clamp(abs(average - m) / contrast, 0.0, 1.0);
  blend = smoothstep(0.0, 1.0, blend);
  float subpixel_offset = blend * blend * subpixel;
  float offset = max(edge_offset, subpixel_offset);

  vec2 final_uv = uv;
  if (is_horizontal) final_uv.y += offset * step_length; else final_uv.x += offset * step_length;
  return vec4(Tap(final_uv).rgb, 1.0);
}
