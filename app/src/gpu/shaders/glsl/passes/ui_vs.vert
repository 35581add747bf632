#version 450
// Canvas position (0,0) at the top-left corner, (width,height) at the bottom-right.
layout(push_constant) uniform Canvas { vec2 inverse_size; } canvas;
layout(location = 0) in vec2 in_position;
layout(location = 1) in vec2 in_uv;
layout(location = 2) in vec4 in_colour;
layout(location = 0) out vec2 out_uv;
layout(location = 1) out vec4 out_colour;
void main() {
  out_uv = in_uv;
  out_colour = in_colour;
  gl_Position = vec4(in_position * canvas.inverse_size * 2.0 - 1.0, 0.0, 1.0);
}
