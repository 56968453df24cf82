/*
 * Writes and checks the header of a packet of exact tiles. Both directions apply valid_header,
 * which adds the payload size rules to the shared rules of packet_header. The reader goes on to
 * check the index table behind the header, and fills the caller's record only when everything has
 * passed.
 */
#include "shared/codec/formats/TileFormat.h"

#include <cstring>

#include "shared/codec/formats/PacketHeader.h"
#include "shared/codec/formats/TileGeometry.h"
#include "shared/foundation/Bytes.h"

namespace olvani {

namespace {
constexpr char tileMagic[] = "WQT2";
constexpr std::uint8_t tileFormatNumber = 2;

packet_header::Opening opening(const WQTileHeader& h) {
  return {static_cast<std::uint8_t>(h.mode), h.width, h.height, h.id, h.count};
}

bool valid_header(const WQTileHeader& header) {
  // The mode is compared at its full 16 bits before opening narrows it to a byte; otherwise 256
  // would pass as 0.
  if (header.mode > 3 || !packet_header::valid(opening(header), 3)) return false;
  const std::uint64_t raw = std::uint64_t{header.count} * TileGeometry::tileBytes;
  if (header.payload_size < 1 || header.payload_size > raw) return false;
  return (header.mode & wq_tile_mode_lz4) || header.payload_size == raw;
}
}  // namespace

int wq_write_tile_header(std::uint8_t* output, std::size_t output_length, const WQTileHeader* header) {
  if (!output || !header || output_length < wq_tile_header_size || !valid_header(*header)) return 0;
  packet_header::write(output, tileMagic, tileFormatNumber, opening(*header));
  storeBE32(output + 28, header->payload_size);
  return 1;
}

int wq_read_tile_header(const std::uint8_t* packet, std::size_t packet_length, WQTileHeader* header) {
  packet_header::Opening o{};
  if (!packet || !header || packet_length < wq_tile_header_size ||
      !packet_header::read(packet, tileMagic, tileFormatNumber, o)) {
    return 0;
  }
  const WQTileHeader read{o.width, o.height, o.count, loadBE32(packet + 28), o.id, o.mode};
  if (!valid_header(read)) return 0;
  // Summed in 64 bits: a payload size near 2^32 must not wrap the expected length.
  const std::uint64_t expected = wq_tile_header_size + 2 * std::uint64_t{read.count} + read.payload_size;
  // Three stored tiles, for example, need 32 + 6 + 98,304 = 98,342 bytes. This check also
  // guarantees that the table read below lies within the packet.
  if (expected != packet_length) return 0;
  const std::uint32_t tiles = TileGeometry::tiles(read.width, read.height);
  const std::uint8_t* table = packet + wq_tile_header_size;
  std::uint32_t previous = 0;
  for (std::uint32_t i = 0; i < read.count; ++i) {
    const std::uint32_t index = loadBE16(table + 2 * i);
    // Strictly rising indices rule out duplicates; the first has no predecessor, so it may be 0.
    // In a full packet, where the count equals the tiles, this leaves only the list 0, 1, 2 and so
    // on.
    if (index >= tiles || (i > 0 && index <= previous)) return 0;
    previous = index;
  }
  *header = read;
  return 1;
}

}  // namespace olvani
