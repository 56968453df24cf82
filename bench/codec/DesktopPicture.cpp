/*
 * Draws a picture of windows with text-like and photo-like content and cuts it into tiles of 128 x
 * 64 pixels in three encodings. The pixels are filled once; the tile methods then read them
 * through pixel() and place each tile by its position in the index list, not in the picture. A
 * tile index counts along the rows, so with 40 columns index 421 is column 21 of row 10. The
 * shared picture is built on first use, and the two tile lists fit only its size.
 */
#include "bench/codec/DesktopPicture.h"

#include <algorithm>
#include <random>

#include "shared/codec/TexturePacket.h"
#include "shared/codec/formats/BlockFormat.h"
#include "shared/codec/formats/TileGeometry.h"

namespace olvani::bench {

namespace {
struct Rect {
  std::uint32_t x, y, w, h, colour;
};

std::uint32_t luminance(std::uint32_t c) {
  return ((c & 0xFF) + ((c >> 8) & 0xFF) * 2 + ((c >> 16) & 0xFF)) / 4;
}

// Little-endian bit packing for BC7 blocks.
struct Bits {
  std::uint8_t* out;
  std::size_t at = 0;
  // Writes the low count bits of value, lowest first, and drops any above them. Bits are only ever
  // set, never cleared, so the block must be zero beforehand.
  void put(std::uint32_t value, int count) {
    for (int i = 0; i < count; ++i, ++at) {
      if ((value >> i) & 1) out[at / 8] |= static_cast<std::uint8_t>(1u << (at % 8));
    }
  }
};

// A BC1 block of two 5:6:5 end points and luminance indices: the statistics of real BC data
// (flat blocks repeat, detailed ones differ) without a real encoder.
void bc1Block(const std::uint32_t* colours, std::uint8_t* out) {
  auto [lo, hi] =
      std::minmax_element(colours, colours + 16, [](auto a, auto b) { return luminance(a) < luminance(b); });
  auto to565 = [](std::uint32_t c) {
    return static_cast<std::uint16_t>((((c >> 16) & 0xF8) << 8) | (((c >> 8) & 0xFC) << 3) | ((c & 0xFF) >> 3));
  };
  const std::uint16_t c0 = to565(*hi), c1 = to565(*lo);
  // The range is at least 1 because a flat block would otherwise divide by zero below.
  const std::uint32_t l0 = luminance(*lo), range = std::max(1u, luminance(*hi) - l0);
  std::uint32_t indices = 0;
  // Scales the brightness above the darkest pixel to 0 to 3: with a range of 200, a pixel 100
  // above gives 2, and the brightest gives 4, which is cut to 3.
  for (int i = 0; i < 16; ++i) indices |= std::min(3u, (luminance(colours[i]) - l0) * 4 / range) << (2 * i);
  out[0] = static_cast<std::uint8_t>(c0), out[1] = static_cast<std::uint8_t>(c0 >> 8);
  out[2] = static_cast<std::uint8_t>(c1), out[3] = static_cast<std::uint8_t>(c1 >> 8);
  // Colours that differ only in the bits lost to 5:6:5 end up with equal end points; index 0
  // throughout then makes such blocks repeat like flat ones.
  storeLE32(out + 4, c0 == c1 ? 0 : indices);
}

// A BC7 mode-6 block from per-channel end points and luminance indices.
void bc7Block(const std::uint32_t* colours, std::uint8_t* out) {
  std::fill(out, out + 16, 0);
  Bits bits{out};
  bits.put(1u << 6, 7);
  std::uint32_t lo[4] = {255, 255, 255, 255}, hi[4] = {0, 0, 0, 0};
  for (int i = 0; i < 16; ++i) {
    for (int c = 0; c < 4; ++c) {
      const std::uint32_t v = (colours[i] >> (8 * c)) & 0xFF;
      lo[c] = std::min(lo[c], v), hi[c] = std::max(hi[c], v);
    }
  }
  for (int c : {2, 1, 0, 3}) bits.put(lo[c] >> 1, 7), bits.put(hi[c] >> 1, 7);
  bits.put(0, 2);
  const std::uint32_t l0 = luminance(lo[0] | lo[1] << 8 | lo[2] << 16);
  const std::uint32_t range = std::max(1u, luminance(hi[0] | hi[1] << 8 | hi[2] << 16) - l0);
  for (int i = 0; i < 16; ++i) {
    const std::uint32_t index =
        std::min(15u, (luminance(colours[i]) > l0 ? luminance(colours[i]) - l0 : 0) * 16 / range);
    // The first index has one bit less so that the block comes to exactly 128 bits: 7 for the
    // mode, 56 for the end points, 2 zero bits, 3, and 15 times 4.
    bits.put(index, i == 0 ? 3 : 4);
  }
}
}  // namespace

DesktopPicture DesktopPicture::make(std::uint32_t width, std::uint32_t height) {
  DesktopPicture picture{width, height, std::vector<std::uint32_t>(std::size_t{width} * height, 0xFF6B4A2Du)};
  std::mt19937 random(2026);
  // Glyph bitmaps of 8 x 12 pixels, one bit each.
  std::vector<std::uint64_t> glyphs(40);
  for (auto& g : glyphs) g = (std::uint64_t{random()} << 32 | random()) & 0x3C3C7E7E66667E3Cull;
  // Later windows cover earlier ones, and the loop knows them by position: k 2 gets light text on
  // dark, k 3 is the photo. Reordering the list changes both.
  const Rect windows[] = {{width / 20, height / 16, width / 2, height / 2, 0xFFFFFFFFu},
                          {width / 2, height / 3, width / 3, height / 2, 0xFFF4F4F4u},
                          {width / 8, height * 2 / 3, width / 3, height / 4, 0xFF1E1E1Eu},
                          {width * 2 / 3, height / 12, width / 4, height / 4, 0xFF808080u}};
  for (std::size_t k = 0; k < std::size(windows); ++k) {
    const Rect& r = windows[k];
    for (std::uint32_t y = r.y; y < std::min(height, r.y + r.h); ++y) {
      for (std::uint32_t x = r.x; x < std::min(width, r.x + r.w); ++x) {
        std::uint32_t c = r.colour;
        const std::uint32_t line = (y - r.y) / 18, row = (y - r.y) % 18, cell = (x - r.x) / 8;
        if (k == 3) {
          // A photo: gradient with noise in the low bits.
          const std::uint32_t g = ((x - r.x) * 255 / r.w) & 0xFF;
          c = 0xFF000000u | (g << 16) | (((y - r.y) * 255 / r.h) << 8) | ((g ^ random()) & 0x7F);
        } else if (row < 12 && (line * 7 + cell) % 11 != 0) {
          const std::uint64_t glyph = glyphs[(line * 31 + cell * 17) % glyphs.size()];
          // A glyph's 64 bits hold eight rows, so rows 8 to 11 repeat rows 0 to 3: row 9 gives 72
          // % 64 = 8, the start of row 1.
          if ((glyph >> (row * 8 % 64 + (x - r.x) % 8)) & 1) c = k == 2 ? 0xFFD0D0D0u : 0xFF202020u;
        }
        picture.pixels[std::size_t{y} * width + x] = c;
      }
    }
  }
  return picture;
}

Bytes DesktopPicture::exactTiles(const std::vector<std::uint16_t>& indices) const {
  Bytes out(indices.size() * TileGeometry::tileBytes);
  const std::uint32_t columns = TileGeometry::columns(width);
  for (std::size_t k = 0; k < indices.size(); ++k) {
    const std::uint32_t x0 = indices[k] % columns * 128, y0 = indices[k] / columns * 64;
    for (std::uint32_t y = 0; y < 64; ++y) {
      for (std::uint32_t x = 0; x < 128; ++x) {
        storeLE32(out.data() + k * TileGeometry::tileBytes + (y * 128 + x) * 4, pixel(x0 + x, y0 + y));
      }
    }
  }
  return out;
}

// Each tile starts with 512 words, one per 4 x 4 block, giving where that block's data begins,
// counted in words from the tile's start; the first is therefore 512. The entry must be added
// before out grows, because its offset is the size so far in words.
Bytes DesktopPicture::blockTiles(const std::vector<std::uint16_t>& indices, std::vector<std::uint32_t>& entries) const {
  Bytes out;
  entries.clear();
  const std::uint32_t columns = TileGeometry::columns(width);
  std::vector<std::uint32_t> words;
  for (std::uint16_t index : indices) {
    const std::uint32_t x0 = index % columns * 128, y0 = index / columns * 64;
    words.assign(512, 0);
    for (std::uint32_t b = 0; b < 512; ++b) {
      std::uint32_t colours[16], block[17];
      for (std::uint32_t i = 0; i < 16; ++i) colours[i] = pixel(x0 + (b % 32) * 4 + i % 4, y0 + (b / 32) * 4 + i / 4);
      const int count = wq_encode_palette_block(colours, block);
      words[b] = static_cast<std::uint32_t>(words.size());
      words.insert(words.end(), block, block + count);
    }
    entries.insert(entries.end(),
                   {index, static_cast<std::uint32_t>(out.size() / 4), static_cast<std::uint32_t>(words.size())});
    const std::size_t at = out.size();
    out.resize(at + words.size() * 4);
    for (std::size_t i = 0; i < words.size(); ++i) storeLE32(out.data() + at + 4 * i, words[i]);
  }
  return out;
}

Bytes DesktopPicture::textureTiles(const std::vector<std::uint16_t>& indices, DesktopTextureFormat format) const {
  const std::size_t blockSize = blockBytes(format);
  Bytes out(indices.size() * tileBytes(format));
  const std::uint32_t columns = TileGeometry::columns(width);
  // A run of k neighbouring tiles is stored as one image k * 32 blocks wide and 16 high, so the
  // tiles' block rows alternate. With k = 3, the second block row starts at block 96, not 32.
  TexturePacket::runs(indices, columns, [&](std::uint32_t first, std::size_t k, std::size_t position) {
    const std::uint32_t x0 = first % columns * 128, y0 = first / columns * 64;
    for (std::uint32_t by = 0; by < 16; ++by) {
      for (std::uint32_t bx = 0; bx < k * 32; ++bx) {
        std::uint32_t colours[16];
        for (std::uint32_t i = 0; i < 16; ++i) colours[i] = pixel(x0 + bx * 4 + i % 4, y0 + by * 4 + i / 4);
        std::uint8_t* block = out.data() + position * tileBytes(format) + (by * k * 32 + bx) * blockSize;
        if (format == DesktopTextureFormat::bc1) {
          bc1Block(colours, block);
        } else {
          bc7Block(colours, block);
        }
      }
    }
  });
  return out;
}

const DesktopPicture& fiveKPicture() {
  static const DesktopPicture p = DesktopPicture::make(5120, 2880);
  return p;
}

std::vector<std::uint16_t> fiveKTiles() {
  std::vector<std::uint16_t> out(TileGeometry::tiles(5120, 2880));
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint16_t>(i);
  return out;
}

// Rows 10 to 24 and columns 4 to 15 give indices 404 to 975. The factor 40 is the column count at
// a width of 5120, so the list suits no other width.
std::vector<std::uint16_t> movedWindowTiles() {
  std::vector<std::uint16_t> out;
  for (std::uint16_t row = 10; row < 25; ++row) {
    for (std::uint16_t column = 4; column < 16; ++column) out.push_back(static_cast<std::uint16_t>(row * 40 + column));
  }
  return out;
}

}  // namespace olvani::bench
