#version 450
// The stand-in title's pixel shader: its one 2D texture (element 1 of the
// draw's texture and sampler arrays) times pixel constant 0, read through the
// draw's 24-byte push block (the device addresses of the vertex constants,
// the pixel constants and the binding block).
// Specialisation constant 0 holds the variant bits: 2 alpha test, 8 alpha to coverage.
#extension GL_EXT_buffer_reference : require
layout(constant_id = 0) const uint kVariant = 0;
layout(set = 0, binding = 0) uniform texture2D t2d[32];
layout(set = 3, binding = 0) uniform sampler smp[32];
layout(buffer_reference, std430, buffer_reference_align = 16) readonly buffer Constants {
  vec4 c[256];
};
layout(buffer_reference, std430, buffer_reference_align = 16) readonly buffer BindingBlock {
  uint words[128];
};
layout(push_constant) uniform Draw {
  Constants vertex_constants;
  Constants pixel_constants;
  BindingBlock binding_block;
} draw;
layout(location = 1) in vec2 uv;
layout(location = 0) out vec4 out_colour;
void main() {
  vec4 colour = texture(sampler2D(t2d[1], smp[1]), uv) * draw.pixel_constants.c[0];
  if ((kVariant & 2u) != 0u && colour.a < 0.5) discard;
  out_colour = colour;
}
