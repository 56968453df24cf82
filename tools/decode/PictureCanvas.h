// The picture a sequence of decoded desktop updates builds, in BGRA.
#pragma once

#include <cstdint>
#include <vector>

#include "shared/codec/TileUpdate.h"

namespace olvani::tools {

class PictureCanvas {
 public:
  // Draws the update's tiles; a full update of another size starts a new picture.
  void apply(const TileUpdate& update);

  int width() const { return width_; }
  int height() const { return height_; }
  // Rows of width BGRA words.
  const std::vector<std::uint32_t>& pixels() const { return pixels_; }

 private:
  // Writes 16 block pixels at (x, y), clipped to the picture.
  void putBlock(std::uint32_t x, std::uint32_t y, const std::uint32_t* colours);

  int width_ = 0;
  int height_ = 0;
  std::vector<std::uint32_t> pixels_;
};

}  // namespace olvani::tools
