#include "shared/codec/formats/TileFormat.h"

#include <cstring>

#include "shared/codec/formats/TileGeometry.h"
#include "shared/foundation/Bytes.h"

namespace olvani {

namespace {
constexpr std::uint8_t magic[4] = {'W', 'Q', 'T', '2'};

bool valid_header(const WQTileHeader& header) {
  if (!TileGeometry::validSize(header.width, header.height) || header.id == 0 || header.mode > 3) return false;
  const std::uint32_t tiles = TileGeometry::tiles(header.width, header.height);
  if (header.count < 1 || header.count > tiles) return false;
  if ((header.mode & wq_tile_mode_full) && header.count != tiles) return false;
  const std::uint64_t raw = std::uint64_t{header.count} * TileGeometry::tileBytes;
  if (header.payload_size < 1 || header.payload_size > raw) return false;
  return (header.mode & wq_tile_mode_lz4) || header.payload_size == raw;
}
}  // namespace

int wq_write_tile_header(std::uint8_t* output, std::size_t output_length, const WQTileHeader* header) {
  if (!output || !header || output_length < wq_tile_header_size || !valid_header(*header)) return 0;
  std::memcpy(output, magic, 4);
  output[4] = 0;
  output[5] = 2;
  output[6] = 0;
  output[7] = static_cast<std::uint8_t>(header->mode);
  storeBE32(output + 8, header->width);
  storeBE32(output + 12, header->height);
  storeBE64(output + 16, header->id);
  storeBE32(output + 24, header->count);
  storeBE32(output + 28, header->payload_size);
  return 1;
}

int wq_read_tile_header(const std::uint8_t* packet, std::size_t packet_length, WQTileHeader* header) {
  if (!packet || !header || packet_length < wq_tile_header_size) return 0;
  if (std::memcmp(packet, magic, 4) != 0 || packet[4] != 0 || packet[5] != 2 || packet[6] != 0) return 0;
  WQTileHeader read{};
  read.mode = packet[7];
  read.width = loadBE32(packet + 8);
  read.height = loadBE32(packet + 12);
  read.id = loadBE64(packet + 16);
  read.count = loadBE32(packet + 24);
  read.payload_size = loadBE32(packet + 28);
  if (!valid_header(read)) return 0;
  // Summed in 64 bits: a payload size near 2^32 must not wrap the expected length.
  const std::uint64_t expected = wq_tile_header_size + 2 * std::uint64_t{read.count} + read.payload_size;
  if (expected != packet_length) return 0;
  const std::uint32_t tiles = TileGeometry::tiles(read.width, read.height);
  const std::uint8_t* table = packet + wq_tile_header_size;
  std::uint32_t previous = 0;
  for (std::uint32_t i = 0; i < read.count; ++i) {
    const std::uint32_t index = loadBE16(table + 2 * i);
    if (index >= tiles || (i > 0 && index <= previous)) return 0;
    previous = index;
  }
  *header = read;
  return 1;
}

}  // namespace olvani
