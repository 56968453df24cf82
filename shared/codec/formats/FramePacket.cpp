/*
 * Fills and checks the fixed header in front of a whole-frame payload, and does two byte jobs on
 * pictures: XOR of two buffers and packing of strided rows. Writing and reading share one rule,
 * valid, so the writer refuses any record whose fields the reader would refuse. No state is kept
 * between calls.
 */
#include "shared/codec/formats/FramePacket.h"

#include <cstring>
#include <limits>

#include "shared/codec/formats/PacketHeader.h"
#include "shared/codec/formats/TileGeometry.h"
#include "shared/foundation/Bytes.h"

namespace olvani {
namespace {

constexpr char frameMagic[] = "WQ5K";
constexpr std::uint8_t frameFormatNumber = 1;

// The frame packet opens like the tile packets, with the raw size where they keep the count.
packet_header::Opening opening(const WQFrameHeader& h) {
  return {static_cast<std::uint8_t>(h.codec), h.width, h.height, h.id, h.raw_size};
}

bool valid(const WQFrameHeader& h) {
  // The size check has to come first: within 5120 x 2880 the 32-bit product below is at most
  // 58,982,400 and cannot wrap.
  if (!TileGeometry::validSize(h.width, h.height) || h.codec > 3 || h.id == 0) return false;
  if (h.raw_size != h.width * h.height * 4) return false;
  if (h.payload_size < 1 || h.payload_size > h.raw_size) return false;
  return (h.codec & wq_frame_codec_lz4) != 0 || h.payload_size == h.raw_size;
}

}  // namespace

int wq_write_header(std::uint8_t* out, std::size_t capacity, const WQFrameHeader* header) {
  if (out == nullptr || header == nullptr || capacity < wq_frame_header_size || !valid(*header)) return 0;
  packet_header::write(out, frameMagic, frameFormatNumber, opening(*header));
  storeBE32(out + 28, header->payload_size);
  return 1;
}

int wq_read_header(const std::uint8_t* bytes, std::size_t length, WQFrameHeader* header) {
  packet_header::Opening o{};
  if (bytes == nullptr || header == nullptr || length < wq_frame_header_size ||
      !packet_header::read(bytes, frameMagic, frameFormatNumber, o)) {
    return 0;
  }
  // The codec byte is read whole, so a value above 3 fails the rule.
  const WQFrameHeader read{o.mode, o.width, o.height, o.id, o.count, loadBE32(bytes + 28)};
  // Header and payload must fill the packet exactly, so a payload size of 100 needs a length of
  // 132.
  if (!valid(read) || std::uint64_t{read.payload_size} + wq_frame_header_size != length) return 0;
  *header = read;
  return 1;
}

void wq_xor(std::uint8_t* out, const std::uint8_t* a, const std::uint8_t* b, std::size_t count) {
  std::size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    std::uint64_t x, y;
    // Copying through memcpy allows any alignment, and both words are loaded before the store, so
    // out may be a. With 13 bytes, one round covers bytes 0...7 and the loop below bytes 8...12.
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    x ^= y;
    std::memcpy(out + i, &x, 8);
  }
  for (; i < count; ++i) out[i] = static_cast<std::uint8_t>(a[i] ^ b[i]);
}

int wq_pack_bgra(std::uint8_t* out, std::size_t capacity, const std::uint8_t* source, std::size_t stride,
                 std::uint32_t width, std::uint32_t height) {
  if (out == nullptr || source == nullptr || !TileGeometry::validSize(width, height)) return 0;
  const std::size_t row = std::size_t{width} * 4;
  if (stride < row || capacity < row * height) return 0;
  // The height is at least 1 by now, so the division is defined; the bound keeps y * stride from
  // wrapping.
  if (stride > std::numeric_limits<std::uint64_t>::max() / height) return 0;
  for (std::size_t y = 0; y < height; ++y) std::memcpy(out + y * row, source + y * stride, row);
  return 1;
}

}  // namespace olvani
