// Contrast-adaptive sharpening: a pixel is sharpened against its four direct
// neighbours with a negative lobe whose strength falls as the local
// contrast rises (peak = the pushed -1 / (8 - 3 * sharpness)), and the
// result is kept within the neighbourhood's range so that edges do not ring.
vec3 CasPixel(ivec2 p, float peak) {
  vec3 a = Fetch(p + ivec2(-1, -1)), b = Fetch(p + ivec2(0, -1)), c = Fetch(p + ivec2(1, -1));
  vec3 d = Fetch(p + ivec2(-1, 0)), e = Fetch(p), f = Fetch(p + ivec2(1, 0));
  vec3 g = Fetch(p + ivec2(-1, 1)), h = Fetch(p + ivec2(0, 1)), i = Fetch(p + ivec2(1, 1));
  vec3 cross_min = min(min(min(b, d), min(e, f)), h);
  vec3 cross_max = max(max(max(b, d), max(e, f)), h);
  // Soft minimum and maximum: the cross plus the whole 3x3 block.
  vec3 low = cross_min + min(cross_min, min(min(a, c), min(g, i)));
  vec3 high = cross_max + max(cross_max, max(max(a, c), max(g, i)));
  vec3 amount = sqrt(clamp(min(low, 2.0 - high) / max(high, vec3(1.0 / 65536.0)), 0.0, 1.0));
  vec3 w = amount * peak;
  vec3 sharpened = (w * (b + d + f + h) + e) / (1.0 + 4.0 * w);
  return clamp(sharpened, cross_min, cross_max);
}
