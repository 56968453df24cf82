/*
 * Decodes 16-byte BC7 blocks and 8-byte BC1 blocks into sixteen BGRA words each, using integer
 * arithmetic only. Both decoders widen the stored end point colours to 8 bits and let small
 * per-pixel indices choose a blend between them. BC1 builds a four-entry palette and looks each
 * pixel up in it. BC7 first finds the block's mode, whose table row then tells the bit reader how
 * wide each following field is. The reader's position is the only thing linking those fields, so
 * they must be taken in exactly the order they are stored.
 */
#include "tools/decode/BcBlocks.h"

#include <algorithm>
#include <utility>

namespace olvani::tools {

namespace {

// Channels are not masked, so a value above 255 would spill into the next channel.
std::uint32_t bgra(std::uint32_t r, std::uint32_t g, std::uint32_t b, std::uint32_t a) {
  return b | (g << 8) | (r << 16) | (a << 24);
}

// The subset of each pixel for the 64 two-subset shapes, one bit per pixel.
constexpr std::uint16_t twoSubsets[64] = {
    0xCCCC, 0x8888, 0xEEEE, 0xECC8, 0xC880, 0xFEEC, 0xFEC8, 0xEC80, 0xC800, 0xFFEC, 0xFE80, 0xE800, 0xFFE8,
    0xFF00, 0xFFF0, 0xF000, 0xF710, 0x008E, 0x7100, 0x08CE, 0x008C, 0x7310, 0x3100, 0x8CCE, 0x088C, 0x3110,
    0x6666, 0x366C, 0x17E8, 0x0FF0, 0x718E, 0x399C, 0xAAAA, 0xF0F0, 0x5A5A, 0x33CC, 0x3C3C, 0x55AA, 0x9696,
    0xA55A, 0x73CE, 0x13C8, 0x324C, 0x3BDC, 0x6996, 0xC33C, 0x9966, 0x0660, 0x0272, 0x04E4, 0x4E40, 0x2720,
    0xC936, 0x936C, 0x39C6, 0x639C, 0x9336, 0x9CC6, 0x817E, 0xE718, 0xCCF0, 0x0FCC, 0x7744, 0xEE22};
// The same for the 64 three-subset shapes, two bits per pixel.
constexpr std::uint32_t threeSubsets[64] = {
    0xAA685050, 0x6A5A5040, 0x5A5A4200, 0x5450A0A8, 0xA5A50000, 0xA0A05050, 0x5555A0A0, 0x5A5A5050,
    0xAA550000, 0xAA555500, 0xAAAA5500, 0x90909090, 0x94949494, 0xA4A4A4A4, 0xA9A59450, 0x2A0A4250,
    0xA5945040, 0x0A425054, 0xA5A5A500, 0x55A0A0A0, 0xA8A85454, 0x6A6A4040, 0xA4A45000, 0x1A1A0500,
    0x0050A4A4, 0xAAA59090, 0x14696914, 0x69691400, 0xA08585A0, 0xAA821414, 0x50A4A450, 0x6A5A0200,
    0xA9A58000, 0x5090A0A8, 0xA8A09050, 0x24242424, 0x00AA5500, 0x24924924, 0x24499224, 0x50A50A50,
    0x500AA550, 0xAAAA4444, 0x66660000, 0xA5A0A5A0, 0x50A050A0, 0x69286928, 0x44AAAA44, 0x66666600,
    0xAA444444, 0x54A854A8, 0x95809580, 0x96969600, 0xA85454A8, 0x80959580, 0xAA141414, 0x96960000,
    0xAAAA1414, 0xA05050A0, 0xA0A5A5A0, 0x96000000, 0x40804080, 0xA9A8A9A8, 0xAAAAAA44, 0x2A4A5254};
// Pixels whose index drops its top bit: the first pixel of subset 1 (two subsets) and of subsets
// 1 and 2 (three subsets); pixel 0 always.
constexpr std::uint8_t twoAnchor[64] = {15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15,
                                        15, 2,  8,  2,  2,  8,  8,  15, 2,  8,  2,  2,  8,  8,  2,  2,
                                        15, 15, 6,  8,  2,  8,  15, 15, 2,  8,  2,  2,  2,  15, 15, 6,
                                        6,  2,  6,  8,  15, 15, 2,  2,  15, 15, 15, 15, 15, 2,  2,  15};
constexpr std::uint8_t threeAnchorB[64] = {
    3, 3,  15, 15, 8, 3,  15, 15, 8,  8, 6,  6, 6,  5,  3,  3,  3, 3,  8, 15, 3, 3, 6, 10, 5, 8,  8, 6,  8,  5,  15, 15,
    8, 15, 3,  5,  6, 10, 8,  15, 15, 3, 15, 5, 15, 15, 15, 15, 3, 15, 5, 5,  5, 8, 5, 10, 5, 10, 8, 13, 15, 12, 3,  3};
constexpr std::uint8_t threeAnchorC[64] = {15, 8, 8,  3,  15, 15, 3,  8,  15, 15, 15, 15, 15, 15, 15, 8,
                                           15, 8, 15, 3,  15, 8,  15, 8,  3,  15, 6,  10, 15, 15, 10, 8,
                                           15, 3, 15, 10, 10, 8,  9,  10, 6,  15, 8,  15, 3,  6,  6,  8,
                                           15, 3, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 3,  15, 15, 8};

// Field widths in bits, except for the subset count; 0 means the mode lacks the field. With the
// mode prefix, each row accounts for all 128 bits: mode 6 has 7 prefix bits, 2 * 4 * 7 = 56 end
// point bits, 2 P bits and 16 * 4 - 1 = 63 index bits.
struct Mode {
  int subsets, partitionBits, rotationBits, selectorBits, colourBits, alphaBits, endpointPBits, sharedPBits, indexBits,
      index2Bits;
};
constexpr Mode modes[8] = {{3, 4, 0, 0, 4, 0, 1, 0, 3, 0}, {2, 6, 0, 0, 6, 0, 0, 1, 3, 0},
                           {3, 6, 0, 0, 5, 0, 0, 0, 2, 0}, {2, 6, 0, 0, 7, 0, 1, 0, 2, 0},
                           {1, 0, 2, 1, 5, 6, 0, 0, 2, 3}, {1, 0, 2, 0, 7, 8, 0, 0, 2, 2},
                           {1, 0, 0, 0, 7, 7, 1, 0, 4, 0}, {2, 6, 0, 0, 5, 5, 1, 0, 2, 0}};

constexpr std::uint32_t weights2[4] = {0, 21, 43, 64};
constexpr std::uint32_t weights3[8] = {0, 9, 18, 27, 37, 46, 55, 64};
constexpr std::uint32_t weights4[16] = {0, 4, 9, 13, 17, 21, 26, 30, 34, 38, 43, 47, 51, 55, 60, 64};

std::uint32_t weight(int bits, std::uint32_t index) {
  return bits == 2 ? weights2[index] : bits == 3 ? weights3[index] : weights4[index];
}
// Blends in 64ths, with 32 added to round to nearest. Weights 0 and 64 return the end points
// exactly; 10 and 20 at weight 21 give (430 + 420 + 32) >> 6 = 13.
std::uint32_t mix(std::uint32_t e0, std::uint32_t e1, std::uint32_t w) {
  return ((64 - w) * e0 + w * e1 + 32) >> 6;
}

// Reads fields lowest bit first, across byte boundaries. Taking 0 bits returns 0 without moving,
// so fields a mode lacks need no special case. There is no bounds check.
struct BitReader {
  const std::uint8_t* bytes;
  int at = 0;
  std::uint32_t take(int count) {
    std::uint32_t value = 0;
    for (int i = 0; i < count; ++i, ++at) value |= ((bytes[at / 8] >> (at % 8)) & 1u) << i;
    return value;
  }
};

// An n-bit end point value widened to 8 bits by repeating its top bits.
std::uint32_t widen(std::uint32_t value, int bits) {
  // Needs 4 to 8 bits, or a shift count turns negative. Five bits of 17 become 136 | 4 = 140, and
  // 31 becomes 255, so full intensity stays full.
  return (value << (8 - bits)) | (value >> (2 * bits - 8));
}
}  // namespace

void decodeBC1(const std::uint8_t* block, std::uint32_t* pixels) {
  const std::uint32_t c0 = block[0] | (block[1] << 8), c1 = block[2] | (block[3] << 8);
  auto expand = [](std::uint32_t c, std::uint32_t rgb[3]) {
    rgb[0] = widen((c >> 11) & 31, 5), rgb[1] = widen((c >> 5) & 63, 6), rgb[2] = widen(c & 31, 5);
  };
  std::uint32_t e0[3], e1[3], palette[4];
  expand(c0, e0);
  expand(c1, e1);
  palette[0] = bgra(e0[0], e0[1], e0[2], 255);
  palette[1] = bgra(e1[0], e1[1], e1[2], 255);
  // The order of the raw 16-bit colours selects the palette: two blends at thirds when c0 is
  // larger, otherwise (equality included) one midpoint and transparent black.
  if (c0 > c1) {
    palette[2] = bgra((2 * e0[0] + e1[0]) / 3, (2 * e0[1] + e1[1]) / 3, (2 * e0[2] + e1[2]) / 3, 255);
    palette[3] = bgra((e0[0] + 2 * e1[0]) / 3, (e0[1] + 2 * e1[1]) / 3, (e0[2] + 2 * e1[2]) / 3, 255);
  } else {
    palette[2] = bgra((e0[0] + e1[0]) / 2, (e0[1] + e1[1]) / 2, (e0[2] + e1[2]) / 2, 255);
    palette[3] = 0;
  }
  // The top byte is widened to unsigned first, because it would otherwise be shifted as a signed
  // int and could reach the sign bit.
  const std::uint32_t indices = block[4] | (block[5] << 8) | (block[6] << 16) | (std::uint32_t{block[7]} << 24);
  for (int i = 0; i < 16; ++i) pixels[i] = palette[(indices >> (2 * i)) & 3];
}

void decodeBC7(const std::uint8_t* block, std::uint32_t* pixels) {
  // The mode is the number of zero bits below the lowest set bit: 0x40 gives mode 6.
  int m = 0;
  while (m < 8 && !((block[0] >> m) & 1)) ++m;
  if (m == 8) {  // reserved: transparent black
    std::fill(pixels, pixels + 16, 0u);
    return;
  }
  const Mode& mode = modes[m];
  BitReader bits{block};
  bits.take(m + 1);
  const std::uint32_t partition = bits.take(mode.partitionBits);
  const std::uint32_t rotation = bits.take(mode.rotationBits);
  const std::uint32_t selector = bits.take(mode.selectorBits);
  const int endpoints = 2 * mode.subsets;
  std::uint32_t e[6][4];
  // End points are stored channel by channel, all reds first; entries 2s and 2s + 1 of e belong to
  // subset s.
  for (int c = 0; c < 3; ++c) {
    for (int k = 0; k < endpoints; ++k) e[k][c] = bits.take(mode.colourBits);
  }
  // Without stored alpha the value is already the final 255, so the P bit and widening steps below
  // leave it alone.
  for (int k = 0; k < endpoints; ++k) e[k][3] = mode.alphaBits ? bits.take(mode.alphaBits) : 255;
  int colourBits = mode.colourBits, alphaBits = mode.alphaBits;
  if (mode.endpointPBits || mode.sharedPBits) {
    std::uint32_t p[6];
    if (mode.endpointPBits) {
      for (int k = 0; k < endpoints; ++k) p[k] = bits.take(1);
    } else {
      for (int s = 0; s < mode.subsets; ++s) p[2 * s] = p[2 * s + 1] = bits.take(1);
    }
    // The P bit becomes the lowest bit of each stored channel: 7-bit 100 with P bit 1 becomes the
    // 8-bit 201.
    for (int k = 0; k < endpoints; ++k) {
      for (int c = 0; c < 3; ++c) e[k][c] = (e[k][c] << 1) | p[k];
      if (mode.alphaBits) e[k][3] = (e[k][3] << 1) | p[k];
    }
    ++colourBits;
    if (mode.alphaBits) ++alphaBits;
  }
  for (int k = 0; k < endpoints; ++k) {
    for (int c = 0; c < 3; ++c) e[k][c] = widen(e[k][c], colourBits);
    if (mode.alphaBits) e[k][3] = widen(e[k][3], alphaBits);
  }

  std::uint32_t subset[16];
  for (int i = 0; i < 16; ++i) {
    subset[i] = mode.subsets == 1   ? 0
                : mode.subsets == 2 ? (twoSubsets[partition] >> i) & 1
                                    : (threeSubsets[partition] >> (2 * i)) & 3;
  }
  auto anchor = [&](int i) {
    if (i == 0) return true;
    if (mode.subsets == 2) return i == twoAnchor[partition];
    if (mode.subsets == 3) return i == threeAnchorB[partition] || i == threeAnchorC[partition];
    return false;
  };
  std::uint32_t primary[16], secondary[16] = {};
  // An anchor's index is one bit shorter, its top bit being taken as 0. A wrong anchor would shift
  // every later index.
  for (int i = 0; i < 16; ++i) primary[i] = bits.take(mode.indexBits - (anchor(i) ? 1 : 0));
  if (mode.index2Bits) {
    // Only pixel 0 is shortened here, since the modes with a second index set have a single
    // subset.
    for (int i = 0; i < 16; ++i) secondary[i] = bits.take(mode.index2Bits - (i == 0 ? 1 : 0));
  }

  for (int i = 0; i < 16; ++i) {
    const std::uint32_t* a = e[2 * subset[i]];
    const std::uint32_t* b = e[2 * subset[i] + 1];
    std::uint32_t out[4];
    if (mode.index2Bits) {
      // Colour and alpha have their own indices; the selector swaps which set each uses.
      const bool swap = selector == 1;
      const int colourIndexBits = swap ? mode.index2Bits : mode.indexBits;
      const int alphaIndexBits = swap ? mode.indexBits : mode.index2Bits;
      const std::uint32_t ci = swap ? secondary[i] : primary[i];
      const std::uint32_t ai = swap ? primary[i] : secondary[i];
      for (int c = 0; c < 3; ++c) out[c] = mix(a[c], b[c], weight(colourIndexBits, ci));
      out[3] = mix(a[3], b[3], weight(alphaIndexBits, ai));
    } else {
      for (int c = 0; c < 4; ++c) out[c] = mix(a[c], b[c], weight(mode.indexBits, primary[i]));
    }
    // Rotation 1, 2 or 3 exchanges alpha with red, green or blue. It must follow the blending,
    // because the stored alpha slot has its own precision and indices.
    if (rotation) std::swap(out[3], out[rotation - 1]);
    pixels[i] = bgra(out[0], out[1], out[2], out[3]);
  }
}

}  // namespace olvani::tools
