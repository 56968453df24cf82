#version 450
// One triangle that covers the whole viewport, with texture coordinates (0, 0) at the
// viewport's top-left corner and (1, 1) at its bottom-right corner.

layout(location = 0) out vec2 coordinate;

void main() {
  vec2 corner = vec2(float((gl_VertexIndex << 1) & 2), float(gl_VertexIndex & 2));
  coordinate = corner;
  gl_Position = vec4(corner * 2.0 - 1.0, 0.0, 1.0);
}
