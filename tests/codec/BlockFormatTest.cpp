/*
 * Checks the block format at three levels: the 40-byte packet header with its entry table, the
 * tile with its 512 block offsets, and the single 16-pixel palette block. Valid input is written,
 * read or round-tripped, and the rejection tables mostly damage one detail of a valid sample. The
 * functions return 0 on rejection, and the tests also check that a rejected header leaves the
 * caller's output untouched.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "shared/codec/formats/BlockFormat.h"
#include "tests/codec/CodecTestSupport.h"

namespace olvani {
namespace {

// Bytes in a tile of solid blocks: 4 x (512 offsets + 512 x 2 words).
constexpr std::uint32_t smallest = 6144;
// Bytes in a tile of raw blocks: 4 x (512 offsets + 512 x 17 words).
constexpr std::uint32_t largest = 36'864;

struct HeaderCase {
  const char* name;
  // Field order is width, height, count, raw size, payload size, id, mode.
  WQBlockHeader header;
  bool valid;
};

// Mode bit 0 marks a full packet, which must list every 128 x 64 tile: 5120 x 2880 gives 40 x 45 =
// 1,800. Bits 2 and 4 are the compressed forms and may not be combined, so 6 fails. The bad raw
// sizes use mode 2 with a small payload, so the rule that a stored payload equals its raw size
// cannot be what rejects them.
const HeaderCase headerCases[] = {
    {"one stored tile", {128, 64, 1, smallest, smallest, 1, 0}, true},
    {"full stored", {256, 64, 2, smallest + largest, smallest + largest, 1, 1}, true},
    {"chunked full 5K", {5120, 2880, 1800, 1800 * largest, 1000, 1, 5}, true},
    {"one-stream partial", {5120, 2880, 3, 3 * smallest, 1, 2, 2}, true},
    {"mode 6", {128, 64, 1, smallest, smallest, 1, 6}, false},
    {"id 0", {128, 64, 1, smallest, smallest, 0, 0}, false},
    {"width 5121", {5121, 64, 1, smallest, smallest, 1, 0}, false},
    {"count 0", {128, 64, 0, smallest, smallest, 1, 0}, false},
    {"full without every tile", {256, 64, 1, smallest, smallest, 1, 1}, false},
    {"raw not a multiple of 4", {128, 64, 1, smallest + 2, 10, 1, 2}, false},
    {"raw below count x 6,144", {128, 64, 1, smallest - 4, 10, 1, 2}, false},
    {"raw above count x 36,864", {128, 64, 1, largest + 4, 10, 1, 2}, false},
    {"payload 0", {128, 64, 1, smallest, 0, 1, 2}, false},
    {"payload above raw", {128, 64, 1, smallest, smallest + 1, 1, 2}, false},
    {"stored payload not raw", {128, 64, 1, smallest, smallest - 4, 1, 0}, false},
};

TEST(BlockFormat, WriteBlockHeader_AppliesTheHeaderRulesAndOrdersSizesOnTheWire) {
  for (const auto& c : headerCases) {
    SCOPED_TRACE(c.name);
    // Four bytes more than a header, filled with a marker, to show that byte 40 is not written and
    // that a rejected header writes nothing at the start.
    std::uint8_t out[44];
    std::memset(out, 0xEE, sizeof out);
    ASSERT_EQ(wq_write_block_header(out, sizeof out, &c.header), c.valid ? 1 : 0);
    if (!c.valid) {
      EXPECT_EQ(out[0], 0xEE);
      continue;
    }
    EXPECT_EQ(std::memcmp(out, "WQG3\0\x03\0", 7), 0);
    EXPECT_EQ(out[7], c.header.mode);
    EXPECT_EQ(loadBE32(out + 24), c.header.count);
    // The wire puts the payload size before the raw size, the reverse of the struct.
    EXPECT_EQ(loadBE32(out + 28), c.header.payload_size);
    EXPECT_EQ(loadBE32(out + 32), c.header.raw_size);
    EXPECT_EQ(loadBE32(out + 36), 0u);
    EXPECT_EQ(out[40], 0xEE);
  }
  const WQBlockHeader ok = headerCases[0].header;
  std::uint8_t out[40];
  EXPECT_EQ(wq_write_block_header(out, 39, &ok), 0);
  EXPECT_EQ(wq_write_block_header(nullptr, 40, &ok), 0);
}

TEST(BlockFormat, ReadBlockHeader_ReadsWhatThePacketSays) {
  const Bytes packet = test::blockPacket(640, 128, 3, false, {2, 7}, {0, 3}, false);
  WQBlockHeader header{};
  ASSERT_EQ(wq_read_block_header(packet.data(), packet.size(), &header), 1);
  EXPECT_EQ(header.width, 640u);
  EXPECT_EQ(header.height, 128u);
  EXPECT_EQ(header.count, 2u);
  EXPECT_EQ(header.id, 3u);
  EXPECT_EQ(header.mode, 0);
  EXPECT_EQ(header.raw_size, header.payload_size);
  // Half the blocks are solid (2 words) and half raw (17 words), so a tile is 5,376 words and the
  // two tiles take 43,008 bytes.
  EXPECT_EQ(header.raw_size, 2u * 4 * (512 + 256 * 2 + 256 * 17));
}

// Changes one big-endian word of a valid two-tile packet.
Bytes patched(std::size_t offset, std::uint32_t value) {
  // Entries follow the header at byte 40. The first holds 2, 0, 1536 at bytes 40, 44 and 48; the
  // second holds 7, 1536, 1536 at bytes 52, 56 and 60. The picture has 5 x 2 tiles, so index 10 is
  // the first one out of range.
  Bytes packet = test::blockPacket(640, 128, 1, false, {2, 7}, {0}, false);
  storeBE32(packet.data() + offset, value);
  return packet;
}

TEST(BlockFormat, ReadBlockHeader_RejectsBadPacketsAndEntryTables) {
  struct Case {
    const char* name;
    Bytes packet;
  } cases[] = {
      {"shorter than a header", Bytes(39, 0)},
      {"reserved word not zero", patched(36, 1)},
      {"format bytes wrong", patched(4, 0x00020000)},
      {"trailing byte",
       [] {
         // Word 36 is already zero, so this patch just yields the valid packet to build on.
         Bytes p = patched(36, 0);
         p.push_back(0);
         return p;
       }()},
      {"tiles not rising", patched(52, 2)},
      {"tile equal to tiles", patched(52, 10)},
      {"first offset not 0", patched(44, 1)},
      {"second offset not the first count", patched(56, 1535)},
      {"word count below 1,536", patched(48, 1535)},
      {"word count above 9,216", patched(60, 9217)},
      {"counts do not sum to raw / 4",
       [] {
         Bytes p = patched(36, 0);
         storeBE32(p.data() + 32, loadBE32(p.data() + 32) + 4);
         return p;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The nines show whether a rejected packet wrote to the header.
    WQBlockHeader header{9, 9, 9, 9, 9, 9, 9};
    EXPECT_EQ(wq_read_block_header(c.packet.data(), c.packet.size(), &header), 0);
    EXPECT_EQ(header.width, 9u);
  }
}

TEST(BlockFormat, ValidateBlockTile_AcceptsSmallestLargestAndMixedTiles) {
  for (const auto& kinds : std::vector<std::vector<int>>{{0}, {3}, {0, 1, 2, 3}, {2, 2, 1}}) {
    const Bytes tile = test::littleEndianBytes(test::blockTile(kinds));
    EXPECT_EQ(wq_validate_block_tile(tile.data(), tile.size()), 1);
  }
  EXPECT_EQ(test::blockTile({0}).size(), 1536u);
  EXPECT_EQ(test::blockTile({3}).size(), 9216u);
}

TEST(BlockFormat, ValidateBlockTile_RejectsUnsafeTiles) {
  const std::vector<std::uint32_t> mixed = test::blockTile({0, 1});  // 512 + 256 x 2 + 256 x 4 words
  struct Case {
    const char* name;
    std::vector<std::uint32_t> words;
  } cases[] = {
      {"first offset not 512",
       [&] {
         auto w = mixed;
         w[0] = 511;
         return w;
       }()},
      {"offsets overlap",
       [&] {
         auto w = mixed;
         // Block 0 is solid and fills words 512 and 513, so block 1 must start at exactly 514. One
         // less overlaps it and one more leaves a gap.
         w[1] -= 1;
         return w;
       }()},
      {"offsets skip",
       [&] {
         auto w = mixed;
         w[1] += 1;
         return w;
       }()},
      {"four bytes after block 511",
       [&] {
         auto w = mixed;
         w.push_back(0);
         return w;
       }()},
      {"type 4 block",
       [&] {
         auto w = mixed;
         w[512] = 4;
         return w;
       }()},
      {"odd bit in a two-colour block",
       [&] {
         auto w = mixed;
         // Block 1 holds its type, two colours and then the index word, with two bits per pixel.
         // Two colours need just the low bit of each pair, so 0x2, the high bit of pixel 0, is not
         // allowed.
         w[w[1] + 3] |= 0x2;
         return w;
       }()},
      {"last block runs past the end",
       [&] {
         auto w = mixed;
         // Block 511 is two-colour and owns the tile's last 4 words; type 3 claims 17, which is 13
         // too many.
         w[w[511]] = 3;
         return w;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes tile = test::littleEndianBytes(c.words);
    EXPECT_EQ(wq_validate_block_tile(tile.data(), tile.size()), 0);
  }
  const Bytes tile = test::littleEndianBytes(mixed);
  // Two bytes short, the length is no longer a whole number of words.
  EXPECT_EQ(wq_validate_block_tile(tile.data(), tile.size() - 2), 0);
  EXPECT_EQ(wq_validate_block_tile(nullptr, tile.size()), 0);
}

// Palette colours are stored in order of first appearance, and pixel i has its index at bits 2i
// and 2i + 1. With d, c, b, a, the first four pixels give 0 + (1 << 2) + (2 << 4) + (3 << 6) =
// 0xE4, and the remaining a pixels fill the word with ones. Each form is also decoded back to the
// same pixels.
TEST(BlockFormat, EncodePaletteBlock_ChoosesTheSmallestForm) {
  const std::uint32_t a = 0xFF102030, b = 0xFF405060, c = 0xFF708090, d = 0xFFA0B0C0, e = 0xFFD0E0F0;
  struct Case {
    const char* name;
    std::vector<std::uint32_t> pixels;
    std::vector<std::uint32_t> words;
  } cases[] = {
      {"one colour", std::vector<std::uint32_t>(16, a), {0, a}},
      {"two colours", {a, b, a, b, a, b, a, b, a, b, a, b, a, b, a, b}, {1, a, b, 0x44444444}},
      {"three colours carry 0 fourth",
       {a, b, a, c, a, a, a, a, a, a, a, a, a, a, a, a},
       {2, a, b, c, 0, (1u << 2) | (2u << 6)}},
      {"four colours", {d, c, b, a, a, a, a, a, a, a, a, a, a, a, a, a}, {2, d, c, b, a, 0xFFFFFFE4}},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    std::uint32_t out[17];
    ASSERT_EQ(wq_encode_palette_block(t.pixels.data(), out), static_cast<int>(t.words.size()));
    EXPECT_EQ(std::vector<std::uint32_t>(out, out + t.words.size()), t.words);
    std::uint32_t back[16];
    ASSERT_EQ(wq_decode_palette_block(out, t.words.size(), back), 1);
    EXPECT_EQ(std::vector<std::uint32_t>(back, back + 16), t.pixels);
  }
  // A fifth colour does not fit the palette, so the block becomes type 3 followed by its 16 pixels
  // unchanged, 17 words in all.
  std::vector<std::uint32_t> five(16, a);
  five[3] = b, five[4] = c, five[5] = d, five[15] = e;
  std::uint32_t out[17];
  ASSERT_EQ(wq_encode_palette_block(five.data(), out), 17);
  EXPECT_EQ(out[0], 3u);
  EXPECT_EQ(std::vector<std::uint32_t>(out + 1, out + 17), five);
}

// The word count must match the type exactly: 2 for solid, 4 for two colours, 17 for raw. The raw
// case is filled with 3 so that its first word reads as type 3 while the block is one word short.
TEST(BlockFormat, DecodePaletteBlock_RejectsMismatchedBlocks) {
  struct Case {
    const char* name;
    std::vector<std::uint32_t> words;
  } cases[] = {
      {"solid with 3 words", {0, 1, 2}},
      {"two colours with 6 words", {1, 1, 2, 0, 0, 0}},
      {"odd bit in two colours", {1, 1, 2, 2}},
      {"raw with 16 words", std::vector<std::uint32_t>(16, 3)},
      {"type 4", {4, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint32_t colours[16] = {};
    EXPECT_EQ(wq_decode_palette_block(c.words.data(), c.words.size(), colours), 0);
  }
}

}  // namespace
}  // namespace olvani
