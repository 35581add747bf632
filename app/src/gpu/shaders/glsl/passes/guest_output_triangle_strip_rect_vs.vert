#version 450
// A 4-vertex strip covering the output rectangle (offset and size in clip units).
layout(push_constant) uniform Rect {
  vec2 offset;
  vec2 size;
} rect;
layout(location = 0) out vec2 out_uv;
void main() {
  vec2 corner = vec2(float(gl_VertexIndex & 1), float((gl_VertexIndex >> 1) & 1));
  out_uv = corner;
  gl_Position = vec4(rect.offset + corner * rect.size, 0.0, 1.0);
}
