#include "shared/codec/FrameCodec.h"

#include <cstring>
#include <limits>
#include <memory>
#include <utility>

#include "platform/compression/FramedLZ4.h"
#include "shared/codec/formats/FramePacket.h"
#include "shared/codec/formats/TileGeometry.h"
#include "shared/foundation/CorvelError.h"

namespace olvani {

Bytes FrameCodec::pack(const void* pixels, std::size_t bytesPerRow, int width, int height) {
  if (!TileGeometry::validSize(width, height)) {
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
  FrameCodec codec;
  const ByteView packet = codec.encodeFrame(pixels, previous, width, height, id);
  return Bytes(packet.begin(), packet.end());
}

DecodedFrame FrameCodec::decode(ByteView packet, const DecodedFrame* previous) {
  FrameCodec codec;
  DecodedFrame frame;
  codec.decodeFrame(packet, previous, frame);
  return frame;
}

ByteView FrameCodec::encodeFrame(ByteView pixels, const std::optional<Previous>& previous, int width, int height,
                                 std::uint64_t id) {
  if (!TileGeometry::validSize(width, height) || pixels.size() != std::size_t(width) * std::size_t(height) * 4) {
    throw CorvelError("Invalid frame dimensions.");
  }
  if (id == 0) throw CorvelError("Could not encode frame header.");
  // A delta against a picture of another shape would mean nothing, and the decoder refuses it.
  const bool delta =
      previous && previous->width == width && previous->height == height && previous->pixels.size() == pixels.size();
  // Working areas are never cleared: the XOR writes all of the difference, and of the packet
  // only the pages that the header and the compressed bytes reach are ever touched.
  if (delta) {
    if (difference_.size() < pixels.size()) difference_ = platform::PageMemory(pixels.size());
    wq_xor(difference_.data(), pixels.data(), previous->pixels.data(), pixels.size());
  }
  const ByteView source = delta ? ByteView(difference_.data(), pixels.size()) : pixels;
  if (packet_.size() < wq_frame_header_size + source.size()) {
    packet_ = platform::PageMemory(wq_frame_header_size + source.size());
  }

  // LZ4 writes straight behind the header, into an area exactly the source's size: an output no
  // smaller than the source costs one failed call and the stored pixels instead.
  std::uint8_t* payload = packet_.data() + wq_frame_header_size;
  const std::size_t compressed = platform::FramedLZ4::encode(payload, source.size(), source.data(), source.size());
  const bool lz4 = compressed > 0 && compressed < source.size();
  // An uncompressed packet never carries a delta: the pixels themselves are as large.
  if (!lz4) std::memcpy(payload, pixels.data(), pixels.size());
  const std::size_t payloadSize = lz4 ? compressed : pixels.size();
  const std::uint16_t codec = lz4 ? wq_frame_codec_lz4 | (delta ? wq_frame_codec_delta : 0) : 0;
  const WQFrameHeader header{codec, static_cast<std::uint32_t>(width),         static_cast<std::uint32_t>(height),
                             id,    static_cast<std::uint32_t>(pixels.size()), static_cast<std::uint32_t>(payloadSize)};
  if (wq_write_header(packet_.data(), wq_frame_header_size, &header) != 1) {
    throw CorvelError("Could not encode frame header.");
  }
  return ByteView(packet_.data(), wq_frame_header_size + payloadSize);
}

void FrameCodec::decodeFrame(ByteView packet, const DecodedFrame* previous, DecodedFrame& result) {
  WQFrameHeader header{};
  if (wq_read_header(packet.data(), packet.size(), &header) != 1) {
    throw CorvelError("Rejected an invalid frame header.");
  }
  const bool expectsNone = previous && previous->id == std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t expected = previous ? previous->id + 1 : 1;
  if (expectsNone || header.id != expected) throw CorvelError("Frame sequence is out of order.");

  // The picture is made in the spare buffer and handed over only once it is whole, so a failure
  // leaves the caller's frames as they were.
  const ByteView payload = packet.subspan(wq_frame_header_size);
  if (header.codec & wq_frame_codec_lz4) {
    if (spare_.size() != header.raw_size) spare_.resize(header.raw_size);
    if (platform::FramedLZ4::decode(spare_.data(), spare_.size(), payload.data(), payload.size()) != header.raw_size) {
      throw CorvelError("Frame decompression failed.");
    }
  } else {
    spare_.assign(payload.begin(), payload.end());
  }
  if (header.codec & wq_frame_codec_delta) {
    // The baseline must be exactly the picture the delta was made against, byte count included.
    if (!previous || previous->width != int(header.width) || previous->height != int(header.height) ||
        previous->pixels.size() != header.raw_size) {
      throw CorvelError("A delta frame has no matching baseline.");
    }
    wq_xor(spare_.data(), spare_.data(), previous->pixels.data(), header.raw_size);
  }
  result.id = header.id;
  result.width = int(header.width);
  result.height = int(header.height);
  std::swap(result.pixels, spare_);
}

}  // namespace olvani
