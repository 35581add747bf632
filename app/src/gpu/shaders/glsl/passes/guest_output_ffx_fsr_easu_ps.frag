#version 450
#include "output_common.glsl"
// Edge-adaptive spatial upsampling: twelve input texels around the output
// pixel's position are weighted by a windowed Lanczos-2 approximation that
// is rotated along the local edge direction and stretched by the edge's
// strength; the result stays within the four nearest texels' range.
layout(push_constant) uniform FsrEasu {
  layout(offset = 16) vec2 input_over_output;
  vec2 inverse_input_size;
} pass;

float Luma(vec3 c) { return 0.5 * c.r + c.g + 0.5 * c.b; }

// One tap's share of the edge direction and length, from its cross of
// lumas (up, left, centre, right, down) and its bilinear weight.
void Edge(inout vec2 direction, inout float length_sum, float weight, float up, float left, float centre,
          float right, float down) {
  float span_x = max(abs(right - centre), abs(centre - left));
  float dir_x = right - left;
  float len_x = span_x > 0.0 ? clamp(abs(dir_x) / span_x, 0.0, 1.0) : 0.0;
  float span_y = max(abs(down - centre), abs(centre - up));
  float dir_y = down - up;
  float len_y = span_y > 0.0 ? clamp(abs(dir_y) / span_y, 0.0, 1.0) : 0.0;
  direction += vec2(dir_x, dir_y) * weight;
  length_sum += (len_x * len_x + len_y * len_y) * weight;
}

void Tap(inout vec3 colour_sum, inout float weight_sum, vec2 offset, vec2 direction, vec2 stretch, float lobe,
         float clip, vec3 colour) {
  vec2 v = vec2(dot(offset, direction), dot(offset, vec2(-direction.y, direction.x))) * stretch;
  float d2 = min(dot(v, v), clip);
  float base = 0.4 * d2 - 1.0;
  float window = lobe * d2 - 1.0;
  base = base * base * (25.0 / 16.0) - (25.0 / 16.0 - 1.0);
  float weight = base * window * window;
  colour_sum += colour * weight;
  weight_sum += weight;
}

void main() {
  vec2 scale = pass.input_over_output;
  vec2 position = floor(gl_FragCoord.xy) * scale + (0.5 * scale - 0.5);
  vec2 base = floor(position);
  vec2 pp = position - base;
  ivec2 p = ivec2(base);
  vec3 b = Fetch(p + ivec2(0, -1)), c = Fetch(p + ivec2(1, -1));
  vec3 e = Fetch(p + ivec2(-1, 0)), f = Fetch(p), g = Fetch(p + ivec2(1, 0)), h = Fetch(p + ivec2(2, 0));
  vec3 i = Fetch(p + ivec2(-1, 1)), j = Fetch(p + ivec2(0, 1)), k = Fetch(p + ivec2(1, 1)), l = Fetch(p + ivec2(2, 1));
  vec3 n = Fetch(p + ivec2(0, 2)), o = Fetch(p + ivec2(1, 2));
  float lb = Luma(b), lc = Luma(c), le = Luma(e), lf = Luma(f), lg = Luma(g), lh = Luma(h);
  float li = Luma(i), lj = Luma(j), lk = Luma(k), ll = Luma(l), ln = Luma(n), lo = Luma(o);

  vec2 direction = vec2(0.0);
  float length_sum = 0.0;
  Edge(direction, length_sum, (1.0 - pp.x) * (1.0 - pp.y), lb, le, lf, lg, lj);
  Edge(direction, length_sum, pp.x * (1.0 - pp.y), lc, lf, lg, lh, lk);
  Edge(direction, length_sum, (1.0 - pp.x) * pp.y, lf, li, lj, lk, ln);
  Edge(direction, length_sum, pp.x * pp.y, lg, lj, lk, ll, lo);

  float direction_squared = dot(direction, direction);
  if (direction_squared < 1.0 / 32768.0) {
    direction = vec2(1.0, 0.0);
  } else {
    direction *= inversesqrt(direction_squared);
  }
  float edge = 0.5 * length_sum;
  edge *= edge;
  float stretch = dot(direction, direction) / max(abs(direction.x), abs(direction.y));
  vec2 axes = vec2(1.0 + (stretch - 1.0) * edge, 1.0 - 0.5 * edge);
  float lobe = 0.5 + (0.25 - 0.04 - 0.5) * edge;
  float clip = 1.0 / lobe;

  vec3 colour_sum = vec3(0.0);
  float weight_sum = 0.0;
  Tap(colour_sum, weight_sum, vec2(0, -1) - pp, direction, axes, lobe, clip, b);
  Tap(colour_sum, weight_sum, vec2(1, -1) - pp, direction, axes, lobe, clip, c);
  Tap(colour_sum, weight_sum, vec2(-1, 1) - pp, direction, axes, lobe, clip, i);
  Tap(colour_sum, weight_sum, vec2(0, 1) - pp, direction, axes, lobe, clip, j);
  Tap(colour_sum, weight_sum, vec2(0, 0) - pp, direction, axes, lobe, clip, f);
  Tap(colour_sum, weight_sum, vec2(-1, 0) - pp, direction, axes, lobe, clip, e);
  Tap(colour_sum, weight_sum, vec2(1, 1) - pp, direction, axes, lobe, clip, k);
  Tap(colour_sum, weight_sum, vec2(2, 1) - pp, direction, axes, lobe, clip, l);
  Tap(colour_sum, weight_sum, vec2(2, 0) - pp, direction, axes, lobe, clip, h);
  Tap(colour_sum, weight_sum, vec2(1, 0) - pp, direction, axes, lobe, clip, g);
  Tap(colour_sum, weight_sum, vec2(1, 2) - pp, direction, axes, lobe, clip, o);
  Tap(colour_sum, weight_sum, vec2(0, 2) - pp, direction, axes, lobe, clip, n);
  vec3 low = min(min(f, g), min(j, k));
  vec3 high = max(max(f, g), max(j, k));
  out_colour = vec4(clamp(colour_sum / weight_sum, low, high), 1.0);
}
