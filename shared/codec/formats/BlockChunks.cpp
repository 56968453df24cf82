/*
 * Checks the chunk table of a parallel-compressed payload, and splits a chunk into byte planes or
 * joins it again. The table reader only turns sizes into offsets; it neither decompresses nor
 * unshuffles, and leaves the flags for its caller to act on. The two shuffle functions share one
 * argument check and keep no state.
 */
#include "shared/codec/formats/BlockChunks.h"

#include <algorithm>
#include <cstring>

#include "shared/foundation/Bytes.h"

namespace olvani {

std::size_t wq_read_block_chunks(const std::uint8_t* payload, std::size_t payload_length, std::size_t raw_length,
                                 WQBlockChunk* entries, std::size_t entry_capacity) {
  if (!payload || !entries || raw_length < 1 || raw_length > wq_block_raw_max || payload_length < 4) return 0;
  const std::size_t n = loadBE32(payload);
  // Rounds up: 2,500,000 raw bytes need 3 chunks, two of 1,048,576 and a last one of 402,848.
  const std::size_t expected = (raw_length + wq_block_chunk_size - 1) / wq_block_chunk_size;
  if (n < 2 || n != expected || n > wq_block_chunks_max || n > entry_capacity) return 0;
  // The table must fit before the loop reads from it; for 3 chunks it ends at byte 40, where the
  // first stored chunk begins.
  if (payload_length > raw_length || 4 + 12 * n > payload_length) return 0;
  // Entries gather here first, so a bad chunk late in the table leaves the caller's array as it
  // was.
  WQBlockChunk checked[wq_block_chunks_max];
  std::size_t raw_so_far = 0;
  std::size_t stored_so_far = 4 + 12 * n;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t* entry = payload + 4 + 12 * i;
    const std::size_t raw_size = std::min(raw_length - raw_so_far, wq_block_chunk_size);
    const std::size_t stated_raw = loadBE32(entry);
    const std::size_t stored_size = loadBE32(entry + 4);
    const std::uint32_t flags = loadBE32(entry + 8);
    if (stated_raw != raw_size || stored_size == 0 || stored_size > raw_size) return 0;
    // A shuffle bit counts only together with LZ4, and mode 1 only together with the shuffle bit,
    // so 2, 4, 5 and 6 are refused.
    if (flags != 0 && flags != 1 && flags != 3 && flags != 7) return 0;
    // stored_so_far never passes payload_length, so this subtraction cannot wrap.
    if (stored_size > payload_length - stored_so_far) return 0;
    // An uncompressed chunk has exactly its raw size; a compressed one must be strictly smaller.
    if (flags == 0 ? stored_size != raw_size : stored_size >= raw_size) return 0;
    checked[i] = {static_cast<std::uint32_t>(raw_so_far), static_cast<std::uint32_t>(raw_size),
                  static_cast<std::uint32_t>(stored_so_far), static_cast<std::uint32_t>(stored_size), flags};
    raw_so_far += raw_size;
    stored_so_far += stored_size;
  }
  if (stored_so_far != payload_length || raw_so_far != raw_length) return 0;
  std::copy(checked, checked + n, entries);
  return n;
}

namespace {
bool shuffleArguments(const std::uint8_t* source, std::size_t length, const std::uint8_t* destination,
                      std::size_t destination_length, int mode) {
  if (!source || !destination || mode < 0 || mode > 1) return false;
  if (length < 1 || length > wq_block_chunk_size || destination_length < length) return false;
  const auto a = reinterpret_cast<std::uintptr_t>(source);
  const auto b = reinterpret_cast<std::uintptr_t>(destination);
  // Starts at least the length apart mean that the bytes read and written do not overlap. The
  // shuffles need this, as they write to distant planes while later groups are still unread.
  return (a > b ? a - b : b - a) >= length;
}
}  // namespace

int wq_shuffle_block_bytes(const std::uint8_t* source, std::size_t source_length, std::uint8_t* destination,
                           std::size_t destination_length, int mode) {
  if (!shuffleArguments(source, source_length, destination, destination_length, mode)) return 0;
  const std::size_t q = source_length / 4;
  std::uint8_t* p0 = destination;
  std::uint8_t* p1 = destination + q;
  std::uint8_t* p2 = destination + 2 * q;
  std::uint8_t* p3 = destination + 3 * q;
  // The mask switches the XOR without a branch in the loop. In mode 1 the hex group 10 12 13 FF
  // goes to the planes as 10, 02, 03, FF; in mode 0 it goes unchanged.
  const std::uint8_t mask = mode == 1 ? 0xFF : 0x00;
  for (std::size_t g = 0; g < q; ++g) {
    const std::uint8_t* s = source + 4 * g;
    const std::uint8_t s0 = s[0];
    p0[g] = s0;
    p1[g] = s[1] ^ (s0 & mask);
    p2[g] = s[2] ^ (s0 & mask);
    p3[g] = s[3];
  }
  // For 10 bytes q is 2, so the planes fill bytes 0 to 7 and the last two bytes keep their places.
  std::memcpy(destination + 4 * q, source + 4 * q, source_length % 4);
  return 1;
}

int wq_unshuffle_block_bytes(const std::uint8_t* source, std::size_t source_length, std::uint8_t* destination,
                             std::size_t destination_length, int mode) {
  if (!shuffleArguments(source, source_length, destination, destination_length, mode)) return 0;
  const std::size_t q = source_length / 4;
  const std::uint8_t* p0 = source;
  const std::uint8_t* p1 = source + q;
  const std::uint8_t* p2 = source + 2 * q;
  const std::uint8_t* p3 = source + 3 * q;
  const std::uint8_t mask = mode == 1 ? 0xFF : 0x00;
  for (std::size_t g = 0; g < q; ++g) {
    std::uint8_t* d = destination + 4 * g;
    // Plane 0 is stored plain in both modes, so it is at hand to undo the XOR of the next two: 02
    // with 10 gives 12 again.
    const std::uint8_t s0 = p0[g];
    d[0] = s0;
    d[1] = p1[g] ^ (s0 & mask);
    d[2] = p2[g] ^ (s0 & mask);
    d[3] = p3[g];
  }
  std::memcpy(destination + 4 * q, source + 4 * q, source_length % 4);
  return 1;
}

}  // namespace olvani
