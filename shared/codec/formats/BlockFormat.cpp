/*
 * Writes and checks the headers of block packets, checks the blocks inside a tile, and converts 16
 * colours to a palette block and back. A packet is a fixed header, a table with one entry per
 * tile, and the payload. Header and table are big-endian, the words of a tile little-endian. The
 * header reader checks the table but not the payload's contents; wq_validate_block_tile does that
 * for one tile of raw words.
 */
#include "shared/codec/formats/BlockFormat.h"

#include <algorithm>
#include <cstring>

#include "shared/codec/formats/PacketHeader.h"
#include "shared/codec/formats/TileGeometry.h"
#include "shared/foundation/Bytes.h"

namespace olvani {

namespace {
constexpr char blockMagic[] = "WQG3";
constexpr std::uint8_t blockFormatNumber = 3;
constexpr std::uint32_t blocksPerTile = 512;
// Words of block types 0...3.
constexpr std::uint32_t blockWords[4] = {2, 4, 6, 17};
// A two-colour block's indices are 0 or 1: no odd bit may be set.
constexpr std::uint32_t oddBits = 0xAAAAAAAAu;

packet_header::Opening opening(const WQBlockHeader& h) {
  return {static_cast<std::uint8_t>(h.mode), h.width, h.height, h.id, h.count};
}

bool valid(const WQBlockHeader& header) {
  // The mode is bounded before opening casts it to a byte, where a wider 256 would turn into 0 and
  // pass.
  if (header.mode > 5 || !packet_header::valid(opening(header), 5)) return false;
  const std::uint64_t count = header.count;
  if (header.raw_size % 4 != 0 || header.raw_size < count * wq_block_tile_words_min * 4 ||
      header.raw_size > count * wq_block_tile_words_max * 4) {
    return false;
  }
  if (header.payload_size < 1 || header.payload_size > header.raw_size) return false;
  // Modes 0 and 1 need a payload of exactly the raw size; modes 2 to 5 may have a smaller one.
  return header.mode > 1 || header.payload_size == header.raw_size;
}
}  // namespace

int wq_write_block_header(std::uint8_t* output, std::size_t output_length, const WQBlockHeader* header) {
  if (!output || !header || output_length < wq_block_header_size || !valid(*header)) return 0;
  packet_header::write(output, blockMagic, blockFormatNumber, opening(*header));
  storeBE32(output + 28, header->payload_size);
  storeBE32(output + 32, header->raw_size);
  // The reader refuses a packet with any other value here.
  storeBE32(output + 36, 0);
  return 1;
}

int wq_read_block_header(const std::uint8_t* packet, std::size_t packet_length, WQBlockHeader* header) {
  packet_header::Opening o{};
  if (!packet || !header || packet_length < wq_block_header_size ||
      !packet_header::read(packet, blockMagic, blockFormatNumber, o)) {
    return 0;
  }
  if (loadBE32(packet + 36) != 0) return 0;
  const WQBlockHeader read{o.width, o.height, o.count, loadBE32(packet + 32), loadBE32(packet + 28), o.id, o.mode};
  if (!valid(read)) return 0;
  // Summed in 64 bits so that no field can wrap the expected length.
  const std::uint64_t expected =
      wq_block_header_size + wq_block_entry_size * std::uint64_t{read.count} + read.payload_size;
  // This equality also keeps the entry loop below inside the packet.
  if (expected != packet_length) return 0;
  const std::uint32_t tiles = TileGeometry::tiles(read.width, read.height);
  const std::uint8_t* entry = packet + wq_block_header_size;
  std::uint64_t words = 0;
  std::uint32_t previous = 0;
  for (std::uint32_t i = 0; i < read.count; ++i, entry += wq_block_entry_size) {
    const std::uint32_t tile = loadBE32(entry);
    const std::uint32_t offset = loadBE32(entry + 4);
    const std::uint32_t count = loadBE32(entry + 8);
    // Strictly rising indices rule out duplicates. The first entry has no predecessor, so tile 0
    // is allowed there.
    if (tile >= tiles || (i > 0 && tile <= previous)) return 0;
    // Each offset must be the sum of the counts before it: tiles of 2,000 and 3,000 words have
    // offsets 0 and 2,000, and a raw size of 20,000 bytes.
    if (offset != words || count < wq_block_tile_words_min || count > wq_block_tile_words_max) return 0;
    previous = tile;
    words += count;
  }
  // The caller's header is filled only after this last check, so a refused packet leaves it
  // unchanged.
  if (words * 4 != read.raw_size) return 0;
  *header = read;
  return 1;
}

int wq_validate_block_tile(const std::uint8_t* tile, std::size_t byte_length) {
  if (!tile || byte_length % 4 != 0 || byte_length < wq_block_tile_words_min * 4 ||
      byte_length > wq_block_tile_words_max * 4) {
    return 0;
  }
  const std::size_t n = byte_length / 4;
  // Counts in words. The tile opens with one offset per block, so the first block starts at word
  // 512; if it is of type 0, the second must start at 514.
  std::size_t p = blocksPerTile;
  for (std::size_t b = 0; b < blocksPerTile; ++b) {
    if (loadLE32(tile + 4 * b) != p || p >= n) return 0;
    const std::uint32_t type = loadLE32(tile + 4 * p);
    // The type is bounded before it indexes blockWords, and p is below n here, so the difference
    // cannot wrap.
    if (type > 3 || n - p < blockWords[type]) return 0;
    if (type == 1 && (loadLE32(tile + 4 * (p + 3)) & oddBits) != 0) return 0;
    p += blockWords[type];
  }
  // Words left over after the last block make the tile invalid.
  return p == n ? 1 : 0;
}

// Collects colours in order of first appearance and gives pixel i a two-bit index at bit 2 * i. If
// only pixel 1 differs, the result is type 1, the two colours and the bits 4. Returns the words
// written; output needs room for 17.
int wq_encode_palette_block(const std::uint32_t* colours, std::uint32_t* output) {
  std::uint32_t palette[4] = {0, 0, 0, 0};
  int used = 0;
  std::uint32_t bits = 0;
  for (int i = 0; i < 16; ++i) {
    int index = 0;
    while (index < used && palette[index] != colours[i]) ++index;
    if (index == used) {
      // A fifth colour does not fit two-bit indices, so all 16 are stored as they are.
      if (used == 4) {
        output[0] = 3;
        std::copy(colours, colours + 16, output + 1);
        return 17;
      }
      palette[used++] = colours[i];
    }
    bits |= static_cast<std::uint32_t>(index) << (2 * i);
  }
  if (used == 1) {
    output[0] = 0;
    output[1] = palette[0];
    return 2;
  }
  if (used == 2) {
    output[0] = 1;
    output[1] = palette[0];
    output[2] = palette[1];
    output[3] = bits;
    return 4;
  }
  // Three or four colours; with three, the last palette word stays 0.
  output[0] = 2;
  std::copy(palette, palette + 4, output + 1);
  output[5] = bits;
  return 6;
}

int wq_decode_palette_block(const std::uint32_t* block, std::size_t word_count, std::uint32_t* colours) {
  if (!block || !colours || word_count < 1) return 0;
  const std::uint32_t type = block[0];
  if (type > 3 || word_count != blockWords[type]) return 0;
  switch (type) {
    case 0:
      std::fill(colours, colours + 16, block[1]);
      return 1;
    case 3:
      std::copy(block + 1, block + 17, colours);
      return 1;
    default: {
      const std::uint32_t bits = block[word_count - 1];
      // With two colours, index 2 would fetch the index word itself as a colour and index 3 would
      // read past the block.
      if (type == 1 && (bits & oddBits) != 0) return 0;
      for (int i = 0; i < 16; ++i) colours[i] = block[1 + ((bits >> (2 * i)) & 3)];
      return 1;
    }
  }
}

}  // namespace olvani
