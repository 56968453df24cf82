/*
 * Runs sequences of packets through a DesktopDecoder and compares each outcome, "decoded" or the
 * error text, with a table. Small builders make exact-tile, texture, block and frame packets with
 * a chosen id, full or partial. The table shows that exact tiles and textures may alternate within
 * one session, sharing a baseline and an id sequence, while block packets cannot be mixed with
 * either. It also shows that a refused packet leaves the session usable.
 */
#include <gtest/gtest.h>

#include "shared/codec/DesktopDecoder.h"
#include "tests/codec/CodecTestSupport.h"
#include "tests/codec/DecoderTestSupport.h"

namespace olvani {
namespace {

using test::allTiles;
using test::failure;
constexpr auto bc1 = DesktopTextureFormat::bc1;
constexpr auto bc7 = DesktopTextureFormat::bc7;

// A full packet carries every tile, a partial one only tile 1, so a partial packet depends on a
// baseline of the same size. The two builders below follow the same pattern.
Bytes tiles(std::uint64_t id, bool full, std::uint32_t width = 640, std::uint32_t height = 128) {
  return test::tileUpdatePacket(width, height, id, full, full ? allTiles(width, height) : std::vector<std::uint16_t>{1},
                                true);
}
Bytes textures(std::uint64_t id, bool full, DesktopTextureFormat format = bc7) {
  return test::texturePacket(640, 128, id, full, format, full ? allTiles(640, 128) : std::vector<std::uint16_t>{1},
                             false);
}
Bytes blocks(std::uint64_t id, bool full) {
  return test::blockPacket(640, 128, id, full, full ? allTiles(640, 128) : std::vector<std::uint16_t>{1}, {0, 2},
                           false);
}
// Only a header without picture data: the decoder must refuse this packet by its magic, with a
// message that depends on whether a format is already settled.
Bytes frame(std::uint64_t id) {
  ByteWriter w;
  w.text("WQ5K").u8(0).u8(1).u8(0).u8(0).u32(640).u32(128).u64(id);
  return w.take();
}

struct Session {
  const char* name;
  // Packets in sending order, each with the exact text that failure() must return. Later steps
  // rely on the state left by earlier ones: after a refused id 3, id 2 is still the next one
  // accepted.
  std::vector<std::pair<Bytes, const char*>> steps;
};

std::vector<Session> sessions() {
  return {
      {"exact, textures, exact alternate with partial packets",
       {{tiles(1, true), "decoded"},
        {tiles(2, false), "decoded"},
        {textures(3, false, bc1), "decoded"},
        {textures(4, false, bc7), "decoded"},
        {tiles(5, false), "decoded"}}},
      {"textures then exact after a full texture",
       {{textures(1, true), "decoded"}, {tiles(2, false), "decoded"}, {textures(3, false, bc1), "decoded"}}},
      {"blocks then exact",
       {{blocks(1, true), "decoded"},
        {blocks(2, false), "decoded"},
        {tiles(3, true), "Frame format changed during a session."},
        {blocks(3, false), "decoded"}}},
      {"exact then blocks", {{tiles(1, true), "decoded"}, {blocks(2, true), "Frame format changed during a session."}}},
      {"textures then blocks",
       {{textures(1, true), "decoded"}, {blocks(2, true), "Frame format changed during a session."}}},
      {"frame packet first", {{frame(1), "Unknown desktop frame format."}, {tiles(1, true), "decoded"}}},
      {"three bytes first", {{Bytes{'W', 'Q', 'T'}, "Unknown desktop frame format."}, {blocks(1, true), "decoded"}}},
      {"empty packet first", {{Bytes{}, "Unknown desktop frame format."}}},
      {"frame packet later", {{tiles(1, true), "decoded"}, {frame(2), "Frame format changed during a session."}}},
      {"failed first packet fixes nothing",
       {{[] {
           Bytes p = tiles(1, true);
           // One byte short, the payload no longer matches the size in the header. Textures must
           // still be accepted afterwards, as the failure settled no format.
           p.pop_back();
           return p;
         }(),
         "Invalid tile packet."},
        {textures(1, true), "decoded"}}},
      {"switch with the wrong id keeps the format",
       {{tiles(1, true), "decoded"},
        {textures(3, false), "Invalid BC size or frame sequence."},
        {tiles(2, false), "decoded"}}},
      {"switch after a size change needs a full packet",
       {{tiles(1, true, 256, 64), "decoded"},
        {textures(2, false), "BC frame has no valid texture baseline."},
        {textures(2, true), "decoded"}}},
      {"first packet partial", {{tiles(1, false), "Tile update has no matching display baseline."}}},
  };
}

TEST(DesktopDecoder, DesktopDecoder_KeepsTheSessionFormatRules) {
  for (const auto& session : sessions()) {
    SCOPED_TRACE(session.name);
    // A new decoder for each table row, so no format, baseline or id carries over between
    // sessions.
    DesktopDecoder decoder(1);
    for (std::size_t i = 0; i < session.steps.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(failure(decoder, session.steps[i].first), session.steps[i].second);
    }
  }
}

TEST(DesktopDecoder, DesktopDecoder_ReturnsWhatEachFormatCarries) {
  DesktopDecoder exact(1);
  const auto t = exact.decode(tiles(1, true));
  EXPECT_FALSE(t.blockMetadata());
  EXPECT_FALSE(t.textureFormat());
  // A partial texture packet continues from the exact picture with id 1, so one decoder serves
  // both formats here.
  const auto bc = exact.decode(textures(2, false, bc1));
  EXPECT_EQ(bc.textureFormat(), bc1);
  EXPECT_EQ(bc.id(), 2u);
  // Blocks need a decoder of their own, since the first one is already tied to the other formats.
  DesktopDecoder block(1);
  const auto b = block.decode(blocks(1, true));
  EXPECT_TRUE(b.blockMetadata());
  EXPECT_FALSE(b.textureFormat());
}

}  // namespace
}  // namespace olvani
