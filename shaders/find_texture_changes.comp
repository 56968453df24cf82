#version 450
// Flags every 128 x 64 tile of the current picture that differs from the previous picture.
// Every tile's flag is written on each dispatch (0 when unchanged): nothing clears the flags
// between frames.

layout(local_size_x = 512) in;

// Pictures are read as 32-bit words (B | G << 8 | R << 16 | A << 24) so that the comparison is
// exact to the bit.
layout(set = 0, binding = 8, r32ui) uniform readonly uimage2D current;
layout(set = 0, binding = 9, r32ui) uniform readonly uimage2D previous;
layout(set = 0, binding = 1, std430) buffer Dirty { uint dirty[]; };
layout(push_constant) uniform Bytes { uint all; } bytes;

shared uint differs;

void main() {
  uint tile = gl_WorkGroupID.x;
  uint block = gl_LocalInvocationID.x;
  ivec2 size = imageSize(current);
  uint columns = (uint(size.x) + 127u) / 128u;
  uint rows = (uint(size.y) + 63u) / 64u;
  if (gl_LocalInvocationIndex == 0u) {
    differs = 0u;
  }
  barrier();

  // One thread per 4 x 4 block of the tile; blocks beyond the picture's edge have no pixels.
  ivec2 origin = ivec2(int(tile % columns) * 128 + int(block % 32u) * 4,
                       int(tile / columns) * 64 + int(block / 32u) * 4);
  bool changed = false;
  if (bytes.all == 0u && tile < columns * rows) {
    for (int i = 0; i < 16 && !changed; ++i) {
      ivec2 p = origin + ivec2(i & 3, i >> 2);
      if (p.x < size.x && p.y < size.y) {
        changed = imageLoad(current, p).r != imageLoad(previous, p).r;
      }
    }
  }
  if (changed) {
    atomicOr(differs, 1u);
  }
  barrier();

  if (gl_LocalInvocationIndex == 0u && tile < uint(dirty.length())) {
    dirty[tile] = (bytes.all != 0u || differs != 0u) ? 1u : 0u;
  }
}
