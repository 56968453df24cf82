/*
 * Drives a tile decoder with built packets and checks the updates it returns, the messages of
 * refused packets and the reuse of its storage. Each accepted packet must carry the next id, and a
 * partial one must match the size of the baseline left by a full packet or by resume(). Decoded
 * tiles go into one of two slots chosen by whether the id is odd or even, so an update shares
 * memory with the decoder and may be overwritten two frames later. Several tests send a good
 * packet after a refused one to show that the failure left the sequence alone.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>

#include "shared/codec/TileDecoder.h"
#include "shared/foundation/CorvelError.h"
#include "tests/codec/CodecTestSupport.h"
#include "tests/codec/DecoderTestSupport.h"

namespace olvani {
namespace {

using test::allTiles;
using test::tileUpdatePacket;

using test::failure;

// Rebuilds the expected pixels from the tile count and the salt given to the packet helper, so
// both must use the same salt. Only the listed tiles are compared; the storage may be larger than
// that.
void expectTiles(const TileUpdate& update, std::uint8_t salt) {
  const Bytes pixels = test::tilePixels(update.indices().size(), salt);
  EXPECT_EQ(std::memcmp(update.storage()->pointer(), pixels.data(), pixels.size()), 0);
}

TEST(TileDecoder, TileDecoder_DecodesStoredAndCompressedUpdatesInSequence) {
  TileDecoder decoder;
  const auto first = decoder.decode(tileUpdatePacket(1920, 1080, 1, true, allTiles(1920, 1080), false, 3));
  EXPECT_EQ(first.id(), 1u);
  EXPECT_EQ(first.width(), 1920);
  EXPECT_EQ(first.height(), 1080);
  EXPECT_TRUE(first.full());
  // 1920 / 128 = 15 columns and 1080 / 64 rounded up = 17 rows, so 255 tiles and a largest tile
  // number of 254, which the next packet uses.
  EXPECT_EQ(first.indices().size(), 255u);
  EXPECT_FALSE(first.blockMetadata());
  EXPECT_FALSE(first.textureFormat());
  expectTiles(first, 3);

  const auto second = decoder.decode(tileUpdatePacket(1920, 1080, 2, false, {4, 17, 254}, true, 9));
  EXPECT_FALSE(second.full());
  EXPECT_EQ(second.indices(), (std::vector<std::uint16_t>{4, 17, 254}));
  expectTiles(second, 9);
  // Frame 1's update stays intact while frame 2 is decoded into the other slot.
  EXPECT_NE(first.storage(), second.storage());
  expectTiles(first, 3);
}

TEST(TileDecoder, TileDecoder_ReusesTheSlotOfTheSameParity) {
  TileDecoder decoder;
  const auto first = decoder.decode(tileUpdatePacket(640, 128, 1, true, allTiles(640, 128), false));
  decoder.decode(tileUpdatePacket(640, 128, 2, false, {1}, false));
  const auto third = decoder.decode(tileUpdatePacket(640, 128, 3, false, {2, 3}, true));
  // The storage is shared although the first update is still held: two tiles fit in the room made
  // for ten, and a slot that is large enough is reused whether or not anyone holds it.
  EXPECT_EQ(first.storage(), third.storage());
}

// A slot too small for a larger picture grows in place; while an earlier update from it is still
// held, the larger update gets a storage of its own instead, and the held one keeps its size and
// bytes.
TEST(TileDecoder, TileDecoder_LargerUpdateGrowsTheSlotUnlessItsUpdateIsHeld) {
  for (const bool held : {false, true}) {
    SCOPED_TRACE(held ? "held" : "dropped");
    TileDecoder decoder;
    decoder.decode(tileUpdatePacket(640, 128, 1, true, allTiles(640, 128), true, 1));
    std::optional<TileUpdate> small = decoder.decode(tileUpdatePacket(640, 128, 2, false, {7}, true, 2));
    // Addresses and capacity are saved now because the update itself may be dropped before they
    // are compared.
    const TileStorage* smallStorage = small->storage().get();
    std::uint8_t* const smallBytes = small->storage()->bytes();
    const std::size_t smallCapacity = small->storage()->capacity();
    // Dropping the update leaves the decoder as the only holder, which is what allows the slot to
    // grow in place.
    if (!held) small.reset();
    // Frame 3 goes to the other slot. It is needed only to move the sequence on, so that frame 4
    // lands where frame 2 was.
    decoder.decode(tileUpdatePacket(640, 128, 3, false, {8}, true, 3));

    // Needs 255 x 32,768 = 8,355,840 bytes, while the slots were made for a picture of 10 tiles,
    // 327,680 bytes.
    const auto full = decoder.decode(tileUpdatePacket(1920, 1080, 4, true, allTiles(1920, 1080), true, 4));
    expectTiles(full, 4);
    EXPECT_EQ(full.storage().get() == smallStorage, !held);
    EXPECT_EQ(full.storage()->bytes() == smallBytes, !held);
    if (held) {
      EXPECT_EQ(small->storage()->capacity(), smallCapacity);
      expectTiles(*small, 2);
    }
  }
}

// The first full update after a run of small ones lands in the slot the small ones used, which
// was made as large as a full update: nothing grows or is mapped in the middle of the session.
TEST(TileDecoder, TileDecoder_FirstFullUpdateAfterSmallOnesFindsItsSlotReady) {
  TileDecoder decoder;
  const auto first = decoder.decode(tileUpdatePacket(1920, 1080, 1, true, allTiles(1920, 1080), true, 1));
  const auto small = decoder.decode(tileUpdatePacket(1920, 1080, 2, false, {7}, true, 2));
  // Frame 2 has a single tile, yet its slot must be at least as large as the one frame 1 filled.
  EXPECT_GE(small.storage()->capacity(), first.storage()->capacity());
  const TileStorage* smallStorage = small.storage().get();
  const std::size_t capacity = small.storage()->capacity();
  decoder.decode(tileUpdatePacket(1920, 1080, 3, false, {8}, true, 3));
  const auto full = decoder.decode(tileUpdatePacket(1920, 1080, 4, true, allTiles(1920, 1080), true, 4));
  expectTiles(full, 4);
  // The same object with an unchanged capacity means that nothing grew. The small update is still
  // held here, so a slot that was too small would have been replaced instead.
  EXPECT_EQ(full.storage().get(), smallStorage);
  EXPECT_EQ(full.storage()->capacity(), capacity);
}

TEST(TileDecoder, TileDecoder_RejectsPartialUpdateWithoutBaseline) {
  TileDecoder decoder;
  EXPECT_EQ(failure(decoder, tileUpdatePacket(640, 128, 1, false, {1}, false)),
            "Tile update has no matching display baseline.");
}

TEST(TileDecoder, TileDecoder_FirstPacketMustCarryIdOne) {
  TileDecoder decoder;
  // The packet is full and valid in every other way, so the id alone is the reason for the
  // refusal.
  EXPECT_EQ(failure(decoder, tileUpdatePacket(640, 128, 2, true, allTiles(640, 128), false)),
            "Tile sequence is out of order.");
}

TEST(TileDecoder, TileDecoder_RejectsRepeatedAndSkippedIds) {
  TileDecoder decoder;
  decoder.decode(tileUpdatePacket(640, 128, 1, true, allTiles(640, 128), false));
  // After frame 1 only id 2 is accepted. Both packets are full, so a missing baseline cannot be
  // what stops them.
  EXPECT_EQ(failure(decoder, tileUpdatePacket(640, 128, 1, true, allTiles(640, 128), false)),
            "Tile sequence is out of order.");
  EXPECT_EQ(failure(decoder, tileUpdatePacket(640, 128, 3, true, allTiles(640, 128), false)),
            "Tile sequence is out of order.");
}

TEST(TileDecoder, TileDecoder_FullPacketMayChangeSizeAndPartialMustFollowIt) {
  TileDecoder decoder;
  decoder.decode(tileUpdatePacket(640, 128, 1, true, allTiles(640, 128), false));
  decoder.decode(tileUpdatePacket(256, 64, 2, true, allTiles(256, 64), false));
  // Tile 1 exists in both picture sizes, so only the size differs from the new baseline. The
  // refused packet does not use up id 3, which the matching partial then takes.
  EXPECT_EQ(failure(decoder, tileUpdatePacket(640, 128, 3, false, {1}, false)),
            "Tile update has no matching display baseline.");
  EXPECT_EQ(decoder.decode(tileUpdatePacket(256, 64, 3, false, {1}, false)).id(), 3u);
}

TEST(TileDecoder, TileDecoder_ResumeSetsTheSequenceAndBaseline) {
  TileDecoder decoder;
  // Resuming at 7 makes 8 the next id but leaves no baseline, so a partial packet fails until a
  // full one arrives.
  decoder.resume(7);
  EXPECT_EQ(failure(decoder, tileUpdatePacket(1920, 1080, 8, false, {1}, false)),
            "Tile update has no matching display baseline.");
  EXPECT_EQ(decoder.decode(tileUpdatePacket(1920, 1080, 8, true, allTiles(1920, 1080), false)).id(), 8u);

  TileDecoder resumed;
  // With a size given, a partial packet is accepted straight away, but still only with id 8.
  resumed.resume(7, 1920, 1080);
  EXPECT_EQ(failure(resumed, tileUpdatePacket(1920, 1080, 9, false, {1}, false)), "Tile sequence is out of order.");
  EXPECT_EQ(resumed.decode(tileUpdatePacket(1920, 1080, 8, false, {1}, false)).id(), 8u);
}

TEST(TileDecoder, TileDecoder_RejectsIdAfterTheLargest) {
  TileDecoder decoder;
  // One more than the largest 64-bit id would wrap to 0, which is not a valid id, so no packet can
  // follow. Starting again at 1 is refused as well, even with a full packet.
  decoder.resume(~std::uint64_t{0}, 640, 128);
  Bytes packet = tileUpdatePacket(640, 128, 1, true, allTiles(640, 128), false);
  EXPECT_EQ(failure(decoder, packet), "Tile sequence is out of order.");
}

TEST(TileDecoder, TileDecoder_ShortDecompressionLeavesTheSequenceUnchanged) {
  TileDecoder decoder;
  const Bytes oneTile = test::tilePixels(1, 0);
  // A payload that decodes to one tile while the header announces two.
  Bytes packet = test::tilePacket(256, 64, 1, 3, {0, 1}, test::framed(oneTile));
  // Mode 3 marks a full compressed packet, so the header passes and the error comes from
  // decompression. Id 1 must still be free for the valid packet that follows.
  EXPECT_EQ(failure(decoder, packet), "Tile decompression failed.");
  EXPECT_EQ(decoder.decode(tileUpdatePacket(256, 64, 1, true, allTiles(256, 64), true)).id(), 1u);
}

TEST(TileDecoder, TileDecoder_RejectsOverlongDecompression) {
  TileDecoder decoder;
  // A payload that decodes to three tiles while the header announces two.
  Bytes packet = test::tilePacket(256, 64, 1, 3, {0, 1}, test::framed(test::tilePixels(3, 0)));
  // 36 is the 32-byte header plus two 2-byte tile numbers. The payload must not exceed the
  // announced raw size of 65,536 bytes, or the header check would refuse the packet and
  // decompression would never be tested.
  ASSERT_LE(packet.size() - 36, 2 * TileGeometry::tileBytes);
  EXPECT_EQ(failure(decoder, packet), "Tile decompression failed.");
}

TEST(TileDecoder, TileDecoder_RejectsInvalidPacketWithoutChangingState) {
  TileDecoder decoder;
  Bytes packet = tileUpdatePacket(640, 128, 1, true, allTiles(640, 128), false);
  packet.push_back(0);
  EXPECT_EQ(failure(decoder, packet), "Invalid tile packet.");
  // The magic is right but the packet ends long before the 32 header bytes do.
  EXPECT_EQ(failure(decoder, Bytes{'W', 'Q', 'T', '2'}), "Invalid tile packet.");
  EXPECT_EQ(decoder.decode(tileUpdatePacket(640, 128, 1, true, allTiles(640, 128), false)).id(), 1u);
}

TEST(TileDecoder, TileDecoder_DecodesOnePixelPicture) {
  TileDecoder decoder;
  // A picture smaller than a tile still takes one whole tile, so a full tile of pixels is
  // compared.
  const auto update = decoder.decode(tileUpdatePacket(1, 1, 1, true, {0}, true, 5));
  EXPECT_EQ(update.indices().size(), 1u);
  expectTiles(update, 5);
}

}  // namespace
}  // namespace olvani
