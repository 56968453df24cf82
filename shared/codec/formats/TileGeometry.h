// How a picture is cut into tiles, shared by every desktop format.
#pragma once

#include <cstddef>
#include <cstdint>

namespace olvani {

// Tiles of 128 x 64 pixels from the top-left corner, numbered row by row; edge tiles reach
// beyond the picture. A picture has at most 40 x 45 = 1800 tiles, so an index fits 16 bits.
struct TileGeometry {
  static constexpr std::uint32_t tileWidth = 128;
  static constexpr std::uint32_t tileHeight = 64;
  // Bytes of one exact BGRA tile.
  static constexpr std::size_t tileBytes = tileWidth * tileHeight * 4;
  static constexpr std::uint32_t maximumWidth = 5120;
  static constexpr std::uint32_t maximumHeight = 2880;
  static constexpr std::uint32_t maximumTiles = 1800;

  // A side given as a negative int converts to a huge one here, and is refused as well.
  static constexpr bool validSize(std::uint64_t width, std::uint64_t height) {
    return width >= 1 && width <= maximumWidth && height >= 1 && height <= maximumHeight;
  }
  static constexpr std::uint32_t columns(std::uint32_t width) { return (width + tileWidth - 1) / tileWidth; }
  static constexpr std::uint32_t rows(std::uint32_t height) { return (height + tileHeight - 1) / tileHeight; }
  static constexpr std::uint32_t tiles(std::uint32_t width, std::uint32_t height) {
    return columns(width) * rows(height);
  }
};

}  // namespace olvani
