/*
 * Builds a picture from desktop updates, drawing each one over the pixels that earlier updates
 * left. An update takes one of three routes: runs of tiles held as BC1 or BC7 blocks, tiles of
 * palette blocks found through offsets, or tiles of plain BGRA words. The block routes decode 4x4
 * pixels at a time and write them through putBlock, while the plain route writes its pixels
 * directly. Both ways clip, because whole 128x64 tiles can reach past the right and bottom edges.
 */
#include "tools/decode/PictureCanvas.h"

#include "shared/codec/TexturePacket.h"
#include "shared/codec/formats/BlockFormat.h"
#include "shared/codec/formats/TileGeometry.h"
#include "shared/foundation/Bytes.h"
#include "tools/decode/BcBlocks.h"

namespace olvani::tools {

void PictureCanvas::putBlock(std::uint32_t x, std::uint32_t y, const std::uint32_t* colours) {
  for (std::uint32_t i = 0; i < 16; ++i) {
    // The colours are in row order: entry 6 goes to x + 2, y + 1.
    const std::uint32_t px = x + i % 4, py = y + i / 4;
    if (px < static_cast<std::uint32_t>(width_) && py < static_cast<std::uint32_t>(height_)) {
      pixels_[std::size_t{py} * width_ + px] = colours[i];
    }
  }
}

void PictureCanvas::apply(const TileUpdate& update) {
  if (update.width() != width_ || update.height() != height_) {
    width_ = update.width();
    height_ = update.height();
    // Only a change of size clears the picture. Otherwise the pixels of tiles the update does not
    // name must stay, as they are still current.
    pixels_.assign(std::size_t(width_) * height_, 0);
  }
  const std::uint32_t columns = TileGeometry::columns(static_cast<std::uint32_t>(width_));
  const std::uint8_t* storage = update.storage()->bytes();
  const auto& indices = update.indices();
  std::uint32_t colours[16];

  if (const auto format = update.textureFormat()) {
    const std::size_t size = blockBytes(*format);
    TexturePacket::runs(indices, columns, [&](std::uint32_t first, std::size_t k, std::size_t position) {
      // With 15 columns, tile 17 is column 2 of row 1, so its corner is at (256, 64).
      const std::uint32_t x0 = first % columns * 128, y0 = first / columns * 64;
      for (std::uint32_t by = 0; by < 16; ++by) {
        for (std::uint32_t bx = 0; bx < k * 32; ++bx) {
          // A run of k tiles is stored as one image, so a row of blocks spans the whole run: with
          // k = 2, block 33 of row 1 is number 1 * 64 + 33 = 97.
          const std::uint8_t* block = storage + position * tileBytes(*format) + (by * k * 32 + bx) * size;
          if (*format == DesktopTextureFormat::bc1) {
            decodeBC1(block, colours);
          } else {
            decodeBC7(block, colours);
          }
          putBlock(x0 + bx * 4, y0 + by * 4, colours);
        }
      }
    });
    return;
  }
  for (std::size_t k = 0; k < indices.size(); ++k) {
    const std::uint32_t x0 = indices[k] % columns * 128, y0 = indices[k] / columns * 64;
    if (const auto& entries = update.blockMetadata()) {
      // The decoder has validated every tile, so offsets and block sizes are safe to follow.
      const std::uint8_t* tile = storage + std::size_t{(*entries)[3 * k + 1]} * 4;
      for (std::uint32_t b = 0; b < 512; ++b) {
        // A tile opens with 512 offsets, one for each 4x4 block, counted in words from the tile's
        // start. The word an offset leads to holds the block's type, which sets its length.
        const std::uint32_t offset = loadLE32(tile + 4 * b);
        const std::uint32_t type = loadLE32(tile + 4 * offset);
        const std::size_t words = type == 0 ? 2 : type == 1 ? 4 : type == 2 ? 6 : 17;
        std::uint32_t block[17];
        for (std::size_t w = 0; w < words; ++w) block[w] = loadLE32(tile + 4 * (offset + w));
        // A block the decoder does not accept leaves the old pixels in place.
        if (wq_decode_palette_block(block, words, colours) == 1)
          putBlock(x0 + (b % 32) * 4, y0 + (b / 32) * 4, colours);
      }
    } else {
      // Plain tiles lie in the order of the index list, so k finds the data and indices[k] finds
      // the place in the picture. Rows are 128 words long even where the tile is clipped.
      const std::uint8_t* tile = storage + k * TileGeometry::tileBytes;
      for (std::uint32_t y = 0; y < 64; ++y) {
        for (std::uint32_t x = 0; x < 128; ++x) {
          if (x0 + x < static_cast<std::uint32_t>(width_) && y0 + y < static_cast<std::uint32_t>(height_)) {
            pixels_[std::size_t{y0 + y} * width_ + x0 + x] = loadLE32(tile + (y * 128 + x) * 4);
          }
        }
      }
    }
  }
}

}  // namespace olvani::tools
