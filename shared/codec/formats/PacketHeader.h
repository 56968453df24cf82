// The opening that the tile and block packets share: magic, format number, mode, width,
// height, frame id and tile count, and the rules on them.
#pragma once

#include <cstdint>
#include <cstring>

#include "shared/codec/formats/TileGeometry.h"
#include "shared/foundation/Bytes.h"

namespace olvani::packet_header {

struct Opening {
  std::uint8_t mode;
  std::uint32_t width;
  std::uint32_t height;
  std::uint64_t id;
  std::uint32_t count;
};

// Picture size in range, id not 0, mode up to the format's largest, count 1...tiles and every
// tile when bit 0 (full) is set.
inline bool valid(const Opening& o, std::uint8_t largestMode) {
  if (!TileGeometry::validSize(o.width, o.height) || o.id == 0 || o.mode > largestMode) return false;
  const std::uint32_t tiles = TileGeometry::tiles(o.width, o.height);
  return o.count >= 1 && o.count <= tiles && (!(o.mode & 1) || o.count == tiles);
}

// Writes bytes 0...27: magic, 0, format, 0, mode, width, height, id, count.
inline void write(std::uint8_t* out, const char* magic, std::uint8_t format, const Opening& o) {
  std::memcpy(out, magic, 4);
  out[4] = 0;
  out[5] = format;
  out[6] = 0;
  out[7] = o.mode;
  storeBE32(out + 8, o.width);
  storeBE32(out + 12, o.height);
  storeBE64(out + 16, o.id);
  storeBE32(out + 24, o.count);
}

// Reads bytes 0...27 of a packet of at least 28 bytes; false when the magic or format bytes
// differ.
inline bool read(const std::uint8_t* in, const char* magic, std::uint8_t format, Opening& o) {
  if (std::memcmp(in, magic, 4) != 0 || in[4] != 0 || in[5] != format || in[6] != 0) return false;
  o = {in[7], loadBE32(in + 8), loadBE32(in + 12), loadBE64(in + 16), loadBE32(in + 24)};
  return true;
}

}  // namespace olvani::packet_header
