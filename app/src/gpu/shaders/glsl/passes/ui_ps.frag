#version 450
layout(set = 0, binding = 0) uniform texture2D ui_image;
layout(set = 0, binding = 1) uniform sampler ui_sampler;
layout(location = 0) in vec2 in_uv;
layout(location = 1) in vec4 in_colour;
layout(location = 0) out vec4 out_colour;
void main() { out_colour = texture(sampler2D(ui_image, ui_sampler), in_uv) * in_colour; }
