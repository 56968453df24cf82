/*
 * Turns one exact-pixel tile packet into a tile update that owns its tile numbers and refers to a
 * slot with the pixels. decode checks header, sequence and baseline, then fills the slot by LZ4 or
 * a plain copy, and records id and size last. resume overwrites that record, which decides what
 * the next packet must look like.
 */
#include "shared/codec/TileDecoder.h"

#include <cstring>
#include <limits>

#include "platform/compression/FramedLZ4.h"
#include "shared/codec/formats/TileFormat.h"
#include "shared/codec/formats/TileGeometry.h"
#include "shared/foundation/CorvelError.h"

namespace olvani {

TileUpdate TileDecoder::decode(ByteView packet) {
  WQTileHeader header{};
  if (wq_read_tile_header(packet.data(), packet.size(), &header) != 1) throw CorvelError("Invalid tile packet.");
  if (lastID_ == std::numeric_limits<std::uint64_t>::max() || header.id != lastID_ + 1) {
    throw CorvelError("Tile sequence is out of order.");
  }
  const bool full = header.mode & wq_tile_mode_full;
  const int width = static_cast<int>(header.width);
  const int height = static_cast<int>(header.height);
  // lastID_ is 0 in a fresh decoder, so its first packet, id 1, must be full.
  if (!full && (lastID_ == 0 || width != width_ || height != height_)) {
    throw CorvelError("Tile update has no matching display baseline.");
  }
  const std::size_t raw = std::size_t{header.count} * TileGeometry::tileBytes;
  auto& slot = prepareSlot(slots_, header.id, raw);

  const std::uint8_t* table = packet.data() + wq_tile_header_size;
  std::vector<std::uint16_t> indices(header.count);
  for (std::uint32_t i = 0; i < header.count; ++i) indices[i] = loadBE16(table + 2 * i);

  const std::uint8_t* payload = table + 2 * std::size_t{header.count};
  if (header.mode & wq_tile_mode_lz4) {
    // A shorter result is a failure too: the output must fill all `raw` bytes, or old slot
    // contents would show through.
    if (platform::FramedLZ4::decode(slot->bytes(), raw, payload, header.payload_size) != raw) {
      throw CorvelError("Tile decompression failed.");
    }
  } else {
    std::memcpy(slot->bytes(), payload, raw);
  }

  lastID_ = header.id;
  width_ = width;
  height_ = height;
  return TileUpdate(header.id, width, height, full, std::move(indices), slot);
}

void TileDecoder::resume(std::uint64_t after, int width, int height) {
  lastID_ = after;
  width_ = width;
  height_ = height;
}

void TileDecoder::resume(std::uint64_t after) {
  // A picture size of 0 by 0 matches no partial packet with real dimensions.
  resume(after, 0, 0);
}

}  // namespace olvani
