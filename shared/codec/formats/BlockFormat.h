// The GPU block packet "WQG3" and its block tiles.
//
// Packet (big-endian): "WQG3", 0, 3, 0, mode (bit 0 full, the rest payload flags 0/2/4),
// width u32, height u32, frame id u64, count u32, payload size u32, raw size u32, 0 u32, then
// per tile its index, word offset and word count (u32 each), then the payload.
//
// Block tile: little-endian u32 words. Words 0...511 give each block's word offset from the
// tile start (512 for block 0, then back to back); block b covers the 4 x 4 pixels from
// ((b % 32) * 4, (b / 32) * 4). A block is 0 c (solid), 1 c0 c1 bits (two colours, 2-bit
// indices that must be 0 or 1), 2 c0 c1 c2 c3 bits (four colours) or 3 p0...p15 (raw); pixel
// i of a block is at (i % 4, i / 4). A colour is the pixel's B, G, R, A read as one
// little-endian word.
#pragma once

#include <cstddef>
#include <cstdint>

namespace olvani {

// The header as the functions fill and read it, in host byte order. Note that the record keeps
// the raw size before the payload size while the packet has them the other way round.
struct WQBlockHeader {
  std::uint32_t width;
  std::uint32_t height;
  std::uint32_t count;
  std::uint32_t raw_size;
  std::uint32_t payload_size;
  std::uint64_t id;
  std::uint16_t mode;
};

inline constexpr std::size_t wq_block_header_size = 40;
inline constexpr std::size_t wq_block_entry_size = 12;
inline constexpr std::uint32_t wq_block_tile_words_min = 1536;
inline constexpr std::uint32_t wq_block_tile_words_max = 9216;

// Writes the 40-byte header; 1, or 0 and nothing written when a pointer is missing, the output
// is shorter than 40 bytes or a header rule fails. The entry table and payload are the caller's.
int wq_write_block_header(std::uint8_t* output, std::size_t output_length, const WQBlockHeader* header);

// Checks the whole packet, header, exact length and entry table, and fills the header; 1, or 0
// with the header untouched.
int wq_read_block_header(const std::uint8_t* packet, std::size_t packet_length, WQBlockHeader* header);

// 1 when the bytes form exactly one valid block tile, else 0.
int wq_validate_block_tile(const std::uint8_t* tile, std::size_t byte_length);

// Writes one block's data for 16 colours and returns its word count (2, 4, 6 or 17). The
// output needs room for 17 words.
int wq_encode_palette_block(const std::uint32_t* colours, std::uint32_t* output);

// Decodes one block of `word_count` words into 16 colours; 1, or 0 when the count does not
// match the type or the block is invalid (colours untouched).
int wq_decode_palette_block(const std::uint32_t* block, std::size_t word_count, std::uint32_t* colours);

}  // namespace olvani
