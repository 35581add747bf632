#version 450
// The stand-in title's vertex shader: position, vertex colour and one texture
// coordinate, with the draw's 24 bytes of constants.
layout(push_constant) uniform Draw {
  vec4 scale_offset;
  vec2 half_pixel;
} draw;
layout(location = 0) in vec4 in_position;
layout(location = 1) in vec4 in_colour;
layout(location = 2) in vec2 in_uv;
layout(location = 0) out vec4 out_colour;
layout(location = 1) out vec2 out_uv;
void main() {
  out_colour = in_colour;
  out_uv = in_uv;
  gl_Position = vec4(in_position.xy * draw.scale_offset.xy + draw.scale_offset.zw + draw.half_pixel, in_position.zw);
}
