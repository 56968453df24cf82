// A captured desktop picture in CPU memory, as the Host's GPU encoders take it.
#pragma once

#include <cstddef>

namespace olvani {

// BGRA pixels (blue in the lowest byte of each 32-bit pixel), `bytesPerRow` apart. The memory
// belongs to the caller and needs to stay valid only for the call it is passed to.
struct CapturedPicture {
  const void* pixels = nullptr;
  std::size_t bytesPerRow = 0;
  int width = 0;
  int height = 0;
};

}  // namespace olvani
