#version 450
// The scene image, filtered into the window.
layout(set = 0, binding = 0) uniform sampler2D scene;
layout(location = 0) in vec2 uv;
layout(location = 0) out vec4 color;

void main() { color = vec4(texture(scene, uv).rgb, 1.0); }
