#include "shared/codec/FrameCodec.h"

#include <cstring>
#include <limits>
#include <memory>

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
  // Written whole by the XOR, so it needs no clearing first.
  std::unique_ptr<std::uint8_t[]> difference;
  if (delta) {
    difference = std::make_unique_for_overwrite<std::uint8_t[]>(pixels.size());
    wq_xor(difference.get(), pixels.data(), previous->pixels.data(), pixels.size());
  }
  const ByteView source = delta ? ByteView(difference.get(), pixels.size()) : pixels;

  // The LZ4 output area is exactly the source's size, and uninitialised: only the pages that
  // the compressed bytes reach are ever touched. An output no smaller than the source costs one
  // failed call and the stored pixels instead.
  const auto output = std::make_unique_for_overwrite<std::uint8_t[]>(source.size());
  const std::size_t compressed = platform::FramedLZ4::encode(output.get(), source.size(), source.data(), source.size());
  const bool lz4 = compressed > 0 && compressed < source.size();
  // An uncompressed packet never carries a delta: the pixels themselves are as large.
  const ByteView payload = lz4 ? ByteView(output.get(), compressed) : pixels;
  const std::uint16_t codec = lz4 ? wq_frame_codec_lz4 | (delta ? wq_frame_codec_delta : 0) : 0;
  Bytes packet(wq_frame_header_size + payload.size());
  std::memcpy(packet.data() + wq_frame_header_size, payload.data(), payload.size());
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
