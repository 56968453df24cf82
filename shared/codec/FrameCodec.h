// Whole-frame packets ("WQ5K"): one complete picture per packet as packed BGRA pixels,
// optionally replaced by its XOR difference to the previous picture, optionally compressed
// with LZ4.
//
// The codec keeps no state: the encoder is handed the previous picture, the decoder the
// previous decoded frame, and the frame-id sequence is the caller's. Any thread, any number of
// calls at once on different buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "shared/foundation/Bytes.h"

namespace olvani {

// One decoded picture: `pixels` holds exactly width x height x 4 packed BGRA bytes.
struct DecodedFrame {
  std::uint64_t id = 0;
  int width = 0;
  int height = 0;
  Bytes pixels;
};

class FrameCodec {
 public:
  // Larger than any frame packet (a 5K picture stored is 32 + 58,982,400 bytes).
  static constexpr std::int64_t maximumPacket = 66'387'968;

  // The picture encoded just before, which a delta is made against.
  struct Previous {
    ByteView pixels;
    int width = 0;
    int height = 0;
  };

  // The packed pixels of a BGRA picture whose rows lie `bytesPerRow` apart. Throws "Capture did
  // not return supported BGRA pixels (maximum 5120 × 2880).", "Empty captured frame." or
  // "Invalid capture stride.".
  static Bytes pack(const void* pixels, std::size_t bytesPerRow, int width, int height);

  // The complete packet of frame `id`. A delta is made only against a previous picture of the
  // same width and height; anything else gives a key frame. Throws "Invalid frame dimensions."
  // (size out of range, or not width x height x 4 pixel bytes) or "Could not encode frame
  // header." (id 0).
  static Bytes encode(ByteView pixels, const std::optional<Previous>& previous, int width, int height,
                      std::uint64_t id);

  // The picture of one packet; `previous` is the result for the id one lower (null before the
  // first). Throws "Rejected an invalid frame header.", "Frame sequence is out of order.",
  // "Frame decompression failed." or "A delta frame has no matching baseline.".
  static DecodedFrame decode(ByteView packet, const DecodedFrame* previous);

  // The byte-wise XOR of two buffers of the same length; other lengths are refused with
  // "Frame buffers differ in length.".
  static Bytes xorBytes(ByteView a, ByteView b);
};

}  // namespace olvani
