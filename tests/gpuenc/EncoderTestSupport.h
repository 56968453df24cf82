// What the encoder tests and benchmarks share: changing tiles of a picture and decoding texture
// packets on the CPU to measure their quality.
#pragma once

#include <cstdint>
#include <vector>

#include "shared/codec/formats/TileGeometry.h"
#include "shared/foundation/Bytes.h"

namespace olvani::test {

// The tile numbers of a block of tiles `columns` x `rows` from tile column `column`, row `row`.
inline std::vector<std::uint16_t> tileBlock(int width, int column, int row, int columns, int rows) {
  std::vector<std::uint16_t> tiles;
  int perRow = static_cast<int>(TileGeometry::columns(static_cast<std::uint32_t>(width)));
  for (int r = row; r < row + rows; ++r) {
    for (int c = column; c < column + columns; ++c) tiles.push_back(static_cast<std::uint16_t>(r * perRow + c));
  }
  return tiles;
}

// Inverts red, green and blue of every pixel of the listed tiles that lies in the picture.
inline void changeTiles(std::vector<std::uint32_t>& picture, int width, int height,
                        const std::vector<std::uint16_t>& tiles) {
  int perRow = static_cast<int>(TileGeometry::columns(static_cast<std::uint32_t>(width)));
  for (std::uint16_t tile : tiles) {
    int x0 = tile % perRow * 128, y0 = tile / perRow * 64;
    for (int y = y0; y < y0 + 64 && y < height; ++y) {
      for (int x = x0; x < x0 + 128 && x < width; ++x) picture[static_cast<std::size_t>(y) * width + x] ^= 0x00FFFFFFu;
    }
  }
}

// The picture that a texture packet shows, decoded on the CPU by the reference decoder of the
// texture self-test; tiles the packet does not carry keep the pixels of `base`.
std::vector<std::uint32_t> decodeTexturePacket(const Bytes& packet, std::vector<std::uint32_t> base, int width,
                                               int height);

// PSNR of a full texture packet's picture against the capture it came from.
double texturePsnr(const Bytes& packet, const std::vector<std::uint32_t>& capture, int width, int height);

}  // namespace olvani::test
