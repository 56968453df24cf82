#version 450
// Reads BGRA8 pixels as words from texture 0 and writes their complement to texture 1.
layout(local_size_x = 8, local_size_y = 8) in;
layout(set = 0, binding = 8, r32ui) uniform readonly uimage2D source;
layout(set = 0, binding = 9, r32ui) uniform writeonly uimage2D target;
void main() {
  ivec2 at = ivec2(gl_GlobalInvocationID.xy);
  if (at.x >= imageSize(target).x || at.y >= imageSize(target).y) return;
  imageStore(target, at, uvec4(~imageLoad(source, at).x, 0u, 0u, 0u));
}
