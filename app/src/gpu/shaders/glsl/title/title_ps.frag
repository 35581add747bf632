#version 450
// The stand-in title's pixel shader: texture 0 modulated by the vertex colour.
// Specialisation constant 0 holds the variant bits: 2 alpha test, 8 alpha to coverage.
layout(constant_id = 0) const uint kVariant = 0;
layout(set = 0, binding = 0) uniform texture2D textures_2d[32];
layout(set = 3, binding = 0) uniform sampler samplers[32];
layout(push_constant) uniform Draw {
  vec4 scale_offset;
  vec2 half_pixel;
} draw;
layout(location = 0) in vec4 in_colour;
layout(location = 1) in vec2 in_uv;
layout(location = 0) out vec4 out_colour;
void main() {
  vec4 colour = texture(sampler2D(textures_2d[0], samplers[0]), in_uv) * in_colour;
  if ((kVariant & 2u) != 0u && colour.a < 0.5) discard;
  out_colour = colour;
}
