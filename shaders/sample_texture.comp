#version 450
// Writes the texels of a BC texture into a BGRA8 texture as opaque pixels, so that the CPU can
// compare what the GPU samples with its own decoding.

layout(local_size_x = 8, local_size_y = 8) in;

layout(set = 0, binding = 8) uniform sampler2D source;
layout(set = 0, binding = 9, r32ui) uniform writeonly uimage2D target;

void main() {
  ivec2 at = ivec2(gl_GlobalInvocationID.xy);
  ivec2 extent = imageSize(target);
  if (at.x >= extent.x || at.y >= extent.y) return;
  uvec3 rgb = uvec3(round(clamp(texelFetch(source, at, 0).rgb, 0.0, 1.0) * 255.0));
  imageStore(target, at, uvec4(rgb.b | (rgb.g << 8u) | (rgb.r << 16u) | 0xFF000000u, 0u, 0u, 0u));
}
