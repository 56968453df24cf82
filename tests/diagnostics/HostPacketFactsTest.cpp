// What the test Host's measurements read from each frame packet its encoders make: the picture's
// size, the codec's name and the tiles the packet carries of all the picture's tiles. A packet
// they cannot read leaves its frame out of every figure, so a change of a packet's layout must
// show here rather than as an empty report.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shared/foundation/CorvelError.h"
#include "tools/host/FrameEncoder.h"
#include "tools/host/HostMeasurements.h"
#include "tools/host/PictureSource.h"

namespace olvani::host {
namespace {

constexpr int width = 640;
constexpr int height = 360;
constexpr std::int64_t tilesOfPicture = 5 * 6;  // 128 x 64 pixel tiles, the last row cut short

struct Encoding {
  const char* name;
  FrameEncoder::Kind kind;
  const char* codec;
};

class HostPacketFacts : public ::testing::TestWithParam<Encoding> {};

TEST_P(HostPacketFacts, SayTheSizeCodecAndTilesOfEachPacket) {
  std::unique_ptr<FrameEncoder> encoder;
  try {
    encoder = FrameEncoder::make(GetParam().kind);
  } catch (const CorvelError& error) {
    GTEST_SKIP() << error.what();
  }
  SyntheticDesktop desktop(width, height);
  std::vector<std::uint32_t> pixels(std::size_t{width} * height);

  // The first picture, sent whole, and the next, of which only some tiles changed.
  for (const std::uint64_t index : {0, 1}) {
    SCOPED_TRACE("picture " + std::to_string(index));
    desktop.render(index, pixels.data());
    const auto packet = encoder->encode(pixels.data(), width, height, index + 1);
    ASSERT_TRUE(packet);
    const auto facts = PacketFacts::of(*packet);
    ASSERT_TRUE(facts);
    EXPECT_EQ(facts->width, width);
    EXPECT_EQ(facts->height, height);
    EXPECT_EQ(facts->codec, GetParam().codec);
    EXPECT_EQ(facts->totalTiles, tilesOfPicture);
    EXPECT_GT(facts->tiles, 0);
    EXPECT_LE(facts->tiles, tilesOfPicture);
    if (index == 0) {
      EXPECT_EQ(facts->tiles, tilesOfPicture);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Encoders, HostPacketFacts,
                         ::testing::Values(Encoding{"cpu", FrameEncoder::Kind::cpu, "CPU tiles"},
                                           Encoding{"block", FrameEncoder::Kind::block, "GPU blocks"},
                                           Encoding{"bc7", FrameEncoder::Kind::bc7, "BC7"},
                                           Encoding{"bc1", FrameEncoder::Kind::bc1, "BC1"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HostPacketFacts, PacketsTheyCannotReadSayNothing) {
  SyntheticDesktop desktop(width, height);
  std::vector<std::uint32_t> pixels(std::size_t{width} * height);
  desktop.render(0, pixels.data());
  const Bytes packet = *FrameEncoder::make(FrameEncoder::Kind::cpu)->encode(pixels.data(), width, height, 1);
  ASSERT_TRUE(PacketFacts::of(packet));

  struct Case {
    const char* what;
    std::function<void(Bytes&)> change;
  } cases[] = {
      {"shorter than its header", [](Bytes& p) { p.resize(27); }},
      {"empty", [](Bytes& p) { p.clear(); }},
      {"another format", [](Bytes& p) { p[3] = '9'; }},
      {"a texture packet of no known texture", [](Bytes& p) { p[2] = 'B', p[3] = 'C', p[5] = 3; }},
      {"a width of 0", [](Bytes& p) { std::fill(p.begin() + 8, p.begin() + 12, 0); }},
      {"a picture wider than any panel", [](Bytes& p) { p[8] = 0x7f; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes changed = packet;
    c.change(changed);
    EXPECT_FALSE(PacketFacts::of(changed));
  }
}

}  // namespace
}  // namespace olvani::host
