#version 450
// Compares the capture with the previous picture and writes every changed 128 x 64 tile as a
// block tile: a 512-word offset table, then 512 blocks of 4 x 4 pixels, each solid, two-colour,
// four-colour or raw. Tile i lies at word i x 9216 of the output (the largest tile size), and its
// entry (i, word offset, word count) is written on every dispatch, with count 0 for an unchanged
// tile, because nothing clears the entries between frames.

layout(local_size_x = 512) in;

// Pixels as 32-bit words (B | G << 8 | R << 16 | A << 24): the block tile's colour word itself.
layout(set = 0, binding = 8, r32ui) uniform readonly uimage2D capture;
layout(set = 0, binding = 9, r32ui) uniform readonly uimage2D previous;
layout(set = 0, binding = 0, std430) buffer Output { uint words[]; };
layout(set = 0, binding = 1, std430) buffer Metadata { uint entries[]; };
layout(set = 0, binding = 2, std430) buffer Counter { uint changedTiles; };
layout(push_constant) uniform Bytes { uint first; } bytes;

const uint tileWords = 9216u;
const uint blocksPerTile = 512u;

shared uint differs;
shared uint sums[2][512];

void main() {
  uint tile = gl_WorkGroupID.x;
  uint block = gl_LocalInvocationID.x;
  ivec2 size = imageSize(capture);
  uint columns = (uint(size.x) + 127u) / 128u;
  uint tiles = columns * ((uint(size.y) + 63u) / 64u);
  bool inside = tile < tiles && (tile + 1u) * 3u <= uint(entries.length()) &&
                (tile + 1u) * tileWords <= uint(words.length());
  if (gl_LocalInvocationIndex == 0u) {
    differs = bytes.first;
  }
  barrier();

  // Pixels beyond the picture's edge count as 0 and never as a change.
  ivec2 origin = ivec2(int(tile % columns) * 128 + int(block % 32u) * 4,
                       int(tile / columns) * 64 + int(block / 32u) * 4);
  uint pixels[16];
  bool changed = false;
  for (int i = 0; i < 16; ++i) {
    ivec2 p = origin + ivec2(i & 3, i >> 2);
    pixels[i] = 0u;
    if (inside && p.x < size.x && p.y < size.y) {
      pixels[i] = imageLoad(capture, p).r;
      if (bytes.first == 0u && !changed) {
        changed = pixels[i] != imageLoad(previous, p).r;
      }
    }
  }
  if (changed) {
    atomicOr(differs, 1u);
  }
  barrier();
  // The same for every thread of the group, so an unchanged tile skips the encoding as a whole.
  if (differs == 0u) {
    if (inside && block == 0u) {
      entries[tile * 3u] = tile;
      entries[tile * 3u + 1u] = tile * tileWords;
      entries[tile * 3u + 2u] = 0u;
    }
    return;
  }

  // The palette in order of first appearance; a fifth colour makes the block raw.
  uint palette[4] = uint[4](0u, 0u, 0u, 0u);
  uint used = 0u;
  uint bits = 0u;
  bool raw = false;
  for (uint i = 0u; i < 16u && !raw; ++i) {
    uint index = used;
    for (uint j = 0u; j < used; ++j) {
      if (palette[j] == pixels[i]) {
        index = j;
        break;
      }
    }
    if (index == used) {
      if (used == 4u) {
        raw = true;
        break;
      }
      palette[used] = pixels[i];
      used += 1u;
    }
    bits |= index << (2u * i);
  }
  uint blockLength = raw ? 17u : (used == 1u ? 2u : (used == 2u ? 4u : 6u));

  // Inclusive prefix sum of the block lengths, doubling the stride each step.
  uint from = 0u;
  sums[0][block] = blockLength;
  barrier();
  for (uint stride = 1u; stride < blocksPerTile; stride <<= 1u) {
    uint sum = sums[from][block];
    if (block >= stride) {
      sum += sums[from][block - stride];
    }
    sums[1u - from][block] = sum;
    from = 1u - from;
    barrier();
  }
  uint end = sums[from][block];
  uint offset = blocksPerTile + end - blockLength;

  if (!inside) {
    return;
  }
  uint base = tile * tileWords;
  words[base + block] = offset;
  uint at = base + offset;
  if (raw) {
    words[at] = 3u;
    for (uint i = 0u; i < 16u; ++i) {
      words[at + 1u + i] = pixels[i];
    }
  } else if (used == 1u) {
    words[at] = 0u;
    words[at + 1u] = palette[0];
  } else if (used == 2u) {
    words[at] = 1u;
    words[at + 1u] = palette[0];
    words[at + 2u] = palette[1];
    words[at + 3u] = bits;
  } else {
    words[at] = 2u;
    for (uint j = 0u; j < 4u; ++j) {
      words[at + 1u + j] = palette[j];
    }
    words[at + 5u] = bits;
  }
  if (block == blocksPerTile - 1u) {
    entries[tile * 3u] = tile;
    entries[tile * 3u + 1u] = base;
    entries[tile * 3u + 2u] = blocksPerTile + end;
    atomicAdd(changedTiles, 1u);
  }
}
