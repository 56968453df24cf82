// A desktop-like picture and the packets of every format made from it, for the codec
// benchmarks: flat areas, text-like detail and some noise.
#pragma once

#include <cstdint>
#include <vector>

#include "shared/codec/DesktopTextureFormat.h"
#include "shared/foundation/Bytes.h"

namespace olvani::bench {

struct DesktopPicture {
  std::uint32_t width;
  std::uint32_t height;
  std::vector<std::uint32_t> pixels;  // BGRA words, rows of width pixels

  static DesktopPicture make(std::uint32_t width, std::uint32_t height);

  // Exact tiles (32,768 bytes each) of the listed tiles, out-of-picture pixels 0.
  Bytes exactTiles(const std::vector<std::uint16_t>& indices) const;
  // Block tiles of the listed tiles, back to back, and their entry words.
  Bytes blockTiles(const std::vector<std::uint16_t>& indices, std::vector<std::uint32_t>& entries) const;
  // BC data of the listed tiles laid out by runs.
  Bytes textureTiles(const std::vector<std::uint16_t>& indices, DesktopTextureFormat format) const;

  std::uint32_t pixel(std::uint32_t x, std::uint32_t y) const {
    return x < width && y < height ? pixels[std::size_t{y} * width + x] : 0;
  }
};

// The benchmarks' 5120 x 2880 picture, made once, and its tile lists: every tile, and 180
// tiles (10 %, a block of 12 x 15 tiles) as a window that moved.
const DesktopPicture& fiveKPicture();
std::vector<std::uint16_t> fiveKTiles();
std::vector<std::uint16_t> movedWindowTiles();

}  // namespace olvani::bench
