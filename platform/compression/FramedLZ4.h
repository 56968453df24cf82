// The platform compression library's LZ4 algorithm in its framed byte format, as one-shot
// buffer calls.
//
// A stream is a sequence of blocks, each opened by a 4-byte magic:
//   "bv41" compressed block: decoded size (u32 little-endian), encoded size (u32 little-endian),
//          then one LZ4 block, which may match into the decoded bytes of the blocks before it;
//   "bv4-" stored block: size (u32 little-endian), then the bytes;
//   "bv4$" end of stream; nothing may follow it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace olvani::platform {

class FramedLZ4 {
 public:
  // Bytes a one-block stream adds around its LZ4 block: the block header and the end marker.
  static constexpr std::size_t frameOverhead = 16;
  // The largest source one encode call takes (the size fields are 32-bit, liblz4 stops below).
  static constexpr std::size_t maximumSource = 0x7E000000;

  // Bytes of scratch that encode wants per concurrent caller (one per worker). The scratch
  // must be aligned as operator new aligns.
  static std::size_t encodeScratchSize();
  // Decoding needs no scratch.
  static constexpr std::size_t decodeScratchSize() { return 0; }

  // Writes the framed form of `length` source bytes into `destination` and returns its size,
  // or 0 when it does not fit `capacity` (or the source is empty or too large). Without
  // scratch a per-thread state is used. Source and destination must not overlap.
  static std::size_t encode(std::uint8_t* destination, std::size_t capacity, const std::uint8_t* source,
                            std::size_t length, void* scratch = nullptr);

  // Decodes one whole stream into `destination` and returns the bytes produced, or 0 on any
  // failure: unknown magic, truncated header or data, an LZ4 error, output that would pass
  // `capacity`, a missing end marker or bytes after it. Unlike a call that stops at the
  // capacity, an over-long stream never passes as one of exactly the capacity's length.
  static std::size_t decode(std::uint8_t* destination, std::size_t capacity, const std::uint8_t* source,
                            std::size_t length);
};

}  // namespace olvani::platform
