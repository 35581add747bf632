#version 450
// One rectangle of the interface, its corners in clip space.
layout(push_constant) uniform Rect {
  vec4 corners;  // left, top, right, bottom
  vec4 color;
} rect;

void main() {
  const vec2 corner = vec2(gl_VertexIndex & 1, (gl_VertexIndex >> 1) & 1);
  gl_Position = vec4(mix(rect.corners.xy, rect.corners.zw, corner), 0.0, 1.0);
}
