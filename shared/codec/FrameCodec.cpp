#include "shared/codec/FrameCodec.h"

#include <cstring>
#include <limits>

#include "platform/compression/FramedLZ4.h"
#include "shared/codec/formats/FramePacket.h"
#include "shared/codec/formats/TileGeometry.h"
#include "shared/foundation/CorvelError.h"

namespace olvani {
namespace {

bool validSize(int width, int height) {
  return width >= 1 && height >= 1 && TileGeometry::validSize(width, height);
}

}  // namespace

Bytes FrameCodec::pack(const void* pixels, std::size_t bytesPerRow, int width, int height) {
  if (!validSize(width, height)) {
    throw CorvelError("Capture did not return supported BGRA pixels (maximum 5120 × 2880).");
  }
  if (pixels == nullptr) throw CorvelError("Empty captured frame.");
  Bytes packed(std::size_t(width) * std::size_t(height) * 4);
  if (wq_pack_bgra(packed.data(), packed.size(), static_cast<const std::uint8_t*>(pixels), bytesPerRow,
                   static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)) != 1) {
    throw CorvelError("Invalid capture stride.");
  }
  return packed;
}

Bytes FrameCodec::xorBytes(ByteView a, ByteView b) {
  if (a.size() != b.size()) throw CorvelError("Frame buffers differ in length.");
  Bytes out(a.size());
  wq_xor(out.data(), a.data(), b.data(), a.size());
  return out;
}

Bytes FrameCodec::encode(ByteView pixels, const std::optional<Previous>& previous, int width, int height,
                         std::uint64_t id) {
  if (!validSize(width, height) || pixels.size() != std::size_t(width) * std::size_t(height) * 4) {
    throw CorvelError("Invalid frame dimensions.");
  }
  // A delta against a picture of another shape would mean nothing, and the decoder refuses it.
  const bool delta =
      previous && previous->width == width && previous->height == height && previous->pixels.size() == pixels.size();
  Bytes difference;
  if (delta) difference = xorBytes(pixels, previous->pixels);
  const ByteView source = delta ? ByteView(difference) : pixels;

  // The payload goes straight behind the header; an LZ4 output no smaller than the source costs
  // one failed call and the stored pixels instead.
  Bytes packet(wq_frame_header_size + source.size());
  const std::size_t compressed =
      platform::FramedLZ4::encode(packet.data() + wq_frame_header_size, source.size(), source.data(), source.size());
  const bool lz4 = compressed > 0 && compressed < source.size();
  std::uint16_t codec = 0;
  if (lz4) {
    codec = wq_frame_codec_lz4 | (delta ? wq_frame_codec_delta : 0);
    packet.resize(wq_frame_header_size + compressed);
  } else {
    // An uncompressed packet never carries a delta: the pixels themselves are as large.
    std::memcpy(packet.data() + wq_frame_header_size, pixels.data(), pixels.size());
  }
  const WQFrameHeader header{codec,
                             static_cast<std::uint32_t>(width),
                             static_cast<std::uint32_t>(height),
                             id,
                             static_cast<std::uint32_t>(pixels.size()),
                             static_cast<std::uint32_t>(packet.size() - wq_frame_header_size)};
  if (wq_write_header(packet.data(), wq_frame_header_size, &header) != 1) {
    throw CorvelError("Could not encode frame header.");
  }
  return packet;
}

DecodedFrame FrameCodec::decode(ByteView packet, const DecodedFrame* previous) {
  WQFrameHeader header{};
  if (wq_read_header(packet.data(), packet.size(), &header) != 1) {
    throw CorvelError("Rejected an invalid frame header.");
  }
  const bool expectsNone = previous && previous->id == std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t expected = previous ? previous->id + 1 : 1;
  if (expectsNone || header.id != expected) throw CorvelError("Frame sequence is out of order.");

  const ByteView payload = packet.subspan(wq_frame_header_size);
  Bytes pixels;
  if (header.codec & wq_frame_codec_lz4) {
    pixels.resize(header.raw_size);
    if (platform::FramedLZ4::decode(pixels.data(), pixels.size(), payload.data(), payload.size()) != header.raw_size) {
      throw CorvelError("Frame decompression failed.");
    }
  } else {
    pixels.assign(payload.begin(), payload.end());
  }
  if (header.codec & wq_frame_codec_delta) {
    // The baseline must be exactly the picture the delta was made against, byte count included.
    if (!previous || previous->width != int(header.width) || previous->height != int(header.height) ||
        previous->pixels.size() != header.raw_size) {
      throw CorvelError("A delta frame has no matching baseline.");
    }
    wq_xor(pixels.data(), pixels.data(), previous->pixels.data(), header.raw_size);
  }
  return DecodedFrame{header.id, int(header.width), int(header.height), std::move(pixels)};
}

}  // namespace olvani
