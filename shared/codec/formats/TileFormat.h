// Header functions of the exact-pixel tile packet "WQT2".
//
// Packet (big-endian): "WQT2", 0, 2, 0, mode (bit 0 full, bit 1 LZ4 payload), width u32,
// height u32, frame id u64, count u32, payload size u32, then count u16 tile indices and the
// payload: count exact tiles of 32,768 bytes, stored or in one framed LZ4 stream.
#pragma once

#include <cstddef>
#include <cstdint>

namespace olvani {

// The header as the functions fill and read it, in host byte order.
struct WQTileHeader {
  std::uint32_t width;
  std::uint32_t height;
  std::uint32_t count;
  std::uint32_t payload_size;
  std::uint64_t id;
  std::uint16_t mode;
};

inline constexpr std::size_t wq_tile_header_size = 32;
inline constexpr std::uint16_t wq_tile_mode_full = 1;
inline constexpr std::uint16_t wq_tile_mode_lz4 = 2;

// Writes the 32-byte header; returns 1, or 0 and writes nothing when a pointer is missing, the
// output is shorter than 32 bytes or the header breaks a header rule. The index table and
// payload are the caller's to write behind it.
int wq_write_tile_header(std::uint8_t* output, std::size_t output_length, const WQTileHeader* header);

// Checks a whole packet (header rules, exact length, strictly rising indices below the tile
// count) and fills the header; returns 1, or 0 with the header untouched.
int wq_read_tile_header(const std::uint8_t* packet, std::size_t packet_length, WQTileHeader* header);

}  // namespace olvani
