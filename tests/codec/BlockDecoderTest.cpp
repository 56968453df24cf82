/*
 * Feeds packets built by the shared helpers to a BlockDecoder and compares the tile bytes or the
 * error text that comes back. Tile contents depend on the kinds, the salt and the tile index, so
 * misplaced data shows up. The decoder carries the expected id, the baseline and reusable storage
 * from packet to packet, so the order of calls within a test matters.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "shared/codec/BlockDecoder.h"
#include "tests/codec/CodecTestSupport.h"
#include "tests/codec/DecoderTestSupport.h"

namespace olvani {
namespace {

using test::allTiles;
using test::blockPacket;
using test::failure;

// Rebuilds each tile from the salt plus its index, as blockPacket does. An entry is three words:
// tile index, word offset and word count, so offset and count are multiplied by 4 to get bytes. A
// failed ASSERT returns from this helper only; the calling test goes on.
void expectTiles(const TileUpdate& update, const std::vector<int>& kinds, std::uint32_t salt) {
  ASSERT_TRUE(update.blockMetadata());
  const auto& entries = *update.blockMetadata();
  ASSERT_EQ(entries.size(), 3 * update.indices().size());
  for (std::size_t k = 0; k < update.indices().size(); ++k) {
    EXPECT_EQ(entries[3 * k], update.indices()[k]);
    const Bytes tile = test::littleEndianBytes(test::blockTile(kinds, salt + update.indices()[k]));
    ASSERT_EQ(entries[3 * k + 2] * 4, tile.size());
    EXPECT_EQ(std::memcmp(update.storage()->bytes() + entries[3 * k + 1] * 4, tile.data(), tile.size()), 0);
  }
}

TEST(BlockDecoder, BlockDecoder_DecodesEveryPayloadFormInSequence) {
  BlockDecoder decoder(2);
  const std::vector<int> kinds = {0, 1, 2, 3};
  const auto first = decoder.decode(blockPacket(1280, 720, 1, true, allTiles(1280, 720), kinds, true, 5));
  EXPECT_TRUE(first.full());
  EXPECT_EQ(first.indices().size(), 120u);
  EXPECT_FALSE(first.textureFormat());
  expectTiles(first, kinds, 5);
  const auto second = decoder.decode(blockPacket(1280, 720, 2, false, {0, 8}, {3, 0}, true, 1));
  EXPECT_FALSE(second.full());
  expectTiles(second, {3, 0}, 1);
  const auto third = decoder.decode(blockPacket(1280, 720, 3, false, {119}, {0}, false, 2));
  expectTiles(third, {0}, 2);
  // The third update reuses the first one's storage. The second update must survive that, so its
  // tiles are compared again.
  EXPECT_EQ(third.storage(), first.storage());
  expectTiles(second, {3, 0}, 1);
}

TEST(BlockDecoder, BlockDecoder_KeepsTheSequenceAndBaselineRules) {
  struct Step {
    Bytes packet;
    const char* result;
  };
  // A refused packet does not use up its id: id 1 fails without a baseline, yet is accepted later
  // as a full packet. Changing the size drops the baseline, so id 2 is refused as a partial packet
  // and then decoded as a full one.
  const std::vector<Step> steps = {
      {blockPacket(640, 128, 1, false, {1}, {0}, false), "GPU update has no display baseline."},
      {blockPacket(640, 128, 2, true, allTiles(640, 128), {0}, false), "Invalid GPU block packet or sequence."},
      {blockPacket(640, 128, 1, true, allTiles(640, 128), {0}, false), "decoded"},
      {blockPacket(640, 128, 1, true, allTiles(640, 128), {0}, false), "Invalid GPU block packet or sequence."},
      {blockPacket(256, 64, 2, false, {1}, {0}, false), "GPU update has no display baseline."},
      {blockPacket(256, 64, 2, true, {0, 1}, {0}, false), "decoded"},
      {blockPacket(256, 64, 3, false, {1}, {2}, true), "decoded"},
  };
  BlockDecoder decoder(1);
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(failure(decoder, steps[i].packet), steps[i].result);
  }
}

TEST(BlockDecoder, BlockDecoder_RejectsUnsafeTileAfterDecompression) {
  // Entry counts and offsets are consistent, but the tile's offset table is not.
  const Bytes packet = blockPacket(640, 128, 1, false, {3}, {0}, false);
  Bytes full = blockPacket(640, 128, 1, true, allTiles(640, 128), {0}, false);
  // The header takes 40 bytes and the ten entries 12 each, so the first tile starts at byte 160.
  const std::size_t firstTile = wq_block_header_size + 12 * 10;
  // Solid blocks take two words, so entry 7 held 512 + 7 x 2 = 526. 9999 lies beyond even the
  // largest tile of 9,216 words.
  storeLE32(full.data() + firstTile + 4 * 7, 9999);
  BlockDecoder decoder(1);
  EXPECT_EQ(failure(decoder, full), "Rejected unsafe GPU block offsets or palette.");
  // Nothing changed: id 1 is still expected and a partial packet has no baseline.
  EXPECT_EQ(failure(decoder, packet), "GPU update has no display baseline.");
}

TEST(BlockDecoder, BlockDecoder_PassesDecompressionErrorsThrough) {
  Bytes packet = blockPacket(640, 128, 1, true, allTiles(640, 128), {0}, true);
  ASSERT_EQ(packet[7], 3);            // one LZ4 stream
  packet[packet.size() - 1] ^= 0xFF;  // the end marker
  BlockDecoder decoder(1);
  EXPECT_EQ(failure(decoder, packet), "GPU block decompression failed.");
}

TEST(BlockDecoder, BlockDecoder_RejectsSkippedId) {
  BlockDecoder decoder(1);
  Bytes packet = blockPacket(128, 64, 1, true, {0}, {0}, false);
  ASSERT_EQ(failure(decoder, packet), "decoded");
  // Only the big-endian id changes between attempts, so the last refusal comes from the jump from
  // 2 to 4.
  storeBE64(packet.data() + 16, 2);
  ASSERT_EQ(failure(decoder, packet), "decoded");
  storeBE64(packet.data() + 16, 4);
  EXPECT_EQ(failure(decoder, packet), "Invalid GPU block packet or sequence.");
}

}  // namespace
}  // namespace olvani
