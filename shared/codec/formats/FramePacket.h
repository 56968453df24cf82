// The whole-frame packet "WQ5K" and the byte work of the frame codec.
//
// Packet (big-endian): "WQ5K", 0x00 0x01 (format number), 0 (reserved), codec (bit 0 XOR delta
// against the previous picture, bit 1 LZ4 payload), width u32, height u32, frame id u64, raw
// size u32 (width x height x 4), payload size u32, then the payload: the packed BGRA pixels or
// their delta, stored or in one framed LZ4 stream. Nothing follows the payload.
#pragma once

#include <cstddef>
#include <cstdint>

namespace olvani {

// The header as the functions fill and read it, in host byte order. Only the low byte of
// `codec` goes on the wire.
struct WQFrameHeader {
  std::uint16_t codec;
  std::uint32_t width;
  std::uint32_t height;
  std::uint64_t id;
  std::uint32_t raw_size;
  std::uint32_t payload_size;
};

inline constexpr std::size_t wq_frame_header_size = 32;
inline constexpr std::uint16_t wq_frame_codec_delta = 1;
inline constexpr std::uint16_t wq_frame_codec_lz4 = 2;

// Writes the 32-byte header; returns 1, or 0 and writes nothing when a pointer is missing, the
// capacity is below 32 or the record breaks the header rule (size 1...5120 x 1...2880, codec
// 0...3, id not 0, raw size = width x height x 4, payload size 1...raw size and exactly the raw
// size without LZ4).
int wq_write_header(std::uint8_t* out, std::size_t capacity, const WQFrameHeader* header);

// Checks the header of a whole packet of `length` bytes (the rule above, and a length of
// exactly 32 + payload size) and fills the record; returns 1, or 0 with the record untouched.
int wq_read_header(const std::uint8_t* bytes, std::size_t length, WQFrameHeader* header);

// out[i] = a[i] XOR b[i] for i below count; `out` may be `a`. Checks nothing: all three must
// hold at least count bytes.
void wq_xor(std::uint8_t* out, const std::uint8_t* a, const std::uint8_t* b, std::size_t count);

// Copies `height` rows of width x 4 bytes, `stride` apart in the source, into packed rows.
// Returns 1, or 0 and copies nothing for sizes out of range, missing pointers, a stride below
// width x 4, a capacity below the packed size or a picture whose size overflows 64 bits.
int wq_pack_bgra(std::uint8_t* out, std::size_t capacity, const std::uint8_t* source, std::size_t stride,
                 std::uint32_t width, std::uint32_t height);

}  // namespace olvani
