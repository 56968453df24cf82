/*
 * Checks the C functions that write and read the 32-byte tile packet header. One table of header
 * values drives both directions: the writer must accept or refuse each row, and the reader must
 * return the accepted rows unchanged. A second table holds damaged packets for the reader, which
 * also checks the total length and the list of tile numbers. Both functions return 1 or 0, and the
 * tests expect the output to be left untouched on refusal.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "shared/codec/formats/TileFormat.h"
#include "tests/codec/CodecTestSupport.h"

namespace olvani {
namespace {

struct HeaderCase {
  const char* name;
  // Values are given in the order width, height, count, payload size, id, mode.
  WQTileHeader header;
  bool valid;
};

// Raw bytes of one tile: 128 x 64 pixels at 4 bytes each.
constexpr std::uint32_t tile = 32'768;

// In the mode, 1 stands for full and 2 for lz4, and 3 combines them. A stored payload must be
// exactly count x tile bytes, while an lz4 payload may be anything from 1 byte up to that size. A
// full header must count every tile: 256 x 64 has two, so a count of 1 is refused.
const HeaderCase headerCases[] = {
    {"one tile of 1 x 1", {1, 1, 1, tile, 1, 0}, true},
    {"full 5K stored", {5120, 2880, 1800, 1800 * tile, 9, 1}, true},
    {"partial lz4 small payload", {1920, 1080, 3, 1, 2, 2}, true},
    {"full lz4", {1920, 1080, 255, 1000, 2, 3}, true},
    {"width 0", {0, 1080, 1, tile, 1, 0}, false},
    {"width 5121", {5121, 1080, 1, tile, 1, 0}, false},
    {"height 0", {1920, 0, 1, tile, 1, 0}, false},
    {"height 2881", {1920, 2881, 1, tile, 1, 0}, false},
    {"id 0", {1920, 1080, 1, tile, 0, 0}, false},
    {"mode 4", {1920, 1080, 1, tile, 1, 4}, false},
    {"count 0", {1920, 1080, 0, 1, 1, 2}, false},
    {"count above tiles", {128, 64, 2, 2 * tile, 1, 0}, false},
    {"full but not every tile", {256, 64, 1, tile, 1, 1}, false},
    {"payload 0", {1920, 1080, 1, 0, 1, 2}, false},
    {"lz4 payload above the raw size", {1920, 1080, 1, tile + 1, 1, 2}, false},
    {"stored payload one byte short", {1920, 1080, 1, tile - 1, 1, 0}, false},
    {"stored payload one byte long", {1920, 1080, 1, tile + 1, 1, 0}, false},
};

TEST(TileFormat, WriteTileHeader_AppliesTheHeaderRules) {
  for (const auto& c : headerCases) {
    SCOPED_TRACE(c.name);
    std::uint8_t out[40];
    // The header takes 32 of the 40 bytes. The fill value shows whether a refused call wrote to
    // the start and whether an accepted one ran past the end.
    std::memset(out, 0xEE, sizeof out);
    ASSERT_EQ(wq_write_tile_header(out, sizeof out, &c.header), c.valid ? 1 : 0);
    if (!c.valid) {
      EXPECT_EQ(out[0], 0xEE);  // nothing written
      continue;
    }
    // Seven bytes are compared by length because the expected text contains zeros; the eighth byte
    // is the mode.
    EXPECT_EQ(std::memcmp(out, "WQT2\0\x02\0", 7), 0);
    EXPECT_EQ(out[7], c.header.mode);
    EXPECT_EQ(loadBE32(out + 8), c.header.width);
    EXPECT_EQ(loadBE32(out + 12), c.header.height);
    EXPECT_EQ(loadBE64(out + 16), c.header.id);
    EXPECT_EQ(loadBE32(out + 24), c.header.count);
    EXPECT_EQ(loadBE32(out + 28), c.header.payload_size);
    EXPECT_EQ(out[32], 0xEE);
  }
}

TEST(TileFormat, WriteTileHeader_RefusesShortOutputAndMissingPointers) {
  const WQTileHeader header{1, 1, 1, tile, 1, 0};
  std::uint8_t out[32];
  EXPECT_EQ(wq_write_tile_header(out, 31, &header), 0);
  EXPECT_EQ(wq_write_tile_header(nullptr, 32, &header), 0);
  EXPECT_EQ(wq_write_tile_header(out, 32, nullptr), 0);
  // The same header and buffer succeed once the size is right, so the refusals above come from the
  // short size and the null pointers.
  EXPECT_EQ(wq_write_tile_header(out, 32, &header), 1);
}

TEST(TileFormat, ReadTileHeader_AcceptsWhatWriteWrites) {
  for (const auto& c : headerCases) {
    if (!c.valid) continue;
    SCOPED_TRACE(c.name);
    // The count is widened before the arithmetic. The largest row, with 1800 tiles, needs 32 +
    // 3600 + 58,982,400 bytes.
    Bytes packet(32 + 2 * std::size_t{c.header.count} + c.header.payload_size);
    ASSERT_EQ(wq_write_tile_header(packet.data(), packet.size(), &c.header), 1);
    // The reader checks the tile numbers too, and a list left at zero would repeat tile 0.
    // Counting up from 0 suits both partial and full packets. The payload stays zero even for lz4
    // rows, since reading a header does not decompress anything.
    for (std::uint32_t i = 0; i < c.header.count; ++i)
      storeBE16(packet.data() + 32 + 2 * i, static_cast<std::uint16_t>(i));
    WQTileHeader read{};
    ASSERT_EQ(wq_read_tile_header(packet.data(), packet.size(), &read), 1);
    EXPECT_EQ(read.width, c.header.width);
    EXPECT_EQ(read.height, c.header.height);
    EXPECT_EQ(read.count, c.header.count);
    EXPECT_EQ(read.payload_size, c.header.payload_size);
    EXPECT_EQ(read.id, c.header.id);
    EXPECT_EQ(read.mode, c.header.mode);
  }
}

struct PacketCase {
  const char* name;
  // A function instead of a finished packet, so each one is built only when its case runs.
  Bytes (*make)();
};

// Builds a valid partial packet with stored tiles, which the cases then damage. The default size
// has ten tiles, so 10 is the first tile number out of range.
Bytes stored(std::vector<std::uint16_t> indices, std::uint32_t width = 640, std::uint32_t height = 128) {
  return test::tilePacket(width, height, 1, 0, indices, Bytes(indices.size() * tile, 1));
}

const PacketCase invalidPackets[] = {
    {"shorter than a header", [] { return Bytes(31, 0); }},
    {"wrong magic",
     [] {
       Bytes p = stored({0});
       p[3] = '3';
       return p;
     }},
    {"format bytes 0, 3, 0",
     [] {
       Bytes p = stored({0});
       p[5] = 3;
       return p;
     }},
    {"byte 6 not zero",
     [] {
       Bytes p = stored({0});
       p[6] = 1;
       return p;
     }},
    {"one trailing byte",
     [] {
       Bytes p = stored({0});
       p.push_back(0);
       return p;
     }},
    {"payload one byte short",
     [] {
       Bytes p = stored({0});
       p.pop_back();
       // The size field is lowered along with the packet, so the total length agrees and only the
       // rule for stored payload sizes is broken.
       storeBE32(p.data() + 28, tile - 1);
       return p;
     }},
    {"length one byte short",
     [] {
       Bytes p = stored({0});
       // Here the header still announces the full tile, so the total length is what fails.
       p.pop_back();
       return p;
     }},
    {"indices 3, 3",
     [] {
       return stored({3, 3});
     }},
    {"indices 5, 4",
     [] {
       return stored({5, 4});
     }},
    {"index equal to tiles", [] { return stored({10}); }},
    {"mode 4", [] { return test::tilePacket(640, 128, 1, 4, {0}, Bytes(tile, 1)); }},
    {"payload size near 2^32 with lz4",
     [] {
       Bytes p = test::tilePacket(640, 128, 1, 2, {0}, Bytes(4, 1));
       // With 34 bytes in front of the payload, a 32-bit sum would wrap round to 18. The value is
       // also far above the raw size of one tile.
       storeBE32(p.data() + 28, 0xFFFFFFF0u);
       return p;
     }},
};

TEST(TileFormat, ReadTileHeader_RejectsInvalidPackets) {
  for (const auto& c : invalidPackets) {
    SCOPED_TRACE(c.name);
    const Bytes packet = c.make();
    // Every field starts at 7, so any write made before the packet is refused would show.
    WQTileHeader read{7, 7, 7, 7, 7, 7};
    EXPECT_EQ(wq_read_tile_header(packet.data(), packet.size(), &read), 0);
    EXPECT_EQ(read.width, 7u);  // untouched
    EXPECT_EQ(read.id, 7u);
  }
}

TEST(TileFormat, ReadTileHeader_FullPacketListsEveryTile) {
  EXPECT_EQ(test::tileUpdatePacket(5120, 2880, 1, true, test::allTiles(5120, 2880), false).size(),
            32u + 3600 + 58'982'400);
  const Bytes ok = test::tilePacket(256, 64, 1, 1, {0, 1}, Bytes(2 * tile, 0));
  WQTileHeader read{};
  EXPECT_EQ(wq_read_tile_header(ok.data(), ok.size(), &read), 1);
  // 384 x 64 has three tiles and the list has three entries, so the count is right, but tile 1 is
  // skipped. With strictly rising numbers below the tile count, a list of full length can only be
  // 0, 1, 2, so skipping one forces a repeat.
  const Bytes skipped = test::tilePacket(384, 64, 1, 1, {0, 2, 2}, Bytes(3 * tile, 0));
  EXPECT_EQ(wq_read_tile_header(skipped.data(), skipped.size(), &read), 0);
}

}  // namespace
}  // namespace olvani
