/*
 * Turns a block packet into a tile update: it checks header and sequence, reads the big-endian
 * entry table, decompresses the payload into a slot and validates each tile there. The stored id
 * and picture size are the baseline for the next packet, and change only after everything has
 * passed.
 */
#include "shared/codec/BlockDecoder.h"

#include <limits>

#include "shared/codec/formats/BlockFormat.h"
#include "shared/foundation/CorvelError.h"

namespace olvani {

TileUpdate BlockDecoder::decode(ByteView packet) {
  WQBlockHeader header{};
  // With id_ starting at 0, the first packet must carry id 1. The test against the maximum keeps
  // id_ + 1 from wrapping to 0.
  if (wq_read_block_header(packet.data(), packet.size(), &header) != 1 ||
      id_ == std::numeric_limits<std::uint64_t>::max() || header.id != id_ + 1) {
    throw CorvelError("Invalid GPU block packet or sequence.");
  }
  const bool full = header.mode & 1;
  const int width = static_cast<int>(header.width);
  const int height = static_cast<int>(header.height);
  if (!full && (id_ == 0 || width != width_ || height != height_)) {
    throw CorvelError("GPU update has no display baseline.");
  }
  auto& slot = prepareSlot(slots_, header.id, header.raw_size);

  // The entry table was checked whole by the header read: offsets run back to back from 0
  // and the word counts sum to the raw size, so every tile below lies inside the slot.
  const std::uint8_t* table = packet.data() + wq_block_header_size;
  // Three words per tile: its index, then its offset and length, both counted in 4-byte words. An
  // offset of 256 therefore means byte 1,024.
  std::vector<std::uint32_t> entries(3 * std::size_t{header.count});
  std::vector<std::uint16_t> indices(header.count);
  for (std::size_t i = 0; i < entries.size(); ++i) entries[i] = loadBE32(table + 4 * i);
  for (std::size_t k = 0; k < indices.size(); ++k) indices[k] = static_cast<std::uint16_t>(entries[3 * k]);

  const std::uint8_t* payload = table + wq_block_entry_size * std::size_t{header.count};
  decompressor_.decode(payload, header.payload_size, header.raw_size, header.mode, slot->bytes());
  for (std::size_t k = 0; k < indices.size(); ++k) {
    const std::size_t offset = std::size_t{entries[3 * k + 1]} * 4;
    const std::size_t length = std::size_t{entries[3 * k + 2]} * 4;
    if (wq_validate_block_tile(slot->bytes() + offset, length) != 1) {
      throw CorvelError("Rejected unsafe GPU block offsets or palette.");
    }
  }

  // Nothing above assigns these fields, so after a throw the same id is still the one expected.
  id_ = header.id;
  width_ = width;
  height_ = height;
  return TileUpdate(header.id, width, height, full, std::move(indices), slot, std::move(entries));
}

}  // namespace olvani
