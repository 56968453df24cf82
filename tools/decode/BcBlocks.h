// CPU decoding of BC1 and BC7 blocks, for writing texture updates out as pixels.
#pragma once

#include <cstdint>

namespace olvani::tools {

// 16 BGRA words (B the lowest byte), pixel i at (i % 4, i / 4) of the block.
void decodeBC1(const std::uint8_t* block, std::uint32_t* pixels);
void decodeBC7(const std::uint8_t* block, std::uint32_t* pixels);

}  // namespace olvani::tools
