#version 450
// Rebuilds block tiles into the BGRA8 picture: one workgroup per tile, one thread per 4 x 4
// block. Colours are written as whole 32-bit words (B | G << 8 | R << 16 | A << 24), so every
// byte, alpha included, lands exactly as sent.

layout(local_size_x = 512) in;

// Block-tile words, tiles back to back.
layout(std430, set = 0, binding = 0) readonly buffer Words { uint words[]; };
// Three words per tile: tile number, word offset, word count.
layout(std430, set = 0, binding = 1) readonly buffer Entries { uint entries[]; };
layout(set = 0, binding = 8, r32ui) uniform writeonly uimage2D picture;

const uint tileWidth = 128u;
const uint tileHeight = 64u;
const uint blocksPerRow = 32u;
const uint smallestTile = 1536u;
const uint largestTile = 9216u;

uint blockWords(uint type) {
  if (type == 0u) return 2u;
  if (type == 1u) return 4u;
  if (type == 2u) return 6u;
  if (type == 3u) return 17u;
  return 0u;
}

void main() {
  uint entry = gl_WorkGroupID.x * 3u;
  if (entry + 2u >= uint(entries.length())) return;
  uint tile = entries[entry];
  uint base = entries[entry + 1u];
  uint count = entries[entry + 2u];
  uint total = uint(words.length());
  // The CPU checked every tile; a GPU that reads out of bounds is still not an option.
  if (count < smallestTile || count > largestTile || base > total || count > total - base) return;

  uint block = gl_LocalInvocationID.x;
  uint at = words[base + block];
  if (at >= count) return;
  uint type = words[base + at];
  uint size = blockWords(type);
  if (size == 0u || size > count - at) return;

  ivec2 extent = imageSize(picture);
  uint columns = (uint(extent.x) + tileWidth - 1u) / tileWidth;
  uint x0 = (tile % columns) * tileWidth + (block % blocksPerRow) * 4u;
  uint y0 = (tile / columns) * tileHeight + (block / blocksPerRow) * 4u;
  uint data = base + at + 1u;
  uint bits = type == 1u ? words[data + 2u] : (type == 2u ? words[data + 4u] : 0u);

  for (uint i = 0u; i < 16u; ++i) {
    uint x = x0 + (i & 3u);
    uint y = y0 + (i >> 2u);
    if (x >= uint(extent.x) || y >= uint(extent.y)) continue;
    uint colour;
    if (type == 0u) {
      colour = words[data];
    } else if (type == 3u) {
      colour = words[data + i];
    } else {
      colour = words[data + ((bits >> (2u * i)) & 3u)];
    }
    imageStore(picture, ivec2(x, y), uvec4(colour, 0u, 0u, 0u));
  }
}
