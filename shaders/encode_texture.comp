#version 450
#extension GL_EXT_control_flow_attributes : require
// Compresses the changed tiles of a picture into standard BC7 or BC1 blocks, one thread per
// 4 x 4 block, 512 threads per tile. The blocks go to the output in the layout of the whole tile
// grid, row of blocks after row of blocks. BC7 uses its single-subset mode 6 (4-bit indices over
// one RGBA line), which keeps the anti-aliased edges of text and soft gradients close; BC1 writes
// opaque four-colour blocks.

layout(local_size_x = 256) in;
layout(constant_id = 0) const uint format = 7u;

layout(set = 0, binding = 8, r32ui) uniform readonly uimage2D picture;
layout(set = 0, binding = 0, std430) buffer Output { uint words[]; };
layout(set = 0, binding = 1, std430) readonly buffer Dirty { uint dirty[]; };

const uint weights[16] = uint[16](0u, 4u, 9u, 13u, 17u, 21u, 26u, 30u, 34u, 38u, 43u, 47u, 51u, 55u,
                                  60u, 64u);

// The block's pixels as R, G, B, A in 0...255.
vec4 pixels[16];

// The direction in which the block's colours spread most (zero for a solid block), by power
// iteration on the covariance, started from the column of the channel that varies most so that
// anti-correlated channels are found as well.
vec4 principalAxis(vec4 mean) {
  mat4 covariance = mat4(0.0);
  for (int i = 0; i < 16; ++i) {
    vec4 d = pixels[i] - mean;
    covariance += outerProduct(d, d);
  }
  int widest = 0;
  for (int c = 1; c < 4; ++c) {
    if (covariance[c][c] > covariance[widest][widest]) {
      widest = c;
    }
  }
  vec4 axis = covariance[widest];
  for (int k = 0; k < 8; ++k) {
    float largest = max(max(abs(axis.x), abs(axis.y)), max(abs(axis.z), abs(axis.w)));
    if (largest < 1e-6) {
      return vec4(0.0);
    }
    axis = covariance * (axis / largest);
  }
  float norm = length(axis);
  return norm < 1e-6 ? vec4(0.0) : axis / norm;
}

// The two ends of the block's colours along its principal axis.
void lineEnds(out vec4 low, out vec4 high) {
  vec4 mean = vec4(0.0);
  for (int i = 0; i < 16; ++i) {
    mean += pixels[i];
  }
  mean /= 16.0;
  vec4 axis = principalAxis(mean);
  float lowest = 0.0;
  float highest = 0.0;
  for (int i = 0; i < 16; ++i) {
    float t = dot(pixels[i] - mean, axis);
    lowest = min(lowest, t);
    highest = max(highest, t);
  }
  low = clamp(mean + lowest * axis, 0.0, 255.0);
  high = clamp(mean + highest * axis, 0.0, 255.0);
}

// The interpolation weight of pixel i (0 at the first end, 1 at the second) from packed
// indices: 4 bits each for BC7, 2 bits each (in x) for BC1. Indices stay packed because the
// software driver prepares every array of a function for each thread, even for threads that
// leave early.
float weightOf(uvec2 indices, int i, bool bc1) {
  if (bc1) {
    const float along[4] = float[4](0.0, 1.0, 1.0 / 3.0, 2.0 / 3.0);
    return along[(indices.x >> (2u * uint(i))) & 3u];
  }
  uint index = (indices[i >> 3] >> (4u * uint(i & 7))) & 15u;
  return float(weights[index]) / 64.0;
}

// Least-squares ends for the indices of a first fit; false when the indices leave them
// undetermined.
bool fitEnds(uvec2 indices, bool bc1, out vec4 first, out vec4 second) {
  float s00 = 0.0, s01 = 0.0, s11 = 0.0;
  vec4 v0 = vec4(0.0), v1 = vec4(0.0);
  for (int i = 0; i < 16; ++i) {
    float a = weightOf(indices, i, bc1);
    s00 += (1.0 - a) * (1.0 - a);
    s01 += a * (1.0 - a);
    s11 += a * a;
    v0 += (1.0 - a) * pixels[i];
    v1 += a * pixels[i];
  }
  float det = s00 * s11 - s01 * s01;
  if (abs(det) < 1e-3) {
    first = vec4(0.0);
    second = vec4(0.0);
    return false;
  }
  first = clamp((s11 * v0 - s01 * v1) / det, 0.0, 255.0);
  second = clamp((s00 * v1 - s01 * v0) / det, 0.0, 255.0);
  return true;
}

// ---- BC7 mode 6: endpoints of 7 bits per channel plus one shared low bit each ----

struct Bc7 {
  ivec4 q0;
  ivec4 q1;
  int p0;
  int p1;
  uvec2 indices;  // 4 bits per pixel, pixel 0 lowest
  float error;
};

void quantizeBc7(vec4 v, out ivec4 q, out int p) {
  float best = 1e30;
  q = ivec4(0);
  p = 0;
  for (int bit = 0; bit < 2; ++bit) {
    ivec4 candidate = clamp(ivec4(round((v - float(bit)) * 0.5)), ivec4(0), ivec4(127));
    vec4 d = v - vec4(candidate * 2 + bit);
    float e = dot(d, d);
    if (e < best) {
      best = e;
      q = candidate;
      p = bit;
    }
  }
}

void indexBc7(inout Bc7 b) {
  ivec4 e0 = b.q0 * 2 + b.p0;
  ivec4 e1 = b.q1 * 2 + b.p1;
  vec4 line = vec4(e1 - e0);
  float span = dot(line, line);
  b.error = 0.0;
  b.indices = uvec2(0u);
  for (int i = 0; i < 16; ++i) {
    int guess = span > 0.0 ? int(clamp(round(dot(pixels[i] - vec4(e0), line) / span * 15.0), 0.0, 15.0)) : 0;
    float best = 1e30;
    uint chosen = 0u;
    for (int w = max(guess - 1, 0); w <= min(guess + 1, 15); ++w) {
      int weight = int(weights[w]);
      vec4 colour = vec4(((64 - weight) * e0 + weight * e1 + 32) >> 6);
      vec4 d = pixels[i] - colour;
      float e = dot(d, d);
      if (e < best) {
        best = e;
        chosen = uint(w);
      }
    }
    b.indices[i >> 3] |= chosen << (4u * uint(i & 7));
    b.error += best;
  }
}

Bc7 bc7For(vec4 first, vec4 second) {
  Bc7 b;
  quantizeBc7(first, b.q0, b.p0);
  quantizeBc7(second, b.q1, b.p1);
  indexBc7(b);
  return b;
}

void putBits(inout uvec4 block, uint value, uint count, uint position) {
  uint word = position >> 5u;
  uint shift = position & 31u;
  block[word] |= value << shift;
  if (shift + count > 32u) {
    block[word + 1u] |= value >> (32u - shift);
  }
}

uvec4 encodeBc7() {
  vec4 first, second;
  lineEnds(first, second);
  // The ends along the principal axis, then a least-squares refit to the indices they gave;
  // the better of the two is kept. One loop keeps the function compiled once.
  Bc7 b;
  [[dont_unroll]] for (int pass = 0; pass < 2; ++pass) {
    Bc7 candidate = bc7For(first, second);
    if (pass == 0 || candidate.error < b.error) {
      b = candidate;
    }
    if (!fitEnds(candidate.indices, false, first, second)) {
      break;
    }
  }
  // The first pixel's index drops its top bit, so it must be below 8.
  if ((b.indices.x & 15u) >= 8u) {
    ivec4 q = b.q0;
    b.q0 = b.q1;
    b.q1 = q;
    int p = b.p0;
    b.p0 = b.p1;
    b.p1 = p;
    b.indices = ~b.indices;
  }
  uvec4 block = uvec4(0u);
  putBits(block, 0x40u, 7u, 0u);
  uint position = 7u;
  for (int c = 0; c < 4; ++c) {
    putBits(block, uint(b.q0[c]), 7u, position);
    putBits(block, uint(b.q1[c]), 7u, position + 7u);
    position += 14u;
  }
  putBits(block, uint(b.p0), 1u, 63u);
  putBits(block, uint(b.p1), 1u, 64u);
  // Pixel 0's index has 3 bits, the others 4: bits 65 to 127 are the packed indices without
  // the top bit of the first.
  putBits(block, b.indices.x & 7u, 3u, 65u);
  putBits(block, b.indices.x >> 4u, 28u, 68u);
  putBits(block, b.indices.y, 32u, 96u);
  return block;
}

// ---- BC1: two RGB 5:6:5 endpoints, always in the opaque four-colour order ----

uint pack565(vec4 c) {
  uvec3 q = uvec3(round(c.rgb * vec3(31.0, 63.0, 31.0) / 255.0));
  return (q.r << 11u) | (q.g << 5u) | q.b;
}

vec3 unpack565(uint c) {
  uvec3 q = uvec3(c >> 11u, (c >> 5u) & 63u, c & 31u);
  return vec3((q.r << 3u) | (q.r >> 2u), (q.g << 2u) | (q.g >> 4u), (q.b << 3u) | (q.b >> 2u));
}

// Indices for two endpoints, which it first puts into the four-colour order (first > second).
float indexBc1(inout uint c0, inout uint c1, out uint bits) {
  if (c0 < c1) {
    uint t = c0;
    c0 = c1;
    c1 = t;
  } else if (c0 == c1) {
    // Equal endpoints would select the three-colour mode; a neighbouring second endpoint keeps
    // four colours while the first still gives the exact solid colour.
    if (c0 == 0u) {
      c0 = 1u;
    } else {
      c1 = c0 - 1u;
    }
  }
  vec3 palette[4];
  palette[0] = unpack565(c0);
  palette[1] = unpack565(c1);
  palette[2] = (2.0 * palette[0] + palette[1]) / 3.0;
  palette[3] = (palette[0] + 2.0 * palette[1]) / 3.0;
  float error = 0.0;
  bits = 0u;
  for (int i = 0; i < 16; ++i) {
    float best = 1e30;
    uint chosen = 0u;
    for (uint j = 0u; j < 4u; ++j) {
      vec3 d = pixels[i].rgb - palette[j];
      float e = dot(d, d);
      if (e < best) {
        best = e;
        chosen = j;
      }
    }
    bits |= chosen << (2u * uint(i));
    error += best;
  }
  return error;
}

uvec2 encodeBc1() {
  for (int i = 0; i < 16; ++i) {
    pixels[i].a = 0.0;
  }
  vec4 high, low;
  lineEnds(low, high);
  // As for BC7: the axis ends, then a least-squares refit, keeping the better.
  uvec2 block = uvec2(0u);
  float error = 1e30;
  [[dont_unroll]] for (int pass = 0; pass < 2; ++pass) {
    uint c0 = pack565(high);
    uint c1 = pack565(low);
    uint bits;
    float candidate = indexBc1(c0, c1, bits);
    if (candidate < error) {
      error = candidate;
      block = uvec2(c0 | (c1 << 16u), bits);
    }
    if (!fitEnds(uvec2(bits, 0u), true, high, low)) {
      break;
    }
  }
  return block;
}

void main() {
  // A group covers half a tile, so the tile, and whether it is to be encoded at all, is the same
  // for every thread of the group: the whole group skips an unchanged tile.
  uint tile = gl_WorkGroupID.x / 2u;
  uint block = (gl_WorkGroupID.x % 2u) * 256u + gl_LocalInvocationID.x;
  ivec2 size = imageSize(picture);
  uint columns = (uint(size.x) + 127u) / 128u;
  uint rows = (uint(size.y) + 63u) / 64u;
  if (tile >= columns * rows || tile >= uint(dirty.length()) || dirty[tile] == 0u) {
    return;
  }
  uint blockColumn = (tile % columns) * 32u + block % 32u;
  uint blockRow = (tile / columns) * 16u + block / 32u;
  uint blockWords = format == 1u ? 2u : 4u;
  uint at = (blockRow * columns * 32u + blockColumn) * blockWords;
  if (at + blockWords > uint(words.length())) {
    return;
  }

  // Blocks beyond the picture's edge are never shown; they repeat the edge pixels.
  ivec2 origin = ivec2(blockColumn * 4u, blockRow * 4u);
  for (int i = 0; i < 16; ++i) {
    ivec2 p = min(origin + ivec2(i & 3, i >> 2), size - 1);
    uint word = imageLoad(picture, p).r;
    pixels[i] = vec4(float((word >> 16u) & 255u), float((word >> 8u) & 255u), float(word & 255u),
                     float(word >> 24u));
  }

  if (format == 1u) {
    uvec2 encoded = encodeBc1();
    words[at] = encoded.x;
    words[at + 1u] = encoded.y;
  } else {
    uvec4 encoded = encodeBc7();
    for (uint i = 0u; i < 4u; ++i) {
      words[at + i] = encoded[i];
    }
  }
}
