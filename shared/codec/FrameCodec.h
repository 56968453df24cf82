// Whole-frame packets ("WQ5K"): one complete picture per packet as packed BGRA pixels,
// optionally replaced by its XOR difference to the previous picture, optionally compressed
// with LZ4.
//
// The frame-id sequence is the caller's: the encoder is handed the previous picture, the
// decoder the previous decoded frame. The static forms keep no state and may run on any thread,
// any number at once. A codec object keeps its working buffers between calls instead, so that a
// stream of 5K pictures works in memory that is already mapped; one thread at a time uses it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "platform/memory/PageMemory.h"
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

  FrameCodec() = default;
  FrameCodec(const FrameCodec&) = delete;
  FrameCodec& operator=(const FrameCodec&) = delete;

  // The packet `encode` makes, written into this codec's own buffers: the view stays valid until
  // the next call. Throws as `encode`.
  ByteView encodeFrame(ByteView pixels, const std::optional<Previous>& previous, int width, int height,
                       std::uint64_t id);

  // The frame `decode` makes, given to `result`. Its pixel buffer comes from the codec, which
  // takes `result`'s old one in exchange for the next call, so a receiver that keeps its last
  // frame and passes it as both `previous` and `result` decodes into two buffers, in turn,
  // however long it runs. Throws as `decode`; a failure leaves `result` and `previous` as they
  // were.
  void decodeFrame(ByteView packet, const DecodedFrame* previous, DecodedFrame& result);

 private:
  platform::PageMemory difference_;
  platform::PageMemory packet_;
  Bytes spare_;
};

}  // namespace olvani
