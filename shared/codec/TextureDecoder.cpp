/*
 * Turns one BC texture packet into a tile update, refusing it unless it continues what was decoded
 * before. decode checks the header, then size and id, then lengths and baseline, then the tile
 * list; only after that does it fill a slot and move the sequence on. Both resume methods replace
 * the state that the next decode is checked against, so they belong before the packet with id
 * `after` + 1.
 */
#include "shared/codec/TextureDecoder.h"

#include <cstring>
#include <limits>

#include "shared/codec/TexturePacket.h"
#include "shared/codec/formats/TileGeometry.h"
#include "shared/foundation/CorvelError.h"

namespace olvani {

namespace {
// The 40-byte header plus one 2-byte tile number, so the fixed header fields can be read without
// further length checks.
constexpr std::size_t shortestPacket = 42;
}

TileUpdate TextureDecoder::decode(ByteView packet) {
  const std::uint8_t* p = packet.data();
  if (packet.size() < shortestPacket) throw CorvelError("Truncated BC frame.");

  const auto format = desktopTextureFormat(p[5]);
  const std::uint8_t flags = p[6];
  const std::uint8_t fullByte = p[7];
  if (std::memcmp(p, "WQBC", 4) != 0 || p[4] != 1 || !format || (flags != 0 && flags != 2 && flags != 4) ||
      fullByte > 1 || TexturePacket::word(p, 36) != 0) {
    throw CorvelError("Invalid BC frame header.");
  }

  const std::uint32_t width = TexturePacket::word(p, 8);
  const std::uint32_t height = TexturePacket::word(p, 12);
  const std::uint64_t id = loadBE64(p + 16);
  if (!TileGeometry::validSize(width, height) || width % 4 != 0 || height % 4 != 0 ||
      lastID_ == std::numeric_limits<std::uint64_t>::max() || id != lastID_ + 1) {
    throw CorvelError("Invalid BC size or frame sequence.");
  }

  const bool full = fullByte == 1;
  const std::uint32_t tiles = TileGeometry::tiles(width, height);
  const std::uint32_t count = TexturePacket::word(p, 24);
  const std::uint32_t rawSize = TexturePacket::word(p, 28);
  const std::uint32_t payloadSize = TexturePacket::word(p, 32);
  // Summed in 64 bits so that no field can wrap the expected length.
  const std::uint64_t length = TexturePacket::headerSize + 2 * std::uint64_t{count} + payloadSize;
  const bool sameSize = static_cast<int>(width) == width_ && static_cast<int>(height) == height_;
  // Two tiles and a payload of 100 bytes need a packet of exactly 40 + 4 + 100 = 144 bytes.
  if (count < 1 || count > tiles || rawSize != std::uint64_t{count} * tileBytes(*format) || payloadSize < 1 ||
      payloadSize > rawSize || length != packet.size() || (full && count != tiles) ||
      (!full && !(sameSize && (overExact_ || format_ == format)))) {
    throw CorvelError("BC frame has no valid texture baseline.");
  }

  const std::uint8_t* list = p + TexturePacket::headerSize;
  std::vector<std::uint16_t> indices(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    indices[i] = loadBE16(list + 2 * i);
    // Strictly rising numbers rule out duplicates: 3, 4, 9 passes, 3, 3 throws.
    if (indices[i] >= tiles || (i > 0 && indices[i] <= indices[i - 1])) throw CorvelError("Invalid BC tile order.");
  }

  auto& slot = prepareSlot(slots_, id, rawSize);
  decompressor_.decode(list + 2 * std::size_t{count}, payloadSize, rawSize, flags, slot->bytes());

  // Reached only after decompression succeeded, so a failed packet leaves the same id expected
  // next.
  lastID_ = id;
  width_ = static_cast<int>(width);
  height_ = static_cast<int>(height);
  format_ = format;
  // Partial packets leave the flag set, so the format may still change between them until a full
  // one arrives.
  if (full) overExact_ = false;
  return TileUpdate(id, width_, height_, full, std::move(indices), slot, std::nullopt, format);
}

void TextureDecoder::resume(std::uint64_t after, int width, int height) {
  lastID_ = after;
  width_ = width;
  height_ = height;
  format_.reset();
  overExact_ = true;
}

void TextureDecoder::resume(std::uint64_t after) {
  lastID_ = after;
  width_ = 0;
  height_ = 0;
  // With no format and overExact_ false, a partial packet fails the baseline test whatever its
  // size.
  format_.reset();
  overExact_ = false;
}

}  // namespace olvani
