// The chunk table of parallel-compressed payloads and the byte-plane shuffle of their chunks.
//
// Chunk table (big-endian u32): chunk count n (2...64, exactly ceil(raw size / 1 MiB)), then per
// chunk its raw size (1 MiB, the last one the remainder), stored size and chunk flags (0 stored,
// 1 LZ4, 3 LZ4 of the mode-0 shuffle, 7 LZ4 of the mode-1 shuffle), then the stored chunks back
// to back in chunk order.
#pragma once

#include <cstddef>
#include <cstdint>

namespace olvani {

// One table entry after checking.
struct WQBlockChunk {
  std::uint32_t raw_offset;
  std::uint32_t raw_size;
  // From the start of the payload: the first stored chunk is at 4 + 12 x n.
  std::uint32_t stored_offset;
  std::uint32_t stored_size;
  std::uint32_t flags;
};

inline constexpr std::size_t wq_block_chunk_size = 1'048'576;
inline constexpr std::size_t wq_block_chunks_max = 64;
inline constexpr std::size_t wq_block_raw_max = 66'355'200;
inline constexpr std::uint32_t wq_chunk_lz4 = 1;
inline constexpr std::uint32_t wq_chunk_shuffled = 2;
inline constexpr std::uint32_t wq_chunk_shuffle_mode1 = 4;

// Checks the chunk table at the start of a payload against the raw length and fills one entry
// per chunk; returns the chunk count n, or 0 with the entries untouched when the table is invalid.
std::size_t wq_read_block_chunks(const std::uint8_t* payload, std::size_t payload_length, std::size_t raw_length,
                                 WQBlockChunk* entries, std::size_t entry_capacity);

// Byte-plane shuffle of 1...1 MiB: the q = length / 4 groups of 4 bytes become four planes of q
// bytes (mode 1 stores planes 1 and 2 XOR plane 0); the last length % 4 bytes are copied. Returns
// 1, or 0 for a mode above 1, a destination shorter than the source, a length outside 1...1 MiB,
// a missing pointer, or ranges whose starts are less than the length apart.
int wq_shuffle_block_bytes(const std::uint8_t* source, std::size_t source_length, std::uint8_t* destination,
                           std::size_t destination_length, int mode);
// The exact inverse, with the same checks.
int wq_unshuffle_block_bytes(const std::uint8_t* source, std::size_t source_length, std::uint8_t* destination,
                             std::size_t destination_length, int mode);

}  // namespace olvani
