/*
 * Wraps liblz4's block calls in a framed stream. Encoding writes a single block, compressed or
 * stored, whichever is shorter, and then the end marker. Decoding walks any number of blocks,
 * checking the sizes in a header against what is left of both buffers before it touches the data.
 * Both return 0 for failure, so a stream that decodes to no bytes looks the same as a bad one.
 */
#include "platform/compression/FramedLZ4.h"

#include <lz4.h>

#include <algorithm>
#include <cstring>

namespace olvani::platform {

namespace {
constexpr std::uint8_t compressedMagic[4] = {'b', 'v', '4', '1'};
constexpr std::uint8_t storedMagic[4] = {'b', 'v', '4', '-'};
constexpr std::uint8_t endMagic[4] = {'b', 'v', '4', '$'};
constexpr std::size_t compressedHeader = 12;
constexpr std::size_t storedHeader = 8;
// LZ4 matches reach at most 64 KiB back, so that much decoded output is the whole dictionary.
constexpr std::size_t dictionaryLimit = 64 * 1024;

std::uint32_t loadLE32(const std::uint8_t* p) {
  // Assembled byte by byte, so neither the host's byte order nor the alignment of p matters.
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
}
void storeLE32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
}
bool isMagic(const std::uint8_t* p, const std::uint8_t (&magic)[4]) {
  return std::memcmp(p, magic, 4) == 0;
}

void* threadState() {
  // One state per thread keeps concurrent callers apart; LZ4_compress_fast_extState resets it on
  // each call, so nothing carries over.
  thread_local LZ4_stream_t state;
  return &state;
}
}  // namespace

std::size_t FramedLZ4::encodeScratchSize() {
  return static_cast<std::size_t>(LZ4_sizeofState());
}

std::size_t FramedLZ4::encode(std::uint8_t* destination, std::size_t capacity, const std::uint8_t* source,
                              std::size_t length, void* scratch) {
  if (!destination || !source || length == 0 || length > maximumSource) return 0;
  int written = 0;
  if (capacity > frameOverhead) {
    // The clamp keeps room within int for the cast below, however large the capacity is.
    const std::size_t room = std::min(capacity - frameOverhead, maximumSource);
    written = LZ4_compress_fast_extState(scratch ? scratch : threadState(), reinterpret_cast<const char*>(source),
                                         reinterpret_cast<char*>(destination + compressedHeader),
                                         static_cast<int>(length), static_cast<int>(room), 1);
  }
  std::size_t framed = 0;
  // Compressed costs 12 + written and stored 8 + length, before the same end marker. For 100
  // bytes, written = 95 gives 107 against 108 and is kept; 96 ties and goes stored. A written of 0
  // means LZ4 had no room, yet the stored form may still fit.
  if (written > 0 && static_cast<std::size_t>(written) + 4 < length) {
    std::memcpy(destination, compressedMagic, 4);
    storeLE32(destination + 4, static_cast<std::uint32_t>(length));
    storeLE32(destination + 8, static_cast<std::uint32_t>(written));
    framed = compressedHeader + static_cast<std::size_t>(written);
  } else if (length + storedHeader + 4 <= capacity) {
    // Data that LZ4 cannot shrink travels stored, which is never longer than a compressed block.
    std::memcpy(destination, storedMagic, 4);
    storeLE32(destination + 4, static_cast<std::uint32_t>(length));
    std::memcpy(destination + storedHeader, source, length);
    framed = storedHeader + length;
  } else {
    return 0;
  }
  std::memcpy(destination + framed, endMagic, 4);
  return framed + 4;
}

std::size_t FramedLZ4::decode(std::uint8_t* destination, std::size_t capacity, const std::uint8_t* source,
                              std::size_t length) {
  if (!destination || !source) return 0;
  std::size_t in = 0;
  std::size_t out = 0;
  for (;;) {
    // Here in <= length and out <= capacity hold, so the unsigned subtractions in this loop cannot
    // wrap.
    if (length - in < 4) return 0;
    const std::uint8_t* block = source + in;
    if (isMagic(block, endMagic)) return in + 4 == length ? out : 0;
    if (isMagic(block, storedMagic)) {
      if (length - in < storedHeader) return 0;
      const std::size_t size = loadLE32(block + 4);
      // Compared by subtraction because adding an untested size could overflow. With 20 bytes
      // left, a stored block may claim at most 12.
      if (size > length - in - storedHeader || size > capacity - out) return 0;
      std::memcpy(destination + out, block + storedHeader, size);
      in += storedHeader + size;
      out += size;
    } else if (isMagic(block, compressedMagic)) {
      if (length - in < compressedHeader) return 0;
      const std::size_t decoded = loadLE32(block + 4);
      const std::size_t encoded = loadLE32(block + 8);
      if (encoded > length - in - compressedHeader || decoded > capacity - out) return 0;
      // Both sizes are passed to liblz4 as int, so they must stay below its limit.
      if (decoded > maximumSource || encoded > maximumSource) return 0;
      // The dictionary is the output just before this block: after 100000 bytes it is the last
      // 65536, starting at 34464; for the first block it is empty.
      const std::size_t dictionary = std::min(out, dictionaryLimit);
      const int produced = LZ4_decompress_safe_usingDict(
          reinterpret_cast<const char*>(block + compressedHeader), reinterpret_cast<char*>(destination + out),
          static_cast<int>(encoded), static_cast<int>(decoded),
          reinterpret_cast<const char*>(destination + out - dictionary), static_cast<int>(dictionary));
      // A block that yields fewer bytes than its header claims is refused too, since out advances
      // by the claimed size. Output already written stays in destination after a failure.
      if (produced < 0 || static_cast<std::size_t>(produced) != decoded) return 0;
      in += compressedHeader + encoded;
      out += decoded;
    } else {
      return 0;
    }
  }
}

}  // namespace olvani::platform
