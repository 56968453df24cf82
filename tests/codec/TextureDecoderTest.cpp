/*
 * Checks the BC texture path from the bottom up: format constants and block sizes, the split of
 * tile lists into runs, the bytes of a built packet, and finally whole packets fed to a decoder.
 * The decoder tests compare the text returned by failure(), which is either an error message or
 * "decoded", so they pin which check answers first. A decoder carries the expected id, the picture
 * size and the texture format from one packet to the next, so the order of the calls inside a test
 * matters.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <tuple>

#include "shared/codec/TextureDecoder.h"
#include "shared/codec/TexturePacket.h"
#include "tests/codec/CodecTestSupport.h"
#include "tests/codec/DecoderTestSupport.h"

namespace olvani {
namespace {

using test::allTiles;
using test::failure;
using test::texturePacket;
constexpr auto bc1 = DesktopTextureFormat::bc1;
constexpr auto bc7 = DesktopTextureFormat::bc7;

// Only 1 and 7 map to a format; every other tested byte gives an empty result. The sizes agree
// with each other: a tile is 512 blocks in both formats, so 512 x 8 = 4096 bytes for BC1 and 512 x
// 16 = 8192 for BC7.
TEST(TextureFormat, DesktopTextureFormat_HasTheWireValuesAndSizes) {
  EXPECT_EQ(desktopTextureFormat(1), bc1);
  EXPECT_EQ(desktopTextureFormat(7), bc7);
  for (int raw : {0, 2, 6, 8, 255}) EXPECT_FALSE(desktopTextureFormat(static_cast<std::uint8_t>(raw)));
  EXPECT_EQ(blockBytes(bc1), 8u);
  EXPECT_EQ(tileBytes(bc1), 4096u);
  EXPECT_EQ(blockBytes(bc7), 16u);
  EXPECT_EQ(tileBytes(bc7), 8192u);
  EXPECT_EQ(name(bc1), "BC1 motion");
  EXPECT_EQ(name(bc7), "BC7");
}

TEST(TexturePacket, TexturePacket_FindsRunsWithinTileRows) {
  using Run = std::tuple<int, std::size_t, std::size_t>;
  // Each expected run is the first tile number, the length, and the position of that first tile in
  // the index list. A run ends at a gap and also at the end of a tile row: with 10 columns, tile 9
  // closes row 0, so 9, 10, 11 gives (9, 1, 0) and (10, 2, 1) although the numbers are
  // consecutive.
  struct Case {
    std::vector<std::uint16_t> indices;
    std::uint32_t columns;
    std::vector<Run> runs;
  } cases[] = {
      {{9, 10, 11}, 10, {{9, 1, 0}, {10, 2, 1}}},
      {{}, 10, {}},
      {{0, 1, 2, 3}, 4, {{0, 4, 0}}},
      {{0, 1, 2, 3}, 2, {{0, 2, 0}, {2, 2, 2}}},
      {{1, 3, 4, 7}, 40, {{1, 1, 0}, {3, 2, 1}, {7, 1, 3}}},
      {{5}, 1, {{5, 1, 0}}},
      {{0, 1, 2}, 1, {{0, 1, 0}, {1, 1, 1}, {2, 1, 2}}},
  };
  for (const auto& c : cases) {
    // The runs are collected in call order, so the comparison also fixes that they are reported
    // from the front of the list to the back. An empty list must produce no call.
    std::vector<Run> found;
    TexturePacket::runs(c.indices, c.columns, [&](int first, std::size_t length, std::size_t position) {
      found.emplace_back(first, length, position);
    });
    EXPECT_EQ(found, c.runs);
  }
}

TEST(TexturePacket, TexturePacket_MakeWritesHeaderListAndPayload) {
  const Bytes raw = test::textureBytes(2, bc1);
  const BlockPayload payload(0, {}, {ByteView(raw)});
  const std::vector<std::uint16_t> indices = {3, 9};
  const Bytes packet = TexturePacket::make(1280, 720, 0x0102030405060708ull, false, bc1, indices, 8192, payload);
  // 40 header bytes, two 2-byte tile numbers, then two BC1 tiles of 4096 bytes each.
  ASSERT_EQ(packet.size(), 40u + 4 + 8192);
  // Compared as raw memory with an explicit length because the expected bytes contain zeros. After
  // the magic come version 1, format 1 for BC1, payload flags 0 for raw data and 0 for a packet
  // that is not full.
  EXPECT_EQ(std::memcmp(packet.data(), "WQBC\x01\x01\x00\x00", 8), 0);
  EXPECT_EQ(TexturePacket::word(packet.data(), 8), 1280u);
  EXPECT_EQ(TexturePacket::word(packet.data(), 12), 720u);
  EXPECT_EQ(loadBE64(packet.data() + 16), 0x0102030405060708ull);
  EXPECT_EQ(TexturePacket::word(packet.data(), 24), 2u);
  // The raw size and the payload size are separate words. They are equal here because the payload
  // is stored uncompressed.
  EXPECT_EQ(TexturePacket::word(packet.data(), 28), 8192u);
  EXPECT_EQ(TexturePacket::word(packet.data(), 32), 8192u);
  EXPECT_EQ(TexturePacket::word(packet.data(), 36), 0u);
  EXPECT_EQ(loadBE16(packet.data() + 40), 3);
  EXPECT_EQ(loadBE16(packet.data() + 42), 9);
  EXPECT_EQ(std::memcmp(packet.data() + 44, raw.data(), raw.size()), 0);
}

// Covers a full compressed packet, a partial raw one and a partial compressed one on a single
// decoder. The 5120 x 2880 picture has 40 x 45 = 1800 tiles.
TEST(TextureDecoder, TextureDecoder_DecodesEveryPayloadForm) {
  TextureDecoder decoder(2);
  const auto first = decoder.decode(texturePacket(5120, 2880, 1, true, bc7, allTiles(5120, 2880), true, 1));
  EXPECT_EQ(first.textureFormat(), bc7);
  EXPECT_FALSE(first.blockMetadata());
  const Bytes firstRaw = test::textureBytes(1800, bc7, 1);
  // This comparison has to come before frame 3 is decoded, since that frame reuses the storage of
  // frame 1 even though the first update is still held.
  EXPECT_EQ(std::memcmp(first.storage()->bytes(), firstRaw.data(), firstRaw.size()), 0);
  const auto second = decoder.decode(texturePacket(5120, 2880, 2, false, bc7, {5, 6, 100}, false, 2));
  // Expected bytes depend on the number of tiles, the format and the salt, not on the tile
  // numbers, so the list 5, 6, 100 needs just three tiles of data.
  const Bytes secondRaw = test::textureBytes(3, bc7, 2);
  EXPECT_EQ(std::memcmp(second.storage()->bytes(), secondRaw.data(), secondRaw.size()), 0);
  const auto third = decoder.decode(texturePacket(5120, 2880, 3, false, bc7, {7}, true, 3));
  EXPECT_EQ(third.storage(), first.storage());
  EXPECT_EQ(third.indices(), std::vector<std::uint16_t>{7});
}

// Overwrites one byte of a valid packet.
Bytes withByte(Bytes packet, std::size_t at, std::uint8_t value) {
  // The packet is taken by value, so the caller's valid packet stays intact for the next case. An
  // offset beyond the end throws instead of writing.
  packet.at(at) = value;
  return packet;
}
Bytes withWord(Bytes packet, std::size_t at, std::uint32_t value) {
  // Writes four bytes in big-endian order with no bounds check, so the offset must leave room for
  // a whole word.
  storeBE32(packet.data() + at, value);
  return packet;
}

// Each case starts from a 640 x 128 picture, which has 5 x 2 = 10 tiles, and names the message of
// the first check that must refuse it. The id is 64 bits wide at offset 16, so changing the word
// at 20 alters its low half. Height 2,884 is a multiple of four, so only the upper limit can
// refuse it. The tile order cases keep ten entries, so that the count check passes and the order
// check is reached.
TEST(TextureDecoder, TextureDecoder_ChecksPacketsInOrder) {
  const Bytes valid = texturePacket(640, 128, 1, true, bc1, allTiles(640, 128), false);
  const Bytes validCompressed = texturePacket(640, 128, 1, true, bc1, allTiles(640, 128), true);
  // The last case damages the compressed stream. If the helper had stored the tiles raw, a changed
  // payload byte would still make a valid packet, so the flag is confirmed first.
  ASSERT_EQ(validCompressed[6], 2);
  struct Case {
    const char* name;
    Bytes packet;
    const char* message;
  } cases[] = {
      {"41 bytes", Bytes(valid.begin(), valid.begin() + 41), "Truncated BC frame."},
      {"magic", withByte(valid, 0, 'X'), "Invalid BC frame header."},
      {"version 2", withByte(valid, 4, 2), "Invalid BC frame header."},
      {"format 2", withByte(valid, 5, 2), "Invalid BC frame header."},
      {"payload flags 1", withByte(valid, 6, 1), "Invalid BC frame header."},
      {"payload flags 3", withByte(valid, 6, 3), "Invalid BC frame header."},
      {"full byte 2", withByte(valid, 7, 2), "Invalid BC frame header."},
      {"reserved", withByte(valid, 39, 1), "Invalid BC frame header."},
      {"width 5,121", withWord(valid, 8, 5121), "Invalid BC size or frame sequence."},
      {"width 6", withWord(valid, 8, 6), "Invalid BC size or frame sequence."},
      {"width 0", withWord(valid, 8, 0), "Invalid BC size or frame sequence."},
      {"height 126", withWord(valid, 12, 126), "Invalid BC size or frame sequence."},
      {"height 2,884", withWord(valid, 12, 2884), "Invalid BC size or frame sequence."},
      {"id 2", withWord(valid, 20, 2), "Invalid BC size or frame sequence."},
      {"id 0", withWord(valid, 20, 0), "Invalid BC size or frame sequence."},
      {"count 0", withWord(valid, 24, 0), "BC frame has no valid texture baseline."},
      {"count above tiles", withWord(valid, 24, 11), "BC frame has no valid texture baseline."},
      {"raw size not count x tile bytes", withWord(valid, 28, 10 * 4096 - 1),
       "BC frame has no valid texture baseline."},
      {"payload above raw", withWord(valid, 32, 10 * 4096 + 1), "BC frame has no valid texture baseline."},
      {"payload 0", withWord(valid, 32, 0), "BC frame has no valid texture baseline."},
      {"payload size near 2^32", withWord(valid, 32, 0xFFFFFFF0u), "BC frame has no valid texture baseline."},
      {"one stray byte",
       [&] {
         // The header accounts for 40 + 20 + 40,960 = 41,020 bytes; one more byte makes the packet
         // longer than its own fields say.
         Bytes p = valid;
         p.push_back(0);
         return p;
       }(),
       "BC frame has no valid texture baseline."},
      {"full without every tile", texturePacket(640, 128, 1, true, bc1, {0, 1, 2, 3, 4, 5, 6, 7, 8}, false),
       "BC frame has no valid texture baseline."},
      {"first packet not full", texturePacket(640, 128, 1, false, bc1, {0}, false),
       "BC frame has no valid texture baseline."},
      {"tiles 3, 3", texturePacket(640, 128, 1, true, bc1, {0, 1, 2, 3, 3, 5, 6, 7, 8, 9}, false),
       "Invalid BC tile order."},
      {"tiles 5, 4", texturePacket(640, 128, 1, true, bc1, {0, 1, 2, 3, 5, 4, 6, 7, 8, 9}, false),
       "Invalid BC tile order."},
      {"tile equal to tiles", texturePacket(640, 128, 1, true, bc1, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, false),
       "Invalid BC tile order."},
      {"raw payload short",
       [&] {
         // The size word and the real length shrink together, so the total length still matches
         // and the packet gets as far as the raw length check.
         Bytes p = withWord(valid, 32, 10 * 4096 - 1);
         p.pop_back();
         return p;
       }(),
       "Invalid raw block length."},
      {"stream garbage", withByte(validCompressed, validCompressed.size() - 1, 0), "GPU block decompression failed."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new decoder for each case expects id 1 and has no baseline, which the case of a first
    // packet that is not full relies on.
    TextureDecoder decoder(1);
    EXPECT_EQ(failure(decoder, c.packet), c.message);
    // A failed packet changes nothing: the valid first packet still decodes.
    EXPECT_EQ(failure(decoder, valid), "decoded");
  }
}

TEST(TextureDecoder, TextureDecoder_KeepsBaselineAndFormatRules) {
  struct Step {
    Bytes packet;
    const char* result;
  };
  // The steps run in order on one decoder. A refused packet does not use up its id: the BC1
  // partial with id 2 fails against the BC7 baseline, and a BC7 partial with the same id then
  // decodes. Only a full packet may change the format, as frame 3 does. The last step repeats id 4
  // after it was accepted, so it fails on sequence.
  const std::vector<Step> steps = {
      {texturePacket(640, 128, 1, true, bc7, allTiles(640, 128), false), "decoded"},
      {texturePacket(640, 128, 2, false, bc1, {1}, false), "BC frame has no valid texture baseline."},
      {texturePacket(640, 128, 2, false, bc7, {1}, false), "decoded"},
      {texturePacket(640, 256, 3, false, bc7, {1}, false), "BC frame has no valid texture baseline."},
      {texturePacket(640, 128, 3, true, bc1, allTiles(640, 128), true), "decoded"},
      {texturePacket(640, 128, 4, false, bc1, {0, 9}, true), "decoded"},
      {texturePacket(640, 128, 4, false, bc1, {0, 9}, true), "Invalid BC size or frame sequence."},
  };
  TextureDecoder decoder(1);
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(failure(decoder, steps[i].packet), steps[i].result);
  }
}

TEST(TextureDecoder, TextureDecoder_LiesOverAnExactPictureUntilAFullPacket) {
  TextureDecoder decoder(1);
  // Resuming with a size gives a baseline for partial packets but fixes no texture format, so a
  // BC1 and a BC7 partial are both accepted. The full BC7 packet with id 10 sets the format, and
  // from then on a BC1 partial is refused.
  decoder.resume(7, 1280, 768);
  EXPECT_EQ(failure(decoder, texturePacket(1280, 768, 8, false, bc1, {2}, false)), "decoded");
  EXPECT_EQ(failure(decoder, texturePacket(1280, 768, 9, false, bc7, {3}, false)), "decoded");
  EXPECT_EQ(failure(decoder, texturePacket(1280, 768, 10, true, bc7, allTiles(1280, 768), false)), "decoded");
  EXPECT_EQ(failure(decoder, texturePacket(1280, 768, 11, false, bc1, {3}, false)),
            "BC frame has no valid texture baseline.");

  TextureDecoder fresh(1);
  // Without a size only the sequence is set. The partial packet with id 8 has the right id but
  // nothing to lie on, and the full packet may then use the same id.
  fresh.resume(7);
  EXPECT_EQ(failure(fresh, texturePacket(1280, 768, 8, false, bc1, {2}, false)),
            "BC frame has no valid texture baseline.");
  EXPECT_EQ(failure(fresh, texturePacket(1280, 768, 8, true, bc1, allTiles(1280, 768), false)), "decoded");
}

}  // namespace
}  // namespace olvani
