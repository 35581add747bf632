// FXAA over 16 x 8 thread groups: reads the gamma target (luma in alpha)
// through the linear-clamp sampler and writes the filtered image.
layout(local_size_x = 16, local_size_y = 8, local_size_z = 1) in;
layout(set = 0, binding = 0, rgb10_a2) uniform writeonly image2D target_image;
layout(set = 0, binding = 1) uniform texture2D source_image;
layout(set = 0, binding = 2) uniform sampler linear_clamp;
layout(push_constant) uniform Fxaa {
  uvec2 size;
  vec2 inverse_size;
} fxaa;

vec4 Filter(float span) {
  uvec2 pixel = gl_GlobalInvocationID.xy;
  vec2 uv = (vec2(pixel) + 0.5) * fxaa.inverse_size;
  vec4 centre = texture(sampler2D(source_image, linear_clamp), uv);
  float n = texture(sampler2D(source_image, linear_clamp), uv + vec2(0.0, -fxaa.inverse_size.y)).a;
  float s = texture(sampler2D(source_image, linear_clamp), uv + vec2(0.0, fxaa.inverse_size.y)).a;
  float w = texture(sampler2D(source_image, linear_clamp), uv + vec2(-fxaa.inverse_size.x, 0.0)).a;
  float e = texture(sampler2D(source_image, linear_clamp), uv + vec2(fxaa.inverse_size.x, 0.0)).a;
  vec2 dir = vec2(-(n - s), w - e) * span * fxaa.inverse_size;
  vec3 blurred = 0.5 * (texture(sampler2D(source_image, linear_clamp), uv + dir * (1.0 / 3.0 - 0.5)).rgb + texture(sampler2D(source_image, linear_clamp), uv + dir * (2.0 / 3.0 - 0.5)).rgb);
  return vec4(mix(centre.rgb, blurred, 0.5), 1.0);
}
